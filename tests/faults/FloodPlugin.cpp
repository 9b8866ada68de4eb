// A plugin that floods the host's message intake from threads of its own and
// counts what the dispatcher hands back, without keeping any of it: the
// memory the test measures is then the host's, not the plugin's.
#include "FloodControl.h"

#include <quarn/PluginManager.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace flood = qrn::flood;

class FloodPlugin : public qrn::PluginBase
{
public:
    ~FloodPlugin() override { endSenders(); }

    void setMessageCallback(std::function<void(std::string)> send) override
    {
        checkAlive();
        // Must be set before start: the sender threads read send_ without a lock, and calling an
        // empty std::function throws.
        send_ = send;
        flood::setSender(send);
    }

    void start(std::shared_ptr<qrn::WebApiBasic>, std::shared_ptr<qrn::MqttClient>, std::string,
               unsigned short) override
    {
        checkAlive();
        ++flood::counters().starts;
        int threads = 0;
        int each = 0;
        flood::settings(threads, each);
        for (int t = 0; t < threads; ++t)
            senders_.emplace_back([this, t, each] { sendAll(t, each); });
    }

    void stop() override
    {
        checkAlive();
        // Set after checkAlive, so a first stop is not counted in afterStop but a second one is,
        // and before the join, so a call arriving while the senders end is counted too.
        stopped_ = true;
        ++flood::counters().stops;
        endSenders();
    }

    void onMessage(std::string message) override
    {
        checkAlive();
        // Counted before the wait below, so a message parked at the hold is already in delivered.
        ++flood::counters().delivered;
        if (message.find("\"marker\"") != std::string::npos)
            ++flood::counters().markers;
        if (message.find("\"hold\"") != std::string::npos)
            flood::waitAtHold();
    }

private:
    void checkAlive()
    {
        if (stopped_)
            ++flood::counters().afterStop;
    }

    void sendAll(int thread, int each)
    {
        // Thread 2 sends {"to":["fault-flood"],"t":2,"n":5} as its sixth message.
        const std::string prefix = "{\"to\":[\"" + flood::guid + "\"],\"t\":" + std::to_string(thread) + ",\"n\":";
        int n = 0;
        for (; n < each && !quit_; ++n)
        {
            send_(prefix + std::to_string(n) + "}");
            ++flood::counters().sent;
        }
        // A sender cut short by quit_, say at n = 40 of 100, is not counted; with each = 0 it
        // counts at once.
        if (n == each)
            ++flood::counters().sendersDone;
    }

    // Runs from both stop and the destructor; the second run finds senders_ empty. The destructor
    // needs it because destroying a joinable std::thread terminates the process.
    void endSenders()
    {
        // Raised before joining, or each join would last until that thread had sent all its
        // messages. Nothing lowers it again, so threads started on this object afterwards send
        // nothing.
        quit_ = true;
        for (auto& t : senders_)
            if (t.joinable())
                t.join();
        senders_.clear();
    }

    std::function<void(std::string)> send_;
    std::vector<std::thread> senders_;
    std::atomic<bool> quit_{false};
    bool stopped_ = false;
};

} // namespace

QRN_PLUGIN_ENTRY void PluginLoad()
{
    qrn::registerPlugin([]() -> std::shared_ptr<qrn::PluginBase> { return std::make_shared<FloodPlugin>(); },
                        flood::guid.c_str());
}

QRN_PLUGIN_ENTRY void PluginUnLoad()
{
}

QRN_PLUGIN_ENTRY std::int32_t PluginType()
{
    return 9;
}

QRN_PLUGIN_ENTRY const char* PluginName()
{
    return "fault flood";
}

QRN_PLUGIN_ENTRY const char* PluginGuid()
{
    return flood::guid.c_str();
}
