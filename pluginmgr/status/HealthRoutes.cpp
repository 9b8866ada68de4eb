// The live and ready routes on the host's server.
#include <quarn/HostStatus.h>

#include "status/HealthAnswer.h"

#include <quarn/MSManager.h>
#include <quarn/WebApiBasic.h>

#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>

namespace qrn {

namespace {

void answer(Poco::Net::HTTPServerResponse& response, HealthQuestion question)
{
    const HealthAnswer reply = healthAnswer(MSManager::instance().health(), question);
    response.setStatusAndReason(static_cast<Poco::Net::HTTPResponse::HTTPStatus>(reply.status));
    response.setContentType("application/json");
    // A probe asks again in seconds: a cache between it and the host must
    // not answer for the host.
    response.set("Cache-Control", "no-store");
    response.setContentLength(static_cast<std::streamsize>(reply.body.size()));
    response.send() << reply.body;
}

} // namespace

void registerHealthRoutes()
{
    // On the event loops, as the status route: whatever the pool's threads
    // wait on (a plugin's route, a report's notification), a probe is
    // answered, and a host that is live is never restarted for a plugin.
    WebApiBasic& api = *WebApiBasic::instance();
    api.apiRegist(
        liveRoute,
        [](Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse& response,
           const std::unordered_map<std::string, std::string>&) { answer(response, HealthQuestion::live); },
        WebApiBasic::RouteThreads::Loop);
    api.apiRegist(
        readyRoute,
        [](Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse& response,
           const std::unordered_map<std::string, std::string>&) { answer(response, HealthQuestion::ready); },
        WebApiBasic::RouteThreads::Loop);
}

} // namespace qrn
