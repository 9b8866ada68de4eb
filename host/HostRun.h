// The host serving: the operator's requests taken one after the other until
// one asks it to stop.
#pragma once

#include "ControlProtocol.h"
#include "HostOptions.h"
#include "HostServices.h"

#include <quarn/ThreadSafety.h>

#include <string>

namespace Poco {
class Logger;
}

namespace qrn {

class ServiceNotifier;
class WebApiBasic;

/// The critical program whose failure ends the host: told on the
/// supervisor's watch thread, read by the main thread once it wakes.
class CriticalFailure
{
public:
    /// Keeps the first program's name and wakes the main thread, as a
    /// signal does; a second failure (the host is stopping already) changes
    /// nothing. Never waits: the supervisor's watch calls it.
    void failed(const std::string& program) QRN_EXCLUDES(mutex_);
    /// The program's name; empty while none failed.
    std::string program() const QRN_EXCLUDES(mutex_);

private:
    mutable Mutex mutex_;
    std::string program_ QRN_GUARDED_BY(mutex_);
};

/// Waits for signals (console events on Windows), the stop file and a
/// critical program's failure, and returns when one asks the host to stop,
/// having told the service manager so: the code the host exits with after
/// its orderly shutdown, exitcodes::criticalFailed for a critical program
/// (one line names it), else exitcodes::success. A reload request reloads
/// the "microservices" folder and says whether it could; any other signal is
/// logged and ignored. Each request is logged.
int serveUntilStopped(const HostOptions& options, const HostServices& services, ServiceNotifier& serviceManager,
                      Poco::Logger& logger);

/// Reloads the "microservices" folder, as SIGHUP asks: the server keeps
/// descriptors for the programs found, the supervisor reloads; logs
/// "reloaded", or why not. Whether it was done.
bool reloadMicroservices(WebApiBasic& api, Poco::Logger& logger);

/// The host's answer to a request of the control channel: the supervisor's
/// stop, start or restart of the program, or a reload. Logs the request and
/// its outcome in one line.
ControlReply answerControlRequest(const ControlRequest& request, WebApiBasic& api, Poco::Logger& logger);

} // namespace qrn
