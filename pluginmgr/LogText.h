// Request text as the log may carry it. Internal to the library.
//
// Whatever a client sends can reach a log line: the supervisor logs every
// report with its URI, and the refusals name the text they could not read.
// A client that sends kilobytes must not make every line of the log that
// long, nor make the host format and write them at the rate it can send.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>

namespace qrn {

/// The most bytes of one piece of request text that a log line carries.
constexpr std::size_t logTextLimit = 256;

/// `text` unchanged when it is at most `limit` bytes long; otherwise its
/// first `limit` bytes followed by "...(cut, N bytes)", N being the length of
/// the whole text. The cut counts bytes: it may fall inside a multi-byte
/// character, which the log's own escaping then shows as a byte.
std::string logText(const std::string& text, std::size_t limit = logTextLimit);

/// Lets the line of one kind of event through for the first event, then at
/// most once per `period`, and counts the events it held back meanwhile.
/// For refusals a client can cause at will: each one still gets its reply,
/// but a flood of them must not become a flood of log lines. Any thread.
class LogThrottle
{
public:
    explicit LogThrottle(std::chrono::steady_clock::duration period = std::chrono::seconds(1)) : period_(period) {}

    /// True when the event is to be logged now; `heldBack` then gets the
    /// number of events not logged since the last line that was.
    bool admit(unsigned long long& heldBack);

private:
    const std::chrono::steady_clock::duration period_;
    std::mutex mutex_;
    bool logged_ = false;
    std::chrono::steady_clock::time_point last_;
    unsigned long long heldBack_ = 0;
};

} // namespace qrn
