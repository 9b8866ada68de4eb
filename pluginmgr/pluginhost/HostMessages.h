// The messages the plugin host itself puts on the bus, to the plugins of a
// program's guids, so that a plugin learns of its microservice's health
// without any call of its own: a plugin that does not look at them loses
// nothing, as a message it does not know is one more message. Internal.
#pragma once

#include <quarn/MSRecords.h>

#include <string>

namespace qrn {

/// What the "from" member of the host's messages holds.
constexpr const char* hostMessageSender = "quarn-host";

/// The message for `change`, one JSON object for every guid the program
/// holds:
///   {"from": "quarn-host", "to": [GUIDS], "event": "microservice.unresponsive"
///    or "microservice.responsive", "program": NAME, "guid": the first of
///    GUIDS, "lapses": N, "reason": TEXT ("" when responsive)}
/// Empty when the program holds no guid: there is no plugin to tell.
std::string responsivenessMessage(const MSResponsivenessChange& change);

} // namespace qrn
