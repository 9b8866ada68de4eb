#include "HostShutdown.h"

#include "ControlChannel.h"
#include "ExitCodes.h"
#include "HostLogging.h"
#include "ShutdownDeadline.h"
#include "TerminationSignal.h"

#include "base/LineWriter.h"
#include <quarn/MSManager.h>
#include <quarn/PluginManager.h>
#include <quarn/ThreadPool.h>
#include <quarn/WebApiBasic.h>

#include <Poco/Logger.h>

#include <chrono>

namespace qrn {

void shutDown(const HostOptions& options, const HostServices& services, Poco::Logger& logger)
{
    // A plugin that blocks in one of its calls holds the plugin table
    // lock, and PluginUnLoadAll would wait for it for ever while the
    // microservices run on. Past the deadline the microservices are
    // ended all the same and the host exits, naming the plugin.
    const long timeoutSeconds = options.stopTimeoutSeconds;
    ShutdownDeadline deadline(std::chrono::seconds(timeoutSeconds), [&logger, timeoutSeconds] {
        if (const auto call = PluginCurrentCall())
            poco_critical_f4(logger,
                             "shutdown not done after %ld s: plugin %s has been in %s for %ld ms; ending the "
                             "microservices and exiting",
                             timeoutSeconds, call->guid, call->call, static_cast<long>(call->running.count()));
        else
            poco_critical_f1(logger, "shutdown not done after %ld s; ending the microservices and exiting",
                             timeoutSeconds);
        MSManager::instance().stop();
        poco_critical_f1(logger, "exiting with code %d", exitcodes::shutdownForced);
        LineWriter::standardError().flush(stderrFlushAtExit);
        exitAtOnce(exitcodes::shutdownForced);
    });
    // No control request acts while the programs are ended; one being
    // answered (a stop within its grace) is finished first, within the
    // deadline.
    if (services.control)
        services.control->close();
    PluginUnLoadAll();
    MSManager::instance().stop();
    services.api->stop();
    // Reports still queued post their notifications now, while every
    // object they reach is alive.
    ThreadPool::defaultPool().stop();
    deadline.finish();
}

} // namespace qrn
