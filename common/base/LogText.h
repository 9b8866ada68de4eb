// Request text as the log may carry it. Internal to the library.
//
// Whatever a client sends can reach a log line: the supervisor logs every
// report with its URI, and the refusals name the text they could not read.
// A client that sends kilobytes must not make every line of the log that
// long, nor make the host format and write them at the rate it can send.
#pragma once

#include <Poco/Logger.h>

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>

namespace qrn {

/// The most bytes of one piece of request text that a log line carries.
constexpr std::size_t logTextLimit = 256;

/// What a cut text ends with, so that the reader of a line knows it saw only
/// the start. Each kind of line keeps the ending it has always had.
enum class CutNote
{
    WithLength, ///< "...(cut, N bytes)", N being the length of the whole text
    Plain,      ///< "...(cut)"
    None,       ///< nothing: the line says elsewhere what it shows
};

/// `text` unchanged when it is at most `limit` bytes long; otherwise its
/// first `limit` bytes followed by the ending `note` names. The cut counts
/// bytes: it may fall inside a multi-byte character, which the log's own
/// escaping then shows as a byte.
std::string logText(const std::string& text, std::size_t limit = logTextLimit, CutNote note = CutNote::WithLength);

/// How many lines of one kind a report's checks let through in a second
/// before they hold the rest back: enough that a start-up where tens of
/// microservices report at once keeps each of their lines.
constexpr unsigned reportLineBurst = 50;

/// Lets the lines of one kind of event through for the first `burst` events
/// of a period, then holds the rest back, counting them, until `period` has
/// passed since the first line of that period; the first line let through
/// after that is told how many were held back. With the default burst of 1:
/// the first event, then at most one a period. For events a client can cause
/// at will: each one still gets its answer, but a flood of them must not
/// become a flood of log lines, while the few lines of a host working
/// normally all come through as they are. Any thread.
class LogThrottle
{
public:
    explicit LogThrottle(std::chrono::steady_clock::duration period = std::chrono::seconds(1), unsigned burst = 1)
        : period_(period), burst_(burst == 0 ? 1 : burst)
    {
    }

    /// True when the event is to be logged now; `heldBack` then gets the
    /// number of events not logged since the last line that was.
    bool admit(unsigned long long& heldBack) { return admit(heldBack, std::chrono::steady_clock::now()); }
    /// The same for an event at `now` (a caller's own clock reading; times
    /// must not go backwards).
    bool admit(unsigned long long& heldBack, std::chrono::steady_clock::time_point now);

private:
    const std::chrono::steady_clock::duration period_;
    const unsigned burst_;
    std::mutex mutex_;
    bool logged_ = false;
    /// When the current period began: at its first line.
    std::chrono::steady_clock::time_point periodBegin_;
    unsigned linesInPeriod_ = 0;
    unsigned long long heldBack_ = 0;
};

/// Logs the text `makeText()` returns at error level, with `file` and
/// `line`, unless the level is off or `lines` holds the line back. A line let
/// through after some were held back ends with heldBackText(count, `what`).
/// The text is made only for a line that goes out.
template <typename MakeText>
void logThrottledError(Poco::Logger& logger, LogThrottle& lines, const char* what, MakeText makeText, const char* file,
                       int line);

/// What a throttled line adds about the lines it stands for: empty when none
/// was held back, else "; N more since the last such line" with `what`
/// between the count and "since" ("; 3 more refused since the last such
/// line" for `what` "refused").
std::string heldBackText(unsigned long long heldBack, const std::string& what);

template <typename MakeText>
void logThrottledError(Poco::Logger& logger, LogThrottle& lines, const char* what, MakeText makeText, const char* file,
                       int line)
{
    unsigned long long heldBack = 0;
    if (logger.error() && lines.admit(heldBack))
        logger.error(makeText() + heldBackText(heldBack, what), file, line);
}

} // namespace qrn
