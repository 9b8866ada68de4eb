// A plugin written with the SDK's helpers alone: QRN_DEFINE_PLUGIN for the
// entry points, a MessageWorker behind onMessage(). It journals what the
// host calls, what its worker handles and on which threads, and the worker's
// counters, so that a test sees the helpers at work inside a real host.
//
// Messages steer its handler: one containing "block" waits at the journal's
// gate, one containing "throw" throws after it was journalled.
#include "ProbeJournal.h"

#include <quarn/PluginEntry.h>
// The name an installed plugin includes; it brings in MessageWorker.h.
#include <quarn/PluginWorker.h>

#include <cstddef>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

namespace {

namespace probe = qrn::probe;

const char* const kGuid = "sdk-helper";
// Small, so that a test overflows it with a handful of messages, well below
// the host's own discard threshold.
constexpr std::size_t kBound = 4;

std::string threadText()
{
    std::ostringstream text;
    text << std::this_thread::get_id();
    return text.str();
}

class HelperPlugin : public qrn::PluginBase
{
public:
    HelperPlugin() : id_(probe::nextObjectId()) {}

    ~HelperPlugin() override
    {
        worker_.stop();
        probe::setRunning(kGuid, id_, false);
        probe::record(kGuid, id_, "destroyed");
    }

    void setMessageCallback(std::function<void(std::string)> send) override { probe::setSender(kGuid, send); }

    void start(std::shared_ptr<qrn::WebApiBasic>, std::shared_ptr<qrn::MqttClient>, std::string ip,
               unsigned short port) override
    {
        probe::record(kGuid, id_, "start", ip + " " + std::to_string(port));
        probe::setRunning(kGuid, id_, true);
    }

    void stop() override
    {
        worker_.stop();
        probe::setRunning(kGuid, id_, false);
        // After the join: the counters are final.
        probe::record(kGuid, id_, "stop", counters());
    }

    void onMessage(std::string message) override
    {
        probe::record(kGuid, id_, "onMessage", message);
        probe::record(kGuid, id_, "onMessage-thread", threadText());
        worker_.post(std::move(message));
        probe::record(kGuid, id_, "posted", counters());
    }

private:
    std::string counters() const
    {
        return "posted=" + std::to_string(worker_.posted()) + " handled=" + std::to_string(worker_.handled()) +
               " failed=" + std::to_string(worker_.failed()) + " dropped=" + std::to_string(worker_.dropped()) +
               " queued=" + std::to_string(worker_.queued());
    }

    void handle(const std::string& message)
    {
        // The thread first: a test that saw "handled" sees its thread too.
        probe::record(kGuid, id_, "handled-thread", threadText());
        probe::record(kGuid, id_, "handled", message);
        if (message.find("block") != std::string::npos)
            probe::gateEnter(kGuid, id_);
        if (message.find("throw") != std::string::npos)
            throw std::runtime_error("helper fault");
    }

    const int id_;
    qrn::MessageWorker worker_{[this](std::string message) { handle(message); }, kBound, kGuid};
};

} // namespace

QRN_DEFINE_PLUGIN(HelperPlugin, kGuid, "sdk helper", 3);
