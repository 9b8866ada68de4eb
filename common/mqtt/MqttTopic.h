// MQTT topic names and filters: which are valid, which match. Internal to
// QuarnCommon.
#pragma once

#include <string>

namespace qrn {

/// Why `topic` cannot be published to, or empty when it can.
std::string mqttTopicError(const std::string& topic);

/// Why `filter` cannot be subscribed to, or empty when it can.
std::string mqttFilterError(const std::string& filter);

/// Whether the valid topic name `topic` matches the valid filter `filter`.
/// A topic that begins with '$' is matched by no filter that begins with a
/// wildcard, as brokers reserve such topics.
bool mqttTopicMatches(const std::string& filter, const std::string& topic);

} // namespace qrn
