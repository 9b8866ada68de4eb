// An example plugin, "example-pong": how a plugin answers messages without
// holding up the host. onMessage() runs on the host's dispatcher thread with
// the plugin table lock held, so it only hands the message to a
// MessageWorker; the worker's thread logs each ping and answers it with a
// pong of the same count. The first thing that thread does is call the
// microservice's GET /status, and stop() ends it. It also subscribes to the
// pings example-ping publishes over MQTT, and logs each one it sees.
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

#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <utility>

namespace {

const char* const kGuid = "example-pong";
const char* const kPeer = "example-ping";
// Pings waiting for the worker beyond this push out the oldest, so a worker
// that falls behind cannot make the plugin grow without bound.
const std::size_t kInboxLimit = 100;
// Not JSON, so it can never be a message of the host's: the worker's cue to
// read the microservice's status, posted by start() ahead of every ping.
const char* const kReadStatus = "read status";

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

class PongPlugin : public qrn::PluginBase
{
public:
    // unregisterPlugin() releases an object without stop().
    ~PongPlugin() override { inbox_.stop(); }

    void setMessageCallback(std::function<void(std::string)> send) override { send_ = std::move(send); }

    // Runs on the host's report thread with the plugin table lock held:
    // nothing slow here.
    void start(std::shared_ptr<qrn::WebApiBasic>, std::shared_ptr<qrn::MqttClient> mqtt, std::string ip,
               unsigned short port) override
    {
        QRN_LOG_INFORMATION(kGuid, ": starting, microservice at ", ip, ':', port);
        // Kept until stop() or the object's end: then no ping reaches it.
        // The handler runs on the MQTT client's thread: only a log line.
        if (mqtt)
            pings_ = mqtt->subscribe("quarn/example/ping", [](const std::string& topic, const std::string& payload) {
                QRN_LOG_INFORMATION(kGuid, ": MQTT ", topic, ": ", payload);
            });
        // Written before the post, which hands them to the worker's thread.
        ip_ = std::move(ip);
        port_ = port;
        inbox_.post(kReadStatus);
    }

    void stop() override
    {
        pings_.cancel();
        inbox_.stop();
        QRN_LOG_INFORMATION(kGuid, ": stopped");
    }

    // Runs on the host's dispatcher thread with the plugin table lock held.
    void onMessage(std::string message) override { inbox_.post(std::move(message)); }

private:
    // On the worker's thread, one message at a time.
    void handle(const std::string& message)
    {
        if (message == kReadStatus)
        {
            logStatus();
            return;
        }
        try
        {
            Poco::JSON::Object::Ptr object = Poco::JSON::Parser().parse(message).extract<Poco::JSON::Object::Ptr>();
            if (object->optValue<std::string>("kind", "") != "ping")
                return;
            const int count = object->getValue<int>("count");
            QRN_LOG_INFORMATION(kGuid, ": ping ", count, " received, answering");

            Poco::JSON::Object pong(Poco::JSON_PRESERVE_KEY_ORDER);
            Poco::JSON::Array::Ptr to = new Poco::JSON::Array;
            to->add(std::string(kPeer));
            pong.set("to", to);
            pong.set("kind", "pong");
            pong.set("count", count);
            std::ostringstream text;
            pong.stringify(text);
            send_(text.str());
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

    void logStatus()
    {
        try
        {
            const std::string status = fetchStatus(ip_, port_);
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
    }

    std::function<void(std::string)> send_;
    std::string ip_;
    unsigned short port_ = 0;
    qrn::MessageWorker inbox_{[this](std::string message) { handle(message); }, kInboxLimit, kGuid};
    // Last: it ends first, before anything its handler could use.
    qrn::MqttSubscription pings_;
};

} // namespace

QRN_DEFINE_PLUGIN(PongPlugin, kGuid, "example pong", 1);
