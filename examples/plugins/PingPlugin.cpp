// An example plugin, "example-ping": how a plugin does slow work without
// holding up the host. start() only records the address of its microservice
// and starts a thread of the plugin's own; that thread calls the
// microservice's GET /status and then sends a ping to "example-pong" a few
// times a second, logging each pong that comes back. onMessage() only hands
// the message to the thread. stop() wakes the thread and joins it.
#include "Logging.h"
#include "PluginManager.h"

#include <Poco/Exception.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Logger.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

namespace {

const char* const kGuid = "example-ping";
const char* const kPeer = "example-pong";
const auto kPingPeriod = std::chrono::milliseconds(250);
// Messages waiting for the thread beyond this are dropped, so a thread that
// falls behind cannot make the plugin grow without bound.
const std::size_t kInboxLimit = 100;

Poco::Logger& logger()
{
    return Poco::Logger::get(qrn::logName());
}

// GET http://ip:port/status, with short timeouts so stop() stays quick.
std::string fetchStatus(const std::string& ip, unsigned short port)
{
    Poco::Net::HTTPClientSession session(ip, port);
    session.setTimeout(Poco::Timespan(1, 0));
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, "/status", Poco::Net::HTTPMessage::HTTP_1_1);
    session.sendRequest(request);
    Poco::Net::HTTPResponse response;
    std::istream& in = session.receiveResponse(response);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class PingPlugin : public qrn::PluginBase
{
public:
    ~PingPlugin() override { stopWorker(); }

    void setMessageCallback(std::function<void(std::string)> send) override { send_ = std::move(send); }

    // Runs on the host's report thread with the plugin table lock held:
    // nothing slow here.
    void start(std::shared_ptr<qrn::WebApiBasic>, std::shared_ptr<qrn::MqttClient>, std::string ip,
               unsigned short port) override
    {
        poco_information_f3(logger(), "%s: starting, microservice at %s:%d", std::string(kGuid), ip,
                            static_cast<int>(port));
        worker_ = std::thread(&PingPlugin::run, this, ip, port);
    }

    void stop() override
    {
        stopWorker();
        poco_information_f1(logger(), "%s: stopped", std::string(kGuid));
    }

    // Runs on the host's dispatcher thread with the plugin table lock held.
    void onMessage(std::string message) override
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (inbox_.size() >= kInboxLimit)
                return;
            inbox_.push_back(std::move(message));
        }
        wake_.notify_one();
    }

private:
    void stopWorker()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_one();
        if (worker_.joinable())
            worker_.join();
    }

    void run(std::string ip, unsigned short port)
    {
        try
        {
            const std::string status = fetchStatus(ip, port);
            poco_information_f2(logger(), "%s: microservice status %s", std::string(kGuid), status);
        }
        catch (const Poco::Exception& e)
        {
            poco_error_f2(logger(), "%s: cannot read the microservice status: %s", std::string(kGuid),
                          e.displayText());
        }
        catch (const std::exception& e)
        {
            poco_error_f2(logger(), "%s: cannot read the microservice status: %s", std::string(kGuid),
                          std::string(e.what()));
        }

        int count = 0;
        // The first ping after one period: gives the peer a moment to start.
        auto nextPing = std::chrono::steady_clock::now() + kPingPeriod;
        std::unique_lock<std::mutex> lock(mutex_);
        while (!stopping_)
        {
            if (std::chrono::steady_clock::now() >= nextPing)
            {
                Poco::JSON::Object ping(Poco::JSON_PRESERVE_KEY_ORDER);
                Poco::JSON::Array::Ptr to = new Poco::JSON::Array;
                to->add(std::string(kPeer));
                ping.set("to", to);
                ping.set("kind", "ping");
                ping.set("count", ++count);
                std::ostringstream text;
                ping.stringify(text);
                nextPing += kPingPeriod;
                lock.unlock();
                send_(text.str());
                lock.lock();
                continue;
            }
            while (!inbox_.empty())
            {
                const std::string message = std::move(inbox_.front());
                inbox_.pop_front();
                lock.unlock();
                handle(message);
                lock.lock();
            }
            wake_.wait_until(lock, nextPing, [this] { return stopping_ || !inbox_.empty(); });
        }
    }

    void handle(const std::string& message)
    {
        try
        {
            Poco::JSON::Object::Ptr object = Poco::JSON::Parser().parse(message).extract<Poco::JSON::Object::Ptr>();
            if (object->optValue<std::string>("kind", "") == "pong")
            {
                poco_information_f2(logger(), "%s: pong %d received", std::string(kGuid),
                                    object->getValue<int>("count"));
            }
        }
        catch (const Poco::Exception& e)
        {
            poco_error_f3(logger(), "%s: unreadable message %s: %s", std::string(kGuid), message, e.displayText());
        }
        catch (const std::exception& e)
        {
            poco_error_f3(logger(), "%s: unreadable message %s: %s", std::string(kGuid), message,
                          std::string(e.what()));
        }
    }

    std::function<void(std::string)> send_;
    std::thread worker_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::string> inbox_;
    bool stopping_ = false;
};

} // namespace

QRN_PLUGIN_ENTRY void PluginLoad()
{
    qrn::registerPlugin([] { return std::make_shared<PingPlugin>(); }, kGuid);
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
    return "example ping";
}

QRN_PLUGIN_ENTRY const char* PluginGuid()
{
    return kGuid;
}
