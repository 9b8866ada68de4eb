// A warning that may be due at any rate but goes out at most once a period.
// Internal to QuarnCommon.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <utility>

namespace qrn {

/// Counts the occurrences of one kind of event and lets a line about them go
/// out at most once per period, naming how many there were since the line
/// before. The first occurrence gets its line at once. Any thread may call
/// it.
class RareWarning
{
public:
    using Clock = std::chrono::steady_clock;

    explicit RareWarning(Clock::duration period) : period_(period) {}

    /// Counts one occurrence at `now`. When a line is due, returns the
    /// occurrences since the last line, this one included, and starts the
    /// next period; otherwise 0.
    std::size_t due(Clock::time_point now = Clock::now())
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++count_;
        if (anyLine_ && now - lastLine_ < period_)
            return 0;
        anyLine_ = true;
        lastLine_ = now;
        return std::exchange(count_, 0);
    }

private:
    const Clock::duration period_;
    std::mutex mutex_;
    Clock::time_point lastLine_{};
    bool anyLine_ = false;
    std::size_t count_ = 0;
};

} // namespace qrn
