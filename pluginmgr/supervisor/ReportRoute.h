// The route on which each running microservice reports its ip, port, type
// and guid: the checks of a report, its line, and the hand-on of the posts
// to the thread pool. The table of records is the supervisor's.
#pragma once

#include "base/LogText.h"

#include <quarn/ThreadSafety.h>

#include <memory>
#include <string>
#include <unordered_map>

namespace Poco {
namespace Net {
class HTTPServerRequest;
class HTTPServerResponse;
} // namespace Net
} // namespace Poco

namespace qrn {

class LaunchReports;
class LaunchTokens;
class ReportTable;

class ReportRoute
{
public:
    /// Files the reports it accepts in `table`, the supervisor's, which
    /// outlives it, as does `tokens`, the launches' tokens and the guids
    /// they hold (asked only while launch tokens are on).
    ReportRoute(ReportTable& table, LaunchTokens& tokens);
    ~ReportRoute();
    ReportRoute(const ReportRoute&) = delete;
    ReportRoute& operator=(const ReportRoute&) = delete;

    /// See MSManager::setReportToken. Any thread.
    void setToken(std::string token);

    /// Answers one report. Any thread (the server's event loops).
    void handle(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                const std::unordered_map<std::string, std::string>& params);

    /// Whether a report of `guid` may wait to be posted: it has a post on
    /// its way already, or fewer guids than the supervisor's cap of records
    /// have one.
    bool mayQueue(const std::string& guid);
    /// Puts the values of a report in the guid's slot; true when no post of
    /// the guid is on its way and the caller must schedule one.
    bool fill(const std::string& guid, const std::string& ip, unsigned short port, int type);

private:
    /// What a report says, once read.
    struct Report
    {
        std::string ip;
        unsigned short port = 0;
        int type = 0;
        std::string guid;
    };
    /// Reads the parameters of a report into `report`; false, with the
    /// refusal answered (and its line logged), when they are missing or
    /// malformed.
    bool read(const std::unordered_map<std::string, std::string>& params, Poco::Net::HTTPServerResponse& response,
              Report& report);
    /// Who sent a report, as its token says.
    struct Sender
    {
        bool accepted = false;
        /// The launch whose token the report carried; null for the shared
        /// token's reporter, or one without a token where none is asked.
        std::shared_ptr<LaunchReports> launch;
    };
    Sender senderOf(const std::unordered_map<std::string, std::string>& params);
    /// Whether `sender` may report `guid` (no other launch holds it); binds
    /// it to the sender's launch when free. False, with the refusal answered
    /// (and its line logged), when not. `bound` says whether this call
    /// bound it.
    bool mayReport(const Sender& sender, const std::string& guid, Poco::Net::HTTPServerResponse& response, bool& bound);

    ReportTable& table;
    LaunchTokens& tokens;
    /// The reports waiting to be posted, shared with the pool jobs that post
    /// them, which may run after the supervisor is gone.
    struct Posts;
    std::shared_ptr<Posts> posts;

    Mutex tokenMutex;
    std::string token QRN_GUARDED_BY(tokenMutex);

    // Refusals nobody but the reporter can cause, so that a stranger's flood
    // of them costs one line a second: a report without the token, a report
    // that finds the table full.
    LogThrottle tooManyLines;
    LogThrottle waitingLines;
    LogThrottle tokenLines;
    // Refusals a microservice with a bug causes as well: the lines of the
    // first reports of a second come through as they always did, a flood is
    // held back with a count.
    LogThrottle portLines{std::chrono::seconds(1), reportLineBurst};
    LogThrottle typeLines{std::chrono::seconds(1), reportLineBurst};
    LogThrottle textLines{std::chrono::seconds(1), reportLineBurst};
    // A program that reports a guid another one holds: a bug or a second
    // copy of a program, held back like the lines above. A launch that
    // reports more guids than the table may hold: one line a second.
    LogThrottle heldLines{std::chrono::seconds(1), reportLineBurst};
    LogThrottle boundLines;
};

} // namespace qrn
