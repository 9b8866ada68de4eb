// What every part of the host's HTTP server shares: the dispatch, the
// settings and bounds, the counts all the loops keep, the throttles of the
// server's warnings and the route threads. Internal to QuarnCommon.
#pragma once

#include "base/RareWarning.h"
#include "http/HttpRequestParser.h"
#include <quarn/HttpServerSettings.h>
#include <quarn/ThreadPool.h>

#include <Poco/Net/HTTPServerParams.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace Poco {
class Logger;
namespace Net {
class HTTPServerRequest;
class HTTPServerResponse;
} // namespace Net
} // namespace Poco

namespace qrn {

class RefusalLog;

/// Serves one request: given the request and the response to fill.
using RequestDispatch = std::function<void(Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse&)>;
/// Whether the request to a target (path and query as sent) is served on
/// its event loop rather than on a route thread.
using RunsOnLoop = std::function<bool(const std::string& target)>;

/// What every loop of a server shares.
struct HttpServerContext
{
    /// Warnings about the cap or the file limit, at most one in this time;
    /// and after the first refusal of a kind, at most one line in this time
    /// counting the ones held back.
    static constexpr auto warningPeriod = std::chrono::seconds(10);

    /// `refused`: which refused requests get an error line; none: a log of
    /// the server's own.
    HttpServerContext(RequestDispatch d, RunsOnLoop r, const HttpServerSettings& s, const HttpLimits& l,
                      std::shared_ptr<RefusalLog> refused);
    HttpServerContext(const HttpServerContext&) = delete;
    HttpServerContext& operator=(const HttpServerContext&) = delete;

    RequestDispatch dispatch;
    RunsOnLoop runsOnLoop;
    const HttpServerSettings settings;
    const HttpLimits limits;
    Poco::Net::HTTPServerParams::Ptr params;
    std::atomic<std::size_t> open{0};
    std::atomic<std::size_t> cap{0};
    /// Each loop's share of the cap.
    std::atomic<std::size_t> capPerLoop{0};
    /// Each loop's share of the bytes requests still arriving may hold.
    std::size_t unfinishedPerLoop = 0;
    /// One throttle per kind of line, for all the loops together.
    RareWarning shedAtCap{warningPeriod};
    RareWarning refusedAtCap{warningPeriod};
    RareWarning outOfFiles{warningPeriod};
    RareWarning overBudget{warningPeriod};
    RareWarning routesBusy{warningPeriod};
    /// The lines of refused requests, by kind.
    std::shared_ptr<RefusalLog> refusals;
    /// The handlers of the routes that may wait, apart from the loops.
    ThreadPool routeThreads;
    /// Requests handed to the route threads and not yet done with.
    std::atomic<std::size_t> routeRequests{0};
    /// Set at stop: requests still waiting for a route thread are dropped
    /// with their connections, not handled.
    std::atomic<bool> routesStopping{false};
};

} // namespace qrn
