// A plugin that journals every call the host makes into it and can be
// steered by the test: faults through the journal's switches, behaviour
// through the messages it receives. Built several times with different
// PROBE_GUID / PROBE_TAG values; PROBE_NO_UNLOAD leaves out "PluginUnLoad".
// "PluginAbiVersion" gives the host's version, PROBE_ABI_VERSION if defined
// (a plugin built for another), none with PROBE_NO_ABI_VERSION (a plugin
// written to the five entry points alone).
#include "ProbeJournal.h"

#include <quarn/PluginManager.h>

#include <Poco/Exception.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <thread>

#ifndef PROBE_GUID
#error "PROBE_GUID must name the probe's guid"
#endif
#ifndef PROBE_TAG
#define PROBE_TAG PROBE_GUID
#endif

namespace {

namespace probe = qrn::probe;

const std::string guid = PROBE_GUID;
const std::string tag = PROBE_TAG;
const std::string nameText = std::string("probe ") + PROBE_TAG;

void raise(const std::string& kind, const std::string& where)
{
    if (kind == "poco")
        throw Poco::IllegalStateException("probe fault in " + where);
    if (kind == "std")
        throw std::runtime_error("probe fault in " + where);
    if (kind == "int")
        throw 42;
}

std::string pointerText(const void* p)
{
    return std::to_string(reinterpret_cast<std::uintptr_t>(p));
}

// Every host call into an object: journalled, checked against a call after
// stop, and counted so that overlapping host calls show up.
class CallScope
{
public:
    CallScope(int object, const char* call) { probe::enterCall(guid, object, call); }
    ~CallScope() { probe::leaveCall(); }
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;
};

class Probe : public qrn::PluginBase
{
public:
    Probe() : id_(probe::nextObjectId()) {}

    ~Probe() override
    {
        endChatter();
        probe::setRunning(guid, id_, false);
        probe::record(guid, id_, "destroyed");
    }

    int id() const { return id_; }

    void setMessageCallback(std::function<void(std::string)> send) override
    {
        CallScope scope(id_, "setMessageCallback");
        checkAlive("setMessageCallback");
        probe::record(guid, id_, "setMessageCallback", send ? "set" : "empty");
        send_ = send;
        probe::setSender(guid, send);
        raise(probe::fault(guid, "setMessageCallback"), "setMessageCallback");
    }

    void start(std::shared_ptr<qrn::WebApiBasic> webApi, std::shared_ptr<qrn::MqttClient> mqtt, std::string ip,
               unsigned short port) override
    {
        CallScope scope(id_, "start");
        checkAlive("start");
        probe::record(guid, id_, "start",
                      ip + " " + std::to_string(port) + " " + pointerText(webApi.get()) + " " +
                          pointerText(mqtt.get()));
        raise(probe::fault(guid, "start"), "start");
        probe::setRunning(guid, id_, true);
        startChatter();
        // A start that fails after the plugin's own thread began sending.
        raise(probe::fault(guid, "start-late"), "start");
    }

    void stop() override
    {
        CallScope scope(id_, "stop");
        checkAlive("stop");
        probe::record(guid, id_, "stop");
        // A stop that fails leaves the object running as far as the host
        // knows: it may still be called.
        raise(probe::fault(guid, "stop"), "stop");
        stopped_ = true;
        endChatter();
        probe::setRunning(guid, id_, false);
    }

    void onMessage(std::string message) override
    {
        CallScope scope(id_, "onMessage");
        checkAlive("onMessage");
        probe::record(guid, id_, "onMessage", message);
        act(message);
        probe::record(guid, id_, "onMessage-done", message);
    }

private:
    void checkAlive(const char* call)
    {
        if (stopped_)
            probe::record(guid, id_, "VIOLATION", std::string(call) + " after stop");
    }

    // Commands carried by the message itself: {"cmd":"block","who":guid},
    // {"cmd":"send","who":guid,"text":...}, {"cmd":"throw","who":guid,
    // "kind":"poco"|"std"|"int"}, {"cmd":"reenter","who":guid,"call":NAME}. Texts that are not such objects (or not
    // JSON: the host passes on what it accepted) are only journalled.
    void act(const std::string& message)
    {
        Poco::JSON::Object::Ptr object;
        try
        {
            Poco::JSON::Parser parser;
            object = parser.parse(message).extract<Poco::JSON::Object::Ptr>();
        }
        catch (const Poco::Exception&)
        {
            return;
        }
        if (!object || !object->has("cmd") || object->optValue<std::string>("who", "") != guid)
            return;
        const std::string cmd = object->getValue<std::string>("cmd");
        if (cmd == "block")
            probe::gateEnter(guid, id_);
        else if (cmd == "send" && send_)
        {
            send_(object->getValue<std::string>("text"));
            probe::record(guid, id_, "sent", object->getValue<std::string>("text"));
        }
        else if (cmd == "throw")
            raise(object->getValue<std::string>("kind"), "onMessage");
        else if (cmd == "reenter")
            reenter(object->getValue<std::string>("call"));
    }

