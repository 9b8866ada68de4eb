// A minimal Quarn plugin. It pairs with the microservice whose guid is
// "minimal-example": when that one reports, the host starts the plugin with
// the reported address. The plugin then sends itself one message, and logs
// every message it receives on a thread of its own.
#include <quarn/PluginEntry.h>
#include <quarn/PluginLog.h>
#include <quarn/PluginManager.h>
#include <quarn/PluginWorker.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace {

const char* const kGuid = "minimal-example";

class MinimalPlugin : public qrn::PluginBase
{
public:
    // unregisterPlugin() releases an object without calling stop().
    ~MinimalPlugin() override { worker_.stop(); }

    void setMessageCallback(std::function<void(std::string)> send) override { send_ = std::move(send); }

    // Called with the host's plugin table lock held: keep it short.
    void start(std::shared_ptr<qrn::WebApiBasic>, std::shared_ptr<qrn::MqttClient>, std::string ip,
               unsigned short port) override
    {
        QRN_LOG_INFORMATION("minimal plugin started, microservice at ", ip, ':', port);
        send_(std::string("{\"to\":[\"") + kGuid + "\"],\"hello\":\"from start\"}");
    }

    void stop() override
    {
        worker_.stop();
        QRN_LOG_INFORMATION("minimal plugin stopped, ", worker_.handled(), " message(s) handled, ",
                            worker_.dropped(), " dropped");
    }

    // Called on the host's dispatcher thread, also with the lock held: it
    // only hands the message to the worker.
    void onMessage(std::string message) override { worker_.post(std::move(message)); }

private:
    // On the worker's thread: the place for anything slow.
    void handle(const std::string& message) { QRN_LOG_INFORMATION("minimal plugin received ", message); }

    std::function<void(std::string)> send_;
    // Declared last, so it is destroyed first: its thread never sees a
    // member that is already gone.
    qrn::MessageWorker worker_{[this](std::string message) { handle(message); }, 100, kGuid};
};

} // namespace

QRN_DEFINE_PLUGIN(MinimalPlugin, kGuid, "minimal", 0);
