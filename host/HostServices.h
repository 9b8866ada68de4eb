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

class MqttClient;
class WebApiBasic;

/// What the running host serves with; held by main until the shutdown is
/// done.
struct HostServices
{
    std::shared_ptr<MqttClient> mqtt;
    std::shared_ptr<WebApiBasic> api;
    /// "ADDRESS:PORT" the server listens on, an IPv6 address in brackets.
    std::string hostPort;

    /// What the host tells the service manager while it serves.
    std::string serving() const { return "serving on " + hostPort; }
};

/// Starts everything the host serves with, in this order, each step logged
/// as it is done: the MQTT client (connected when options.mqttUrl is given),
/// the server and its status route, the plugins, the supervisor and its
/// report route; the last line logged is "ready, reports to URL". Throws
/// std::invalid_argument when the MQTT password is given both in the
/// environment and in a file, and Poco::Exception when a service cannot
/// start (the server cannot listen, a broker URL it cannot use).
HostServices startServices(const HostOptions& options, const std::string& version, Poco::Logger& logger);

} // namespace qrn
