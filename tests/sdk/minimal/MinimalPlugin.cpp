// A minimal Quarn plugin. It pairs with the microservice whose guid is
// "minimal-example": when that one reports, the host starts the plugin with
// the reported address. The plugin then sends itself one message and logs
// every message it receives.
#include "Logging.h"
#include "PluginManager.h"

#include <Poco/Logger.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace {

const char* const kGuid = "minimal-example";

Poco::Logger& logger()
{
    return Poco::Logger::get(qrn::logName());
}

class MinimalPlugin : public qrn::PluginBase
{
public:
    void setMessageCallback(std::function<void(std::string)> send) override { send_ = std::move(send); }

    // Called with the host's plugin table lock held: keep it short, and
    // start a thread of your own for anything slow.
    void start(std::shared_ptr<qrn::WebApiBasic>, std::shared_ptr<qrn::MqttClient>, std::string ip,
               unsigned short port) override
    {
        poco_information_f2(logger(), "minimal plugin started, microservice at %s:%d", ip, static_cast<int>(port));
        send_(std::string("{\"to\":[\"") + kGuid + "\"],\"hello\":\"from start\"}");
    }

    void stop() override { poco_information(logger(), "minimal plugin stopped"); }

    // Called on the host's dispatcher thread, also with the lock held.
    void onMessage(std::string message) override
    {
        poco_information_f1(logger(), "minimal plugin received %s", message);
    }

private:
    std::function<void(std::string)> send_;
};

} // namespace

QRN_PLUGIN_ENTRY void PluginLoad()
{
    qrn::registerPlugin([] { return std::make_shared<MinimalPlugin>(); }, kGuid);
}

QRN_PLUGIN_ENTRY void PluginUnLoad()
{
}

QRN_PLUGIN_ENTRY std::int32_t PluginType()
{
    return 0;
}

QRN_PLUGIN_ENTRY const char* PluginName()
{
    return "minimal";
}

QRN_PLUGIN_ENTRY const char* PluginGuid()
{
    return kGuid;
}
