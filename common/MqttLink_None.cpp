// The link of a build that has no MQTT library.
#include "MqttLink.h"

#include <Poco/Exception.h>

namespace qrn {

std::unique_ptr<MqttLink> makeMqttLink(const MqttSettings& settings, const std::string&, MqttLinkEvents&)
{
    throw Poco::NotImplementedException("MQTT broker " + settings.url +
                                        " cannot be used: this build of the host has no MQTT library");
}

} // namespace qrn
