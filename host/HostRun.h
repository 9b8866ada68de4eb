// The host serving: the operator's requests taken one after the other until
// one asks it to stop.
#pragma once

#include "ControlProtocol.h"
#include "HostOptions.h"
#include "HostServices.h"

namespace Poco {
class Logger;
}

namespace qrn {

class ServiceNotifier;
class WebApiBasic;

/// Waits for signals (console events on Windows) and the stop file, and
/// returns when one asks the host to stop, having told the service manager
/// so. A reload request reloads the "microservices" folder and says whether
/// it could; any other signal is logged and ignored. Each request is logged.
void serveUntilStopped(const HostOptions& options, const HostServices& services, ServiceNotifier& serviceManager,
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
