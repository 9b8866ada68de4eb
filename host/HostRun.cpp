/*
 * Keeps the main thread waiting for requests and acts on them until one asks the host to end.
 * serveUntilStopped returns the exit code and leaves the shutdown itself to its caller. Reloads
 * arrive by signal or through answerControlRequest and share reloadMicroservices, so both reserve
 * descriptors and log alike. CriticalFailure carries a program's name from the supervisor's watch
 * thread to the main thread: the name is stored first, then the wait is woken.
 */
#include "HostRun.h"

#include "ExitCodes.h"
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

// The inner block releases the mutex before the main thread is woken, so that thread finds the
// name stored and the lock free.
void CriticalFailure::failed(const std::string& program)
{
    {
        MutexLock lock(mutex_);
        if (!program_.empty())
            return;
        program_ = program;
    }
    requestStopFromWithin();
}

// Returns a copy made under the lock, so the caller holds no reference into guarded state.
std::string CriticalFailure::program() const
{
    MutexLock lock(mutex_);
    return program_;
}

// Descriptors are reserved before the supervisor reloads, because the reload launches the added
// programs and their pipes need them.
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
    // Logged in the protocol's own form, less its newline, and reused below so that request and
    // outcome can be matched in the log.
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
        // Reload was handled above, and what is neither stop nor start falls through to restart. A
        // new verb needs a branch of its own, or it would restart the program.
        const MSControlReply done = request.verb == ControlVerb::stop    ? supervisor.stopProgram(request.name)
                                    : request.verb == ControlVerb::start ? supervisor.startProgram(request.name)
                                                                         : supervisor.restartProgram(request.name);
        // Translates the supervisor's outcome into the protocol's, one for one. There is no
        // default, so a compiler can warn when an outcome is added without a case.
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

int serveUntilStopped(const HostOptions& options, const HostServices& services, ServiceNotifier& serviceManager,
                      Poco::Logger& logger)
{
    // Read once, as the same text is sent again after each reload.
    const std::string serving = services.serving();
    for (;;)
    {
        const int sig = waitForSignal(options.stopFile);
        if (sig == 0)
        {
            poco_information_f1(logger, "stop file %s found, shutting down", options.stopFile);
            serviceManager.stopping("shutting down: stop file found");
            return exitcodes::success;
        }
        // Tested before actionFor, since this value is the host's own request and not a signal to
        // be classified.
        if (sig == stopRequestedWithin)
        {
            // Only a critical program's failure asks so. Its line is the
            // one an operator looks for; the shutdown's lines follow.
            const std::string program = services.critical ? services.critical->program() : std::string();
            poco_critical_f2(logger, "critical microservice %s failed, shutting down; the host exits with code %d",
                             program, exitcodes::criticalFailed);
            // Sent before returning, so the service manager knows of the stop before the caller
            // starts the shutdown.
            serviceManager.stopping("shutting down: critical microservice " + program + " failed");
            return exitcodes::criticalFailed;
        }
        const SignalAction action = actionFor(sig);
        if (action == SignalAction::Stop)
        {
            poco_information_f1(logger, "signal %d received, shutting down", sig);
            serviceManager.stopping("shutting down: " + signalName(sig) + " received");
            return exitcodes::success;
        }
        if (action == SignalAction::Reload)
        {
            poco_information_f1(logger, "signal %d received, reloading the microservices folder", sig);
            // Followed by ready() on both outcomes: a failed reload leaves the host serving, and
            // the service manager must not go on seeing it as reloading.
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
