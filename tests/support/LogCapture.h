// Captures the lines logged to the host's logger, for assertions.
#pragma once

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/Message.h>
#include <Poco/Timestamp.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace qrn::test {

struct LogLine
{
    Poco::Message::Priority priority;
    std::string text;
    std::string file;
    int line;
    Poco::Timestamp time; // when it was logged
};

/// While alive, every line logged to Poco::Logger::get(logName()) is kept
/// (the logger's level is set to `level`, the host's default unless a test
/// looks at debug or trace lines, and restored with its channel on
/// destruction). Thread-safe.
class LogCapture
{
public:
    explicit LogCapture(Poco::Message::Priority level = Poco::Message::PRIO_INFORMATION);
    ~LogCapture();

    std::vector<LogLine> lines() const;
    /// Lines whose text contains `part` (and have `priority`, unless 0).
    std::vector<LogLine> find(const std::string& part, int priority = 0) const;
    std::size_t count(const std::string& part, int priority = 0) const { return find(part, priority).size(); }
    /// Position of the first line whose text is exactly `text`, or -1.
    long indexOf(const std::string& text) const;
    /// Waits until `count(part, priority) >= n` or the deadline passes.
    /// The default deadline allows for two busy cores and a cold Wine
    /// prefix; waiting stops as soon as the lines are there.
    bool waitFor(const std::string& part, std::size_t n = 1, int priority = 0,
                 std::chrono::milliseconds deadline = std::chrono::seconds(30)) const;
    void clear();
    /// All lines as text, one per line, for failure messages.
    std::string dump() const;

private:
    class Channel;
    Poco::AutoPtr<Channel> channel_;
    Poco::AutoPtr<Poco::Channel> previous_;
    int previousLevel_;
};

/// Polls `condition` every few milliseconds until it holds or `deadline`
/// passes; returns its last value. The default deadline is that of
/// LogCapture::waitFor.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds deadline = std::chrono::seconds(30));

} // namespace qrn::test
