// The host's services, started in order: the MQTT client the plugins get,
// the HTTP server with the status route, the plugins and the supervisor.
#pragma once

#include "HostOptions.h"

#include <memory>
#include <string>

namespace Poco {
class Logger;
}

namespace qrn {

class ControlChannel;
class CriticalFailure;
class MqttClient;
class WebApiBasic;

/// What the running host serves with; held by main until the shutdown is
/// done.
struct HostServices
{
    std::shared_ptr<MqttClient> mqtt;
    std::shared_ptr<WebApiBasic> api;
    /// Where operators' control requests come; none when the default
    /// channel could not be made (a home the host cannot write).
    std::shared_ptr<ControlChannel> control;
    /// Which critical program's failure asked the host to stop.
    std::shared_ptr<CriticalFailure> critical;
    /// "ADDRESS:PORT" the server listens on, an IPv6 address in brackets.
    std::string hostPort;

    /// What the host tells the service manager while it serves.
    std::string serving() const { return "serving on " + hostPort; }
};

/// Starts everything the host serves with, in this order, each step logged
/// as it is done: the MQTT client (connected when options.mqttUrl is
/// given), the server and its status route, the control channel (a second
/// host of the same home stops here, before any program runs), the plugins,
/// the supervisor and its report route, then the answers on the control
/// channel; the last line logged is "ready, reports to URL". Throws
/// std::invalid_argument when the MQTT password is given both in the
/// environment and in a file, ControlChannelError when another host listens
/// on the control channel or the one given cannot be made, and
/// Poco::Exception when a service cannot start (the server cannot listen, a
/// broker URL it cannot use).
HostServices startServices(const HostOptions& options, const std::string& version, Poco::Logger& logger);

} // namespace qrn
