// A plugin that blocks for good in one of the host's calls, as a plugin
// stuck in a network call would: in start(), or in onMessage() (it sends
// itself a message from start to get there). Where it blocks is read from
// the environment variable QUARN_BLOCK_IN ("start" or "onMessage"), which the
// host passes on from the test.
#include <quarn/Logging.h>
#include <quarn/PluginManager.h>

#include <Poco/Logger.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

const char* const guid = "fault-block";

void blockIf(const char* where)
{
    const char* mode = std::getenv("QUARN_BLOCK_IN");
    if (!mode || std::string(mode) != where)
        return;
    Poco::Logger::get(qrn::logName()).information(std::string("fault-block blocks in ") + where);
    for (;;)
        std::this_thread::sleep_for(std::chrono::seconds(1));
}

class BlockingPlugin : public qrn::PluginBase
{
public:
    void setMessageCallback(std::function<void(std::string)> send) override { send_ = std::move(send); }
    void start(std::shared_ptr<qrn::WebApiBasic>, std::shared_ptr<qrn::MqttClient>, std::string,
               unsigned short) override
    {
        blockIf("start");
        send_(std::string("{\"to\":[\"") + guid + "\"]}");
    }
    void stop() override {}
    void onMessage(std::string) override { blockIf("onMessage"); }

private:
    std::function<void(std::string)> send_;
};

} // namespace

QRN_PLUGIN_ENTRY void PluginLoad()
{
    qrn::registerPlugin([] { return std::make_shared<BlockingPlugin>(); }, guid);
}
QRN_PLUGIN_ENTRY void PluginUnLoad()
{
}
QRN_PLUGIN_ENTRY std::int32_t PluginType()
{
    return 1;
}
QRN_PLUGIN_ENTRY const char* PluginName()
{
    return "blocking";
}
QRN_PLUGIN_ENTRY const char* PluginGuid()
{
    return guid;
}
