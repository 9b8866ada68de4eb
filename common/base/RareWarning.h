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
    /// next period; otherwise 0. `sinceLastLine`, when given, gets the time
    /// from the line before to `now` when a line is due (zero for the first).
    std::size_t due(Clock::time_point now = Clock::now(), Clock::duration* sinceLastLine = nullptr)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++count_;
        if (anyLine_ && now - lastLine_ < period_)
            return 0;
        return lineLocked(now, sinceLastLine);
    }

    /// For occurrences that no later one may come to tell of: when some were
    /// counted since the last line and a period has passed since it (or at
    /// once with `evenWithinPeriod`), returns their number, as due() would
    /// have, and starts the next period; otherwise 0. Counts nothing itself.
    std::size_t heldBack(Clock::time_point now = Clock::now(), Clock::duration* sinceLastLine = nullptr,
                         bool evenWithinPeriod = false)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (count_ == 0 || (!evenWithinPeriod && anyLine_ && now - lastLine_ < period_))
            return 0;
        return lineLocked(now, sinceLastLine);
    }

private:
    std::size_t lineLocked(Clock::time_point now, Clock::duration* sinceLastLine)
    {
        if (sinceLastLine != nullptr)
            *sinceLastLine = anyLine_ ? now - lastLine_ : Clock::duration::zero();
        anyLine_ = true;
        lastLine_ = now;
        return std::exchange(count_, 0);
    }

    const Clock::duration period_;
    std::mutex mutex_;
    Clock::time_point lastLine_{};
    bool anyLine_ = false;
    std::size_t count_ = 0;
};

} // namespace qrn
