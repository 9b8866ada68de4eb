// The counting plugin of the plugin host benchmark: counts every message it
// receives, and hands its message intake to the benchmark program, which
// sends through it as this plugin would.
#include "CounterState.h"

#include <quarn/PluginManager.h>

#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <memory>

namespace {

const char* const guid = "bench-counter";

class Counter : public qrn::PluginBase
{
public:
    void setMessageCallback(std::function<void(std::string)> send) override
    {
        auto& s = qrn::bench::counterState();
        // send is a plain std::function shared with the benchmark program, so it is replaced under
        // the mutex.
        std::lock_guard<std::mutex> lock(s.mutex);
        s.send = std::move(send);
    }

    void start(std::shared_ptr<qrn::WebApiBasic>, std::shared_ptr<qrn::MqttClient>, std::string,
               unsigned short) override
    {
        auto& s = qrn::bench::counterState();
        // Stored before starts goes up, so whoever sees the new count also reads a time at least
        // as recent.
        s.lastStartNs =
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
                .count();
        ++s.starts;
        s.notify();
    }

    void stop() override {}

    // Runs for every message: a text without a known prefix costs one atomic increment and three
    // prefix comparisons, with no lock or wake-up.
    void onMessage(std::string message) override
    {
        auto& s = qrn::bench::counterState();
        ++s.delivered;
        if (message.compare(0, qrn::bench::markerPrefix.size(), qrn::bench::markerPrefix) == 0)
        {
            ++s.markers;
            s.notify();
        }
        else if (message.compare(0, qrn::bench::pinPrefix.size(), qrn::bench::pinPrefix) == 0)
        {
            // For {"pin":3} atoi starts at the 3 and stops at the brace. pinned becomes 1 or -1,
            // so 0 still means that no pin message was handled.
            s.pinned = qrn::bench::pinCallingThread(std::atoi(message.c_str() + qrn::bench::pinPrefix.size())) ? 1 : -1;
            s.notify();
        }
        else if (message.compare(0, qrn::bench::holdPrefix.size(), qrn::bench::holdPrefix) == 0)
        {
            std::unique_lock<std::mutex> lock(s.mutex);
            s.held = true;
            s.changed.notify_all();
            // Blocks the delivering thread, with the mutex given up while it waits, until release
            // is set. Clearing release afterwards makes the next hold block again.
            s.changed.wait(lock, [&] { return s.release; });
            s.release = false;
            s.held = false;
        }
    }
};

} // namespace

QRN_PLUGIN_ENTRY void PluginLoad()
{
    qrn::registerPlugin([] { return std::make_shared<Counter>(); }, guid);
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
    return "bench counter";
}

QRN_PLUGIN_ENTRY const char* PluginGuid()
{
    return guid;
}
