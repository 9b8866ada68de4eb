// A plugin written before the SDK's headers moved into include/quarn: it
// names them bare, as "PluginManager.h", and writes its entry points and its
// log lines by hand. The installed package must still build it unchanged.
// It pairs with the microservice "bare-example" and sends itself one message.
#include "Logging.h"
#include "PluginManager.h"

#include <Poco/Logger.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace {

const char* const kGuid = "bare-example";

class BarePlugin : public qrn::PluginBase
{
public:
    void setMessageCallback(std::function<void(std::string)> send) override { send_ = std::move(send); }

    void start(std::shared_ptr<qrn::WebApiBasic>, std::shared_ptr<qrn::MqttClient>, std::string ip,
               unsigned short port) override
    {
        logger().information("bare plugin started, microservice at " + ip + ":" + std::to_string(port));
        send_(std::string("{\"to\":[\"") + kGuid + "\"],\"hello\":\"bare\"}");
    }

    void stop() override
    {
        logger().information("bare plugin stopped, " + std::to_string(received_.load()) + " message(s) received");
    }

    // Short: it runs with the host's plugin table lock held.
    void onMessage(std::string message) override
    {
        ++received_;
        logger().information("bare plugin received " + message);
    }

private:
    static Poco::Logger& logger() { return Poco::Logger::get(qrn::logName()); }

    std::function<void(std::string)> send_;
    std::atomic<unsigned> received_{0};
};

} // namespace

QRN_PLUGIN_ENTRY std::int32_t PluginType()
{
    return 0;
}
QRN_PLUGIN_ENTRY const char* PluginName()
{
    return "bare";
}
QRN_PLUGIN_ENTRY const char* PluginGuid()
{
    return kGuid;
}
QRN_PLUGIN_ENTRY void PluginLoad()
{
    qrn::registerPlugin([] { return std::make_shared<BarePlugin>(); }, kGuid);
}
QRN_PLUGIN_ENTRY void PluginUnLoad()
{
}
