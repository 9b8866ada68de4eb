// quarn-host: the host service process. It serves the HTTP routes, supervises
// the programs of the "microservices" folder and hosts the plugins of the
// "plugins" folder, until SIGINT, SIGTERM or SIGQUIT; SIGHUP reloads the
// "microservices" folder, and the control channel takes stop, start and
// restart of a program by name. "quarn-host status" and the control commands
// are its clients.
#include "ControlCommand.h"
#include "ExitCodes.h"
#include "HomeFolder.h"
#include "HostLogging.h"
#include "HostOptions.h"
#include "HostRun.h"
#include "HostServices.h"
#include "HostShutdown.h"
#include "InitProcess.h"
#include "ServiceNotify.h"
#include "StatusCommand.h"
#include "TerminationSignal.h"
#include "base/Guarded.h"

#include <quarn/Folders.h>
#include <quarn/Logging.h>

#include <Poco/Exception.h>
#include <Poco/Logger.h>

#include <exception>
#include <string>
#include <vector>

#ifndef QUARN_VERSION
#define QUARN_VERSION "unknown"
#endif

int main(int argc, char** argv)
{
    // First: in a container, PID 1 stays behind as the reaper of orphans.
    qrn::becomeInitWhenPid1();
    if (argc > 1 && std::string(argv[1]) == "status")
        return qrn::runStatusCommand(std::vector<std::string>(argv + 2, argv + argc));
    // Any other word that is no option is a command: one of the control
    // commands, or a mistake that gets one line, not the whole usage.
    if (argc > 1 && (argv[1][0] != '-' || argv[1][1] == 0))
        return qrn::runControlCommand(std::vector<std::string>(argv + 1, argv + argc));
    qrn::HostOptions options;
    if (const auto exitCode =
            qrn::takeCommandLine(std::vector<std::string>(argv + 1, argv + argc), QUARN_VERSION, options))
        return *exitCode;

    qrn::setUpLogging(options.logLevel);
    const qrn::FlushStderrAtExit flushAtExit;
    Poco::Logger& logger = Poco::Logger::get(qrn::logName());
    // Before any thread starts: it takes NOTIFY_SOCKET out of the
    // environment the microservices inherit.
    qrn::ServiceNotifier serviceManager;
    try
    {
        qrn::installTerminationHandlers();
        // A home that cannot be read would leave the host serving with
        // nothing to run, looking healthy to whoever started it.
        const std::string home = options.home.empty() ? qrn::getCurrentPath() : options.home;
        const std::string homeProblem = qrn::homeFolderProblem(home);
        if (!homeProblem.empty())
        {
            poco_fatal_f2(logger, "cannot run: home folder %s %s", home, homeProblem);
            return qrn::exitcodes::cannotRun;
        }
        if (!options.home.empty())
            qrn::setCurrentPath(options.home);

        const qrn::HostServices services = qrn::startServices(options, QUARN_VERSION, logger);
        serviceManager.ready(services.serving());
        const int exitCode = qrn::serveUntilStopped(options, services, serviceManager, logger);
        qrn::shutDown(options, services, logger);
        // The host's last line, from here: operators and tests look for it.
        poco_information(logger, "stopped");
        return exitCode;
    }
    catch (const std::exception&)
    {
        // A POCO exception by its display text, any other by what().
        poco_fatal_f1(logger, "cannot run: %s", qrn::currentExceptionText());
        return qrn::exitcodes::cannotRun;
    }
}
