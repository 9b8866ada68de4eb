// The host serving: the operator's requests taken one after the other until
// one asks it to stop.
#pragma once

#include "HostOptions.h"
#include "HostServices.h"

namespace Poco {
class Logger;
}

namespace qrn {

class ServiceNotifier;

/// Waits for signals (console events on Windows) and the stop file, and
/// returns when one asks the host to stop, having told the service manager
/// so. A reload request reloads the "microservices" folder and says whether
/// it could; any other signal is logged and ignored. Each request is logged.
void serveUntilStopped(const HostOptions& options, const HostServices& services, ServiceNotifier& serviceManager,
                       Poco::Logger& logger);

} // namespace qrn
