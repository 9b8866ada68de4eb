#include "MqttClient.h"

namespace qrn {

MqttClient::MqttClient() = default;
MqttClient::~MqttClient() = default;

} // namespace qrn
