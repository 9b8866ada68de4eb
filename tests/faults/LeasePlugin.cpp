// A plugin that keeps every message it gets: each one a line appended to the
// file named by the environment variable QUARN_LEASE_MESSAGES, which the host
// passes on from the test. Its guid is the one the lease tests' programs
// report.
#include <quarn/PluginEntry.h>
#include <quarn/PluginManager.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace {

class LeasePlugin : public qrn::PluginBase
{
public:
    void setMessageCallback(std::function<void(std::string)>) override {}
    void start(std::shared_ptr<qrn::WebApiBasic>, std::shared_ptr<qrn::MqttClient>, std::string,
               unsigned short) override
    {
    }
    void stop() override {}
    void onMessage(std::string text) override
    {
        const char* file = std::getenv("QUARN_LEASE_MESSAGES");
        if (file && *file)
            std::ofstream(file, std::ios::binary | std::ios::app) << text << "\n";
    }
};

} // namespace

QRN_DEFINE_PLUGIN(LeasePlugin, "fault-lease", "lease", 1);
