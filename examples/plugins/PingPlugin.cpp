// An example plugin, "example-ping": how a plugin does slow work without
// holding up the host. start() only records the address of its microservice
// and starts a thread of the plugin's own; that thread calls the
// microservice's GET /status and then sends a ping to "example-pong" a few
// times a second. onMessage() only hands each message to a MessageWorker,
// whose thread logs the pongs that come back. stop() ends both threads.
// When the host has an MQTT broker, each ping is also published on
// "quarn/example/ping", where example-pong listens too.
#include <quarn/MqttClient.h>
#include <quarn/PluginEntry.h>
#include <quarn/PluginLog.h>
#include <quarn/PluginManager.h>
#include <quarn/PluginWorker.h>

#include <Poco/Exception.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>

#include <chrono>
#include <condition_variable>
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
const char* const kPingTopic = "quarn/example/ping";
const auto kPingPeriod = std::chrono::milliseconds(250);
// Pongs waiting for the worker beyond this push out the oldest, so a worker
// that falls behind cannot make the plugin grow without bound.
const std::size_t kInboxLimit = 100;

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
    // unregisterPlugin() releases an object without stop().
    ~PingPlugin() override { stopThreads(); }

    void setMessageCallback(std::function<void(std::string)> send) override { send_ = std::move(send); }

    // Runs on the host's report thread with the plugin table lock held:
    // nothing slow here.
    void start(std::shared_ptr<qrn::WebApiBasic>, std::shared_ptr<qrn::MqttClient> mqtt, std::string ip,
               unsigned short port) override
    {
        QRN_LOG_INFORMATION(kGuid, ": starting, microservice at ", ip, ':', port);
        mqtt_ = std::move(mqtt);
        pinger_ = std::thread(&PingPlugin::run, this, ip, port);
    }

    void stop() override
    {
        stopThreads();
        QRN_LOG_INFORMATION(kGuid, ": stopped");
    }

    // Runs on the host's dispatcher thread with the plugin table lock held.
    void onMessage(std::string message) override { inbox_.post(std::move(message)); }

private:
    void stopThreads()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_one();
        if (pinger_.joinable())
            pinger_.join();
        inbox_.stop();
    }

    // The pinger thread: the status once, then a ping every period.
    void run(std::string ip, unsigned short port)
    {
        try
        {
            const std::string status = fetchStatus(ip, port);
            QRN_LOG_INFORMATION(kGuid, ": microservice status ", status);
        }
        catch (const Poco::Exception& e)
        {
            QRN_LOG_ERROR(kGuid, ": cannot read the microservice status: ", e.displayText());
        }
        catch (const std::exception& e)
        {
            QRN_LOG_ERROR(kGuid, ": cannot read the microservice status: ", e.what());
        }

        int count = 0;
        // The first ping after one period: gives the peer a moment to start.
        auto nextPing = std::chrono::steady_clock::now() + kPingPeriod;
        std::unique_lock<std::mutex> lock(mutex_);
        while (!wake_.wait_until(lock, nextPing, [this] { return stopping_; }))
        {
            nextPing += kPingPeriod;
            lock.unlock();
            const std::string ping = pingText(++count);
            send_(ping);
            publish(ping);
            lock.lock();
        }
    }

    // The same ping over MQTT, while the host's client is connected. A
    // broker that went away costs a ping or two and one line, not the plugin.
    void publish(const std::string& ping)
    {
        if (!mqtt_ || !mqtt_->connected())
            return;
        try
        {
            mqtt_->publish(kPingTopic, ping);
        }
        catch (const Poco::Exception& e)
        {
            QRN_LOG_WARNING(kGuid, ": ping not published: ", e.displayText());
        }
    }

    static std::string pingText(int count)
    {
        Poco::JSON::Object ping(Poco::JSON_PRESERVE_KEY_ORDER);
        Poco::JSON::Array::Ptr to = new Poco::JSON::Array;
        to->add(std::string(kPeer));
        ping.set("to", to);
        ping.set("kind", "ping");
        ping.set("count", count);
        std::ostringstream text;
        ping.stringify(text);
        return text.str();
    }

    // On the worker's thread, one message at a time.
    void handle(const std::string& message)
    {
        try
        {
            Poco::JSON::Object::Ptr object = Poco::JSON::Parser().parse(message).extract<Poco::JSON::Object::Ptr>();
            if (object->optValue<std::string>("kind", "") == "pong")
                QRN_LOG_INFORMATION(kGuid, ": pong ", object->getValue<int>("count"), " received");
        }
        catch (const Poco::Exception& e)
        {
            QRN_LOG_ERROR(kGuid, ": unreadable message ", message, ": ", e.displayText());
        }
        catch (const std::exception& e)
        {
            QRN_LOG_ERROR(kGuid, ": unreadable message ", message, ": ", e.what());
        }
    }

    std::function<void(std::string)> send_;
    std::shared_ptr<qrn::MqttClient> mqtt_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread pinger_;
    qrn::MessageWorker inbox_{[this](std::string message) { handle(message); }, kInboxLimit, kGuid};
};

} // namespace

QRN_DEFINE_PLUGIN(PingPlugin, kGuid, "example ping", 1);
