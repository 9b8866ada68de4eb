// The host's status document written from what its parts said of
// themselves: the JSON text apart from where the records come from, so that
// the shape of the document can be checked on records made up for it.
#pragma once

#include <quarn/HostStatus.h>
#include <quarn/MSRecords.h>
#include <quarn/MqttClient.h>
#include <quarn/PluginManager.h>

#include <chrono>
#include <optional>
#include <vector>

namespace qrn {

/// The records of one status document, read from the supervisor, the plugin
/// host and the host's streams at one moment.
struct StatusSnapshot
{
    /// The moment the records were read; every uptime is counted to it.
    std::chrono::system_clock::time_point now;
    std::vector<MSProgramStatus> programs;
    std::vector<MSReportStatus> reports;
    std::vector<PluginStatus> plugins;
    /// The files of the "plugins" folder not loaded, and the reports the
    /// plugin host did not act on.
    std::vector<PluginFileSkipped> pluginFilesSkipped;
    std::vector<PluginReportRefused> reportRefusals;
    MessageBusCounts bus;
    /// Whether the "microservices" and "plugins" folders exist.
    bool microservicesFolder = false;
    bool pluginsFolder = false;
    /// Lines the reader of the host's stderr did not take in time.
    unsigned long long stderrLinesDropped = 0;
    /// The MQTT client's state; none when the host has no client.
    std::optional<MqttStatus> mqtt;
};

/// The status document (see statusJson) of `host` and `records`.
std::string statusDocument(const HostStatusInfo& host, const StatusSnapshot& records);

} // namespace qrn
