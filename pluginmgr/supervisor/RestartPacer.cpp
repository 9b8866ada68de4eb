#include "supervisor/RestartPacer.h"

#include <algorithm>
#include <cmath>

namespace qrn {

namespace {

bool isSuccess(const ProgramSettings& settings, int code)
{
    return std::find(settings.successCodes.begin(), settings.successCodes.end(), code) != settings.successCodes.end();
}

// first * factor^(n-1), at most the ceiling, in whole milliseconds; computed
// in floating point so that a long streak saturates at the ceiling instead
// of overflowing.
std::chrono::milliseconds backOffDelay(const RestartBackOff& backOff, int n)
{
    if (backOff.first.count() <= 0 || n <= 0)
        return std::chrono::milliseconds(0);
    const double ceiling = backOff.ceiling.count() > 0 ? static_cast<double>(backOff.ceiling.count()) : 0.0;
    double delay = static_cast<double>(backOff.first.count());
    for (int i = 1; i < n; ++i)
    {
        delay *= backOff.factor;
        if (ceiling > 0 && delay >= ceiling)
            break;
        // Past a year nothing changes for an operator; the bound keeps the
        // value finite without a ceiling.
        if (delay > 365.0 * 24 * 3600 * 1000)
            break;
    }
    if (ceiling > 0)
        delay = std::min(delay, ceiling);
    delay = std::min(delay, 365.0 * 24 * 3600 * 1000);
    return std::chrono::milliseconds(static_cast<long long>(std::llround(delay)));
}

} // namespace

RestartPacer::Decision RestartPacer::exited(const ProgramSettings& settings, Clock::time_point launchedAt,
                                            Clock::time_point exitAt, int code)
{
    Decision decision;
    decision.due = exitAt;
    if (settings.restart == RestartPolicy::never ||
        (settings.restart == RestartPolicy::onFailure && isSuccess(settings, code)))
    {
        decision.verdict = Verdict::finished;
        return decision;
    }
    const StartLimit& limit = settings.startLimit;
    if (limit.exits > 0)
    {
        while (!exits_.empty() && exitAt - exits_.front() >= limit.window)
            exits_.pop_front();
        exits_.push_back(exitAt);
        if (static_cast<int>(exits_.size()) >= limit.exits)
        {
            decision.verdict = Verdict::failed;
            decision.exitsInWindow = static_cast<int>(exits_.size());
            exits_.clear();
            streak_ = 0;
            return decision;
        }
    }
    else
        exits_.clear();
    // A run of reset_after or longer was healthy: this relaunch is the first
    // of a new streak.
    if (exitAt - launchedAt >= settings.backOff.resetAfter)
        streak_ = 0;
    ++streak_;
    decision.delay = backOffDelay(settings.backOff, streak_);
    decision.due = exitAt + decision.delay;
    return decision;
}

void RestartPacer::startOver()
{
    streak_ = 0;
    exits_.clear();
}

} // namespace qrn
