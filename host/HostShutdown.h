// The host's orderly shutdown, bounded by --stop-timeout.
#pragma once

#include "HostOptions.h"
#include "HostServices.h"

namespace Poco {
class Logger;
}

namespace qrn {

/// Stops, in this order, the plugins, the microservices, the server and the
/// thread pool, and logs "stopped". Past options.stopTimeoutSeconds it names
/// the plugin call that blocks (if one does), ends the microservices and
/// exits the process at once with exitcodes::shutdownForced: a plugin that
/// blocks in one of its calls must not keep the host, and the microservices
/// with it, running for ever.
void shutDown(const HostOptions& options, const HostServices& services, Poco::Logger& logger);

} // namespace qrn
