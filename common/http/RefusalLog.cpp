#include "http/RefusalLog.h"

#include <Poco/Logger.h>

#include <algorithm>

namespace qrn {

namespace {

// Where refusals beyond the kinds told apart are counted.
const std::pair<int, std::string> otherKinds{0, "of other kinds"};

} // namespace

RefusalLog::RefusalLog(Poco::Logger& logger, Clock::duration period) : logger_(logger), period_(period)
{
}

bool RefusalLog::admit(int status, const std::string& reason, Clock::time_point now)
{
    if (!logger_.error())
        return false;
    std::lock_guard<std::mutex> lock(mutex_);
    const auto kind = kindLocked(status, reason);
    Clock::duration since{};
    const std::size_t count = kind->second.due(now, &since);
    if (count == 1)
        return true;
    // Refusals came since the last line: this one goes into their count,
    // and its own details are not needed for it.
    if (count > 1)
        logHeldBack(kind->first, count, since);
    return false;
}

void RefusalLog::flush(Clock::time_point now, bool evenWithinPeriod)
{
    if (!logger_.error())
        return;
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [kind, lines] : kinds_)
    {
        Clock::duration since{};
        if (const std::size_t count = lines.heldBack(now, &since, evenWithinPeriod))
            logHeldBack(kind, count, since);
    }
}

std::string RefusalLog::heldBackLine(int status, const std::string& reason, std::size_t count, Clock::duration since)
{
    // Whole seconds, rounded, and never 0: a line comes a period apart.
    const auto seconds = std::max<long long>(
        1, std::chrono::duration_cast<std::chrono::milliseconds>(since).count() / 1000 +
               (std::chrono::duration_cast<std::chrono::milliseconds>(since).count() % 1000 >= 500 ? 1 : 0));
    std::string line = "request refused: " + reason;
    if (status != 0)
        line += " (" + std::to_string(status) + ")";
    return line + "; " + std::to_string(count) + " more like it in the last " + std::to_string(seconds) + " s";
}

RefusalLog::Kinds::iterator RefusalLog::kindLocked(int status, const std::string& reason)
{
    auto it = kinds_.find({status, reason});
    if (it != kinds_.end())
        return it;
    // Reasons are fixed texts, so the kinds are few; should a caller ever
    // pass the client's bytes, they still cannot grow the table.
    if (kinds_.size() >= maxKinds)
        return kinds_.try_emplace(otherKinds, period_).first;
    return kinds_.try_emplace({status, reason}, period_).first;
}

void RefusalLog::logHeldBack(const Kind& kind, std::size_t count, Clock::duration since)
{
    logger_.error(heldBackLine(kind.first, kind.second, count, since), __FILE__, __LINE__);
}

} // namespace qrn
