#include "HostRun.h"

#include "FileLimit.h"
#include "ServiceNotify.h"
#include "TerminationSignal.h"

#include <quarn/MSManager.h>
#include <quarn/WebApiBasic.h>

#include <Poco/Logger.h>

namespace qrn {

namespace {

// A protocol line as a log line shows it.
std::string withoutNewline(std::string line)
{
    if (!line.empty() && line.back() == '\n')
        line.pop_back();
    return line;
}

} // namespace

bool reloadMicroservices(WebApiBasic& api, Poco::Logger& logger)
{
    // A folder that grew needs more descriptors for its programs.
    api.reserveFiles(filesToReserve());
    // A reload that could not read the folder changed nothing: the host
    // serves on with what ran before, and says so.
    if (MSManager::instance().reload())
    {
        poco_information(logger, "reloaded");
        return true;
    }
    poco_error(logger, "reload failed, the microservices running before run on");
    return false;
}

ControlReply answerControlRequest(const ControlRequest& request, WebApiBasic& api, Poco::Logger& logger)
{
    const std::string asked = withoutNewline(controlRequestLine(request));
    poco_information_f1(logger, "control request: %s", asked);
    ControlReply reply;
    if (request.verb == ControlVerb::reload)
    {
        reply = reloadMicroservices(api, logger)
                    ? ControlReply{ControlOutcome::done, "reloaded"}
                    : ControlReply{ControlOutcome::failed, "reload failed, the microservices running before run on"};
    }
    else
    {
        MSManager& supervisor = MSManager::instance();
        const MSControlReply done = request.verb == ControlVerb::stop    ? supervisor.stopProgram(request.name)
                                    : request.verb == ControlVerb::start ? supervisor.startProgram(request.name)
                                                                         : supervisor.restartProgram(request.name);
        switch (done.outcome)
        {
        case MSControlReply::Outcome::done:
            reply.outcome = ControlOutcome::done;
            break;
        case MSControlReply::Outcome::unknownProgram:
            reply.outcome = ControlOutcome::unknown;
            break;
        case MSControlReply::Outcome::refused:
            reply.outcome = ControlOutcome::refused;
            break;
        case MSControlReply::Outcome::failed:
            reply.outcome = ControlOutcome::failed;
            break;
        }
        reply.text = done.text;
    }
    poco_information_f2(logger, "control request %s: %s", asked, withoutNewline(controlReplyLine(reply)));
    return reply;
}

void serveUntilStopped(const HostOptions& options, const HostServices& services, ServiceNotifier& serviceManager,
                       Poco::Logger& logger)
{
    const std::string serving = services.serving();
    for (;;)
    {
        const int sig = waitForSignal(options.stopFile);
        if (sig == 0)
        {
            poco_information_f1(logger, "stop file %s found, shutting down", options.stopFile);
            serviceManager.stopping("shutting down: stop file found");
            break;
        }
        const SignalAction action = actionFor(sig);
        if (action == SignalAction::Stop)
        {
            poco_information_f1(logger, "signal %d received, shutting down", sig);
            serviceManager.stopping("shutting down: " + signalName(sig) + " received");
            break;
        }
        if (action == SignalAction::Reload)
        {
            poco_information_f1(logger, "signal %d received, reloading the microservices folder", sig);
            serviceManager.reloading("reloading the microservices folder");
            if (reloadMicroservices(*services.api, logger))
                serviceManager.ready(serving);
            else
                serviceManager.ready(serving + "; the last reload failed");
        }
        else
            poco_notice_f2(logger, "signal %d (%s) received, ignored", sig, signalName(sig));
    }
}

} // namespace qrn
