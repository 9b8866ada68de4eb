/*
 * Builds the state the server's loops share: copies the settings and limits, makes a refusal log
 * when the caller passes none, and restates the timeouts and the request cap as Poco server
 * parameters.
 */
#include "http/HttpServerContext.h"

#include "http/RefusalLog.h"
#include "base/SharedLogger.h"

#include <Poco/Logger.h>
#include <Poco/Timespan.h>

namespace qrn {

HttpServerContext::HttpServerContext(RequestDispatch d, RunsOnLoop r, const HttpServerSettings& s, const HttpLimits& l,
                                     std::shared_ptr<RefusalLog> refused)
    : dispatch(std::move(d)), runsOnLoop(std::move(r)), settings(s), limits(l), params(new Poco::Net::HTTPServerParams),
      refusals(refused ? std::move(refused) : std::make_shared<RefusalLog>(logger(), warningPeriod)),
      routeThreads(s.routeThreads)
{
    params->setKeepAlive(true);
    // A Timespan built from one number counts microseconds, so an idle timeout of 15 s has to
    // arrive as 15000000.
    params->setKeepAliveTimeout(
        Poco::Timespan(std::chrono::duration_cast<std::chrono::microseconds>(s.idleTimeout).count()));
    params->setTimeout(Poco::Timespan(std::chrono::duration_cast<std::chrono::microseconds>(s.requestTimeout).count()));
    params->setMaxKeepAliveRequests(s.maxRequestsPerConnection);
}

} // namespace qrn
