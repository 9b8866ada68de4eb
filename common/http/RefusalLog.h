// The error lines of requests the HTTP server refuses, bounded however many
// a client sends. Internal to QuarnCommon.
#pragma once

#include "base/RareWarning.h"

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace Poco {
class Logger;
} // namespace Poco

namespace qrn {

/// Decides which refusals get their own error line. A kind of refusal is its
/// status and reason (a fixed text, never the client's bytes): the first of a
/// kind gets its line as it always had, with the request's own details; the
/// ones after it within a period are only counted, and at most one line a
/// period tells how many of the kind were held back. That line names the
/// kind alone, so nothing of a held-back request is kept for it. After a
/// quiet period the next refusal of the kind gets its own line again. Any
/// thread may call it.
class RefusalLog
{
public:
    using Clock = RareWarning::Clock;

    /// At most this many kinds are told apart; refusals of any kind beyond
    /// them share one count.
    static constexpr std::size_t maxKinds = 64;

    RefusalLog(Poco::Logger& logger, Clock::duration period);

    /// Counts a refusal of its kind at `now`. True when the caller is to log
    /// the refusal's own line now; false when it is held back (or the error
    /// level is off). A count of held-back ones that is due goes out here.
    bool admit(int status, const std::string& reason, Clock::time_point now = Clock::now());

    /// Logs the count of each kind held back since its last line, for the
    /// kinds whose period has passed (or every kind, `evenWithinPeriod`: at
    /// the end). Called now and then, so that a burst's count goes out even
    /// when no refusal comes after it.
    void flush(Clock::time_point now = Clock::now(), bool evenWithinPeriod = false);

    /// The line that stands for `count` refusals of a kind held back over
    /// `since`: "request refused: REASON (STATUS); N more like it in the
    /// last S s".
    static std::string heldBackLine(int status, const std::string& reason, std::size_t count, Clock::duration since);

private:
    using Kind = std::pair<int, std::string>;
    using Kinds = std::map<Kind, RareWarning>;

    Kinds::iterator kindLocked(int status, const std::string& reason);
    void logHeldBack(const Kind& kind, std::size_t count, Clock::duration since);

    Poco::Logger& logger_;
    const Clock::duration period_;
    std::mutex mutex_;
    Kinds kinds_;
};

} // namespace qrn
