// The host's MQTT client, handed to the plugins as it is.
#pragma once

#include "QuarnCommonExport.h"

namespace qrn {

/// The host's MQTT client. The plugin host only passes it on to the plugins;
/// this build has no broker connection of its own, so the class carries no
/// operations yet.
class QRN_COMMON_API MqttClient
{
public:
    MqttClient();
    virtual ~MqttClient();
};

} // namespace qrn
