/*
 * Swaps a recording channel into the named logger for as long as a capture lives, then puts the
 * old channel and level back. Logging threads append to the channel's list under its mutex. The
 * queries work on the copy that lines() takes under the same mutex, so they hold no lock while
 * they search.
 */
#include "LogCapture.h"

#include <quarn/Logging.h>

#include <Poco/Logger.h>

#include <sstream>
#include <thread>

namespace qrn::test {

class LogCapture::Channel : public Poco::Channel
{
public:
    void log(const Poco::Message& msg) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        // A message without a source file gives a null pointer, from which a std::string must not
        // be built, so it is stored as empty text.
        lines.push_back({msg.getPriority(), msg.getText(), msg.getSourceFile() ? msg.getSourceFile() : "",
                         msg.getSourceLine(), msg.getTime()});
    }

    mutable std::mutex mutex;
    std::vector<LogLine> lines;
};

LogCapture::LogCapture(Poco::Message::Priority level) : channel_(new Channel)
{
    Poco::Logger& logger = Poco::Logger::get(logName());
    // Both values are read before they are replaced, as the destructor restores them. Nested
    // captures must therefore end in reverse order.
    previous_ = logger.getChannel();
    previousLevel_ = logger.getLevel();
    logger.setChannel(channel_);
    logger.setLevel(level);
}

LogCapture::~LogCapture()
{
    Poco::Logger& logger = Poco::Logger::get(logName());
    logger.setChannel(previous_);
    logger.setLevel(previousLevel_);
}

std::vector<LogLine> LogCapture::lines() const
{
    std::lock_guard<std::mutex> lock(channel_->mutex);
    return channel_->lines;
}

long LogCapture::indexOf(const std::string& text) const
{
    const auto all = lines();
    for (std::size_t i = 0; i < all.size(); ++i)
        if (all[i].text == text)
            return static_cast<long>(i);
    return -1;
}

std::vector<LogLine> LogCapture::find(const std::string& part, int priority) const
{
    std::vector<LogLine> out;
    for (const auto& l : lines())
        if (l.text.find(part) != std::string::npos && (priority == 0 || l.priority == priority))
            out.push_back(l);
    return out;
}

// Each poll counts over a fresh copy of the lines, so n = 0 holds at once.
bool LogCapture::waitFor(const std::string& part, std::size_t n, int priority, std::chrono::milliseconds deadline) const
{
    return eventually([&] { return count(part, priority) >= n; }, deadline);
}

void LogCapture::clear()
{
    std::lock_guard<std::mutex> lock(channel_->mutex);
    channel_->lines.clear();
}

std::string LogCapture::dump() const
{
    std::ostringstream out;
    for (const auto& l : lines())
        out << l.priority << ' ' << l.file << ':' << l.line << ' ' << l.text << '\n';
    return out.str();
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds deadline)
{
    const auto end = std::chrono::steady_clock::now() + deadline;
    for (;;)
    {
        if (condition())
            return true;
        // Asked once more, since the condition may have come true between the check above and
        // reading the clock.
        if (std::chrono::steady_clock::now() >= end)
            return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

} // namespace qrn::test
