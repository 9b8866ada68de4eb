#include "HostRun.h"

#include "FileLimit.h"
#include "ServiceNotify.h"
#include "TerminationSignal.h"

#include <quarn/MSManager.h>
#include <quarn/WebApiBasic.h>

#include <Poco/Logger.h>

namespace qrn {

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
            // A folder that grew needs more descriptors for its programs.
            services.api->reserveFiles(filesToReserve());
            // A reload that could not read the folder changed nothing:
            // the host serves on with what ran before, and says so.
            if (MSManager::instance().reload())
            {
                poco_information(logger, "reloaded");
                serviceManager.ready(serving);
            }
            else
            {
                poco_error(logger, "reload failed, the microservices running before run on");
                serviceManager.ready(serving + "; the last reload failed");
            }
        }
        else
            poco_notice_f2(logger, "signal %d (%s) received, ignored", sig, signalName(sig));
    }
}

} // namespace qrn
