// The host's status as one JSON document, and the read-only route that
// serves it; the live and ready answers for service managers and
// orchestrators.
#pragma once

#include <quarn/QuarnPluginsExport.h>

#include <chrono>
#include <memory>
#include <string>

namespace qrn {

class MqttClient;

/// What the host program says about itself in its status.
struct HostStatusInfo
{
    long pid = 0;
    std::string version;
    /// "ADDRESS:PORT" the server listens on.
    std::string listen;
    std::string home;
    std::chrono::system_clock::time_point started = std::chrono::system_clock::now();
    /// The host's MQTT client, whose state the status shows; none: no
    /// "mqtt" member.
    std::shared_ptr<MqttClient> mqtt;
    /// Shows what binds programs, guids and plugins: each program's
    /// "guids", each report's "program" and "plugin", each plugin's
    /// "abi_version", written even when null or empty. False, the default,
    /// leaves these members out, so that the document of an embedder that
    /// sets nothing new is the one it always was; quarn-host sets it.
    bool bindings = false;
};

/// The route of the status document.
inline constexpr const char* statusRoute = "/index/api/all/status";

/// The status as one JSON object, its members in this order:
///   "host": pid, version, listen, home, started (ISO 8601 UTC), uptime_s,
///     stderr_lines_dropped (log lines the reader of stderr did not take);
///   "folders": whether "microservices" and "plugins" exist;
///   "microservices": one object per program: name, path, state ("running",
///     "exited", "cannot be launched"; with settings or control also
///     "stopping", "stopped", "failed", "finished", "disabled", "invalid
///     settings", "waiting"), pid, since, uptime_s, launches, last_exit
///     (code, signal, at; null before the first exit), crash_looping, error
///     (why it cannot be launched, or null); then, only for a program that
///     has them: settings_file and settings (an object of the keys it sets),
///     next_launch_at (its relaunch waits out a back-off), health
///     ("starting", "responsive", "unresponsive": a lease or a probe watches
///     it) with lapses (in a row) and health_detail (why, or null), critical
///     (true), waiting_for (the programs its first launch waits for); and,
///     with `bindings`, guids (those its current launch holds, sorted);
///   "reports": one object per guid: guid, ip, port, type, last_report;
///     with `bindings` also program (whose launch holds the guid, or null)
///     and plugin (the name of the plugin filed under the guid, or null);
///   "plugins": one object per plugin: guid, name, file, running (an object
///     of it receives messages), start_failed (that object's start threw),
///     starts, start_failures, delivered, failed; with `bindings` also
///     abi_version (the plugin ABI version its library was built for, null
///     when the library gives none);
///   "bus": delivered, discarded;
///   "mqtt" (with a client): configured, connected, broker, client_id,
///     subscriptions (filter, uses), published, received, connects, dropped,
///     short_connections, protocol_errors, stalls, last_error.
/// A time never reached (a program not yet launched) is null.
/// Reads the supervisor's and the plugin host's records without waiting for
/// a launch or a plugin call. Any thread.
QRN_PLUGINS_API std::string statusJson(const HostStatusInfo& host);

/// Registers statusRoute on the host's server: GET answers statusJson(host)
/// as application/json, changing nothing; any parameter is ignored.
QRN_PLUGINS_API void registerStatusRoute(HostStatusInfo host);

/// The routes of the live and the ready answer.
inline constexpr const char* liveRoute = "/index/api/all/live";
inline constexpr const char* readyRoute = "/index/api/all/ready";

/// Registers liveRoute and readyRoute on the host's server, answered from
/// MSManager::instance().health(): 200 when the host is live (ready), 503
/// when not, either with the object {"live":BOOL,"ready":BOOL,"reasons":
/// [TEXT,...]} as application/json, the reasons saying what is not live or
/// not ready. Live: the supervisor is started, not stopping, and its watch
/// goes round. Ready: live, no program waits for its start order, every
/// critical program runs and none is unresponsive. Cheap (no status
/// document is made, no plugin is asked), answered on the server's event
/// loops, so that a plugin route that blocks does not fail the probes;
/// changes nothing, and any parameter is ignored.
QRN_PLUGINS_API void registerHealthRoutes();

} // namespace qrn