    // A host call that a plugin must not make from inside one of its calls.
    void reenter(const std::string& call)
    {
        if (call == "registerPlugin")
            qrn::registerPlugin([] { return std::shared_ptr<qrn::PluginBase>(); }, guid.c_str());
        else if (call == "unregisterPlugin")
            qrn::unregisterPlugin(guid.c_str());
        else if (call == "PluginLoadAll")
            qrn::PluginLoadAll();
        else if (call == "PluginUnLoadAll")
            qrn::PluginUnLoadAll();
        else if (call == "PluginInstallApi")
            qrn::PluginInstallApi(nullptr, nullptr);
        probe::record(guid, id_, "reentered", call);
    }

    void startChatter()
    {
        std::chrono::microseconds period{0};
        const std::vector<std::string> peers = probe::chatterPeers(guid, period);
        if (peers.empty() || !send_)
            return;
        std::string to;
        for (const std::string& p : peers)
            to += (to.empty() ? "\"" : ",\"") + p + "\"";
        const std::string prefix = "{\"to\":[" + to + "],\"from\":\"" + guid + "#" + std::to_string(id_) + "\",\"n\":";
        chatterOn_ = true;
        chatter_ = std::thread([this, prefix, period] {
            // Bounded: a probe that is never stopped still ends its thread.
            for (int n = 0; chatterOn_ && n < 200000; ++n)
            {
                send_(prefix + std::to_string(n) + "}");
                std::this_thread::sleep_for(period);
            }
        });
    }

    void endChatter()
    {
        chatterOn_ = false;
        if (chatter_.joinable())
            chatter_.join();
    }

    const int id_;
    bool stopped_ = false;
    std::function<void(std::string)> send_;
    std::atomic<bool> chatterOn_{false};
    std::thread chatter_;
};

// Lets the test see when the host releases a factory it was given.
struct FactoryToken
{
    ~FactoryToken() { probe::record(guid, 0, "factory-released", tag); }
};

} // namespace

#ifndef PROBE_NO_ABI_VERSION
#ifndef PROBE_ABI_VERSION
#define PROBE_ABI_VERSION QRN_PLUGIN_ABI_VERSION
#endif
QRN_PLUGIN_ENTRY std::uint32_t PluginAbiVersion()
{
    return PROBE_ABI_VERSION;
}
#endif

QRN_PLUGIN_ENTRY void PluginLoad()
{
    probe::record(guid, 0, "PluginLoad", tag);
    const std::string loadFault = probe::fault(guid, "load");
    if (loadFault == "skip")
        return;
    auto token = std::make_shared<FactoryToken>();
    qrn::registerPlugin(
        [token]() -> std::shared_ptr<qrn::PluginBase> {
            const std::string kind = probe::fault(guid, "factory");
            probe::enterCall(guid, 0, "factory");
            struct Leave
            {
                ~Leave() { probe::leaveCall(); }
            } leave;
            if (kind == "null")
            {
                probe::record(guid, 0, "factory", tag + " null");
                return nullptr;
            }
            raise(kind, "factory");
            auto object = std::make_shared<Probe>();
            probe::record(guid, object->id(), "factory", tag);
            return object;
        },
        guid.c_str());
    raise(loadFault, "PluginLoad");
}

#ifndef PROBE_NO_UNLOAD
QRN_PLUGIN_ENTRY void PluginUnLoad()
{
    probe::record(guid, 0, "PluginUnLoad", tag);
}
#endif

QRN_PLUGIN_ENTRY std::int32_t PluginType()
{
    return 7;
}

QRN_PLUGIN_ENTRY const char* PluginName()
{
    return probe::fault(guid, "name") == "null" ? nullptr : nameText.c_str();
}

QRN_PLUGIN_ENTRY const char* PluginGuid()
{
    return probe::fault(guid, "guid") == "null" ? nullptr : guid.c_str();
}
