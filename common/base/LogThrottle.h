// The one rate limit of the log's lines: events that may come at any rate,
// of which a line goes out for a few a period, the rest counted. Internal,
// header-only.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>

namespace qrn {

/// Lets the lines of one kind of event through for the first `burst` events
/// of a period, then holds the rest back, counting them, until `period` has
/// passed since the first line of that period; the first line let through
/// after that is told how many were held back. With the default burst of 1:
/// the first event, then at most one a period, the period running from the
/// last line. For events a client can cause at will: each one still gets its
/// answer, but a flood of them must not become a flood of log lines, while
/// the few lines of a host working normally all come through as they are.
/// Any thread.
///
/// Two ways to ask, by what the caller's line says: admit() gives the count
/// held back before this event (a line of its own plus "N more since"),
/// due() the count of events since the last line, this one included (one
/// line for all of them).
class LogThrottle
{
public:
    using Clock = std::chrono::steady_clock;

    explicit LogThrottle(Clock::duration period = std::chrono::seconds(1), unsigned burst = 1)
        : period_(period), burst_(burst == 0 ? 1 : burst)
    {
    }

    /// True when the event is to be logged now; `heldBack` then gets the
    /// number of events not logged since the last line that was.
    bool admit(unsigned long long& heldBack) { return admit(heldBack, Clock::now()); }
    /// The same for an event at `now` (a caller's own clock reading; times
    /// must not go backwards).
    bool admit(unsigned long long& heldBack, Clock::time_point now)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return admitLocked(heldBack, now);
    }

    /// Counts one event at `now`. When a line is due, returns the events
    /// since the last line, this one included; otherwise 0.
    /// `sinceLastLine`, when given, gets the time from the line before to
    /// `now` when a line is due (zero for the first).
    std::size_t due(Clock::time_point now = Clock::now(), Clock::duration* sinceLastLine = nullptr)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const Clock::time_point lastLine = lastLine_;
        const bool anyLine = logged_;
        unsigned long long heldBack = 0;
        if (!admitLocked(heldBack, now))
            return 0;
        if (sinceLastLine != nullptr)
            *sinceLastLine = anyLine ? now - lastLine : Clock::duration::zero();
        return static_cast<std::size_t>(heldBack + 1);
    }

    /// For events that no later one may come to tell of: when some were held
    /// back and the period of the last line is over (or at once with
    /// `evenWithinPeriod`), returns their number, as due() would have, and
    /// starts the next period with this line; otherwise 0. Counts nothing
    /// itself.
    std::size_t heldBack(Clock::time_point now = Clock::now(), Clock::duration* sinceLastLine = nullptr,
                         bool evenWithinPeriod = false)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (heldBack_ == 0 || (!evenWithinPeriod && logged_ && now - periodBegin_ < period_))
            return 0;
        if (sinceLastLine != nullptr)
            *sinceLastLine = logged_ ? now - lastLine_ : Clock::duration::zero();
        logged_ = true;
        periodBegin_ = now;
        lastLine_ = now;
        linesInPeriod_ = 1;
        const unsigned long long count = heldBack_;
        heldBack_ = 0;
        return static_cast<std::size_t>(count);
    }

private:
    bool admitLocked(unsigned long long& heldBack, Clock::time_point now)
    {
        if (!logged_ || now - periodBegin_ >= period_)
        {
            logged_ = true;
            periodBegin_ = now;
            linesInPeriod_ = 0;
        }
        if (linesInPeriod_ >= burst_)
        {
            ++heldBack_;
            return false;
        }
        ++linesInPeriod_;
        lastLine_ = now;
        heldBack = heldBack_;
        heldBack_ = 0;
        return true;
    }

    const Clock::duration period_;
    const unsigned burst_;
    std::mutex mutex_;
    /// Whether a period has begun: at the first event.
    bool logged_ = false;
    /// When the current period began: at its first line.
    Clock::time_point periodBegin_;
    Clock::time_point lastLine_;
    unsigned linesInPeriod_ = 0;
    unsigned long long heldBack_ = 0;
};

} // namespace qrn
