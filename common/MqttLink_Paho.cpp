// The link on Eclipse Paho's asynchronous C client.
#include "MqttLink.h"

#include "Logging.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>

#include <MQTTAsync.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace qrn {

namespace {

// Falls back to the bare number when Paho has no text for the code.
std::string pahoError(int code)
{
    const char* text = MQTTAsync_strerror(code);
    return text ? std::string(text) : "error " + std::to_string(code);
}

std::string failureText(const MQTTAsync_failureData* response)
{
    // The broker's or library's own message wins, then the text for the code. Paho may pass no
    // response at all, so the pointer is tested both times.
    if (response && response->message)
        return response->message;
    return response ? pahoError(response->code) : std::string("no reason given");
}

// Ties one Paho handle to one thread that makes connections. Paho's callbacks, which run on its
// own threads, record the outcome under the mutex, tell the events object with the mutex released,
// and wake the loop.
class PahoLink final : public MqttLink
{
public:
    PahoLink(const MqttSettings& settings, const std::string& address, MqttLinkEvents& events)
        : settings_(settings), events_(events)
    {
        // Without persistence, messages in flight live in memory only and do not survive the
        // process.
        const int rc = MQTTAsync_create(&handle_, address.c_str(), settings_.clientId.c_str(),
                                        MQTTCLIENT_PERSISTENCE_NONE, nullptr);
        if (rc != MQTTASYNC_SUCCESS)
            throw Poco::InvalidArgumentException("MQTT client for " + settings_.url + " cannot be made",
                                                 pahoError(rc));
        // Paho accepts callbacks only while the handle is disconnected, so they are set before any
        // attempt can start.
        const int cb = MQTTAsync_setCallbacks(handle_, this, &PahoLink::onLost, &PahoLink::onMessage, nullptr);
        if (cb != MQTTASYNC_SUCCESS)
        {
            // A constructor that throws gets no destructor call, so the handle must be released
            // here.
            MQTTAsync_destroy(&handle_);
            throw Poco::IllegalStateException("MQTT client callbacks refused", pahoError(cb));
        }
    }

    // The loop is joined first so that no new attempt can begin while the connection is being
    // closed.
    ~PahoLink() override
    {
        {
            // Set under the lock so that the loop cannot miss it between testing the flag and
            // going to sleep.
            std::lock_guard<std::mutex> lock(mutex_);
            ending_ = true;
        }
        changed_.notify_all();
        // Not joinable if start() was never called.
        if (loop_.joinable())
            loop_.join();
        if (MQTTAsync_isConnected(handle_))
        {
            MQTTAsync_disconnectOptions options = MQTTAsync_disconnectOptions_initializer;
            options.timeout = 1000;
            MQTTAsync_disconnect(handle_, &options);
            // The disconnect is asynchronous, so its end is polled for at most 100 times 10 ms,
            // about one second, matching the timeout above.
            for (int i = 0; i < 100 && MQTTAsync_isConnected(handle_); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // No callback of this handle runs after this.
        MQTTAsync_destroy(&handle_);
    }

    // To be called at most once: assigning over a thread that is still joinable terminates the
    // program.
    void start() override { loop_ = std::thread(&PahoLink::connectLoop, this); }

    void publish(const std::string& topic, const std::string& payload, int qos, bool retain) override
    {
        MQTTAsync_message message = MQTTAsync_message_initializer;
        message.payload = const_cast<char*>(payload.data());
        message.payloadlen = static_cast<int>(payload.size());
        message.qos = qos;
        message.retained = retain ? 1 : 0;
        MQTTAsync_responseOptions options = MQTTAsync_responseOptions_initializer;
        // Success means only that Paho took the message. The options carry no callbacks, so a
        // later delivery failure is not reported to the caller.
        const int rc = MQTTAsync_sendMessage(handle_, topic.c_str(), &message, &options);
        if (rc != MQTTASYNC_SUCCESS)
            throw Poco::IOException("MQTT publish to " + topic + " failed", pahoError(rc));
    }

    void subscribe(const std::string& filter, int qos) override
    {
        MQTTAsync_responseOptions options = MQTTAsync_responseOptions_initializer;
        // Passed to Paho as the context and freed by whichever callback runs, or below if the
        // request is not accepted and no callback will follow.
        auto* pending = new Pending{this, filter};
        options.context = pending;
        options.onSuccess = [](void* context, MQTTAsync_successData*) { delete static_cast<Pending*>(context); };
        options.onFailure = [](void* context, MQTTAsync_failureData* response) {
            std::unique_ptr<Pending> p(static_cast<Pending*>(context));
            p->link->events_.linkSubscribeRefused(p->filter, failureText(response));
        };
        const int rc = MQTTAsync_subscribe(handle_, filter.c_str(), qos, &options);
        if (rc != MQTTASYNC_SUCCESS)
        {
            delete pending;
            // Lost meanwhile: the next connection subscribes again.
            Poco::Logger::get(logName())
                .debug("MQTT subscription to " + filter + " not sent: " + pahoError(rc));
        }
    }

    void unsubscribe(const std::string& filter) override
    {
        MQTTAsync_responseOptions options = MQTTAsync_responseOptions_initializer;
        const int rc = MQTTAsync_unsubscribe(handle_, filter.c_str(), &options);
        if (rc != MQTTASYNC_SUCCESS)
            Poco::Logger::get(logName())
                .debug("MQTT unsubscription from " + filter + " not sent: " + pahoError(rc));
    }

private:
    struct Pending
    {
        PahoLink* link;
        std::string filter;
    };

    // Starts an attempt whenever there is none and no connection is up,
    // after the back-off of the last failure. Paho is never asked to
    // reconnect by itself: one loop serves the first connection and every
    // later one. Paho is never called with the lock held: it may hold its
    // own lock while it calls back, and the callbacks take this one.
    void connectLoop()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!ending_)
        {
            if (up_ || attempting_)
            {
                // Needs no predicate: after any wake-up, spurious or not, the loop tests all the
                // flags again.
                changed_.wait(lock);
                continue;
            }
            // Only ending_ cuts the back-off short; other notifications leave the wait running.
            // With a back-off of zero the attempt starts at once.
            if (backoff_.count() > 0 && changed_.wait_for(lock, backoff_, [&] { return ending_; }))
                break;
            MQTTAsync_connectOptions options = MQTTAsync_connectOptions_initializer;
            options.keepAliveInterval = static_cast<int>(settings_.keepAlive.count());
            // The broker keeps no subscriptions across connections, which is why onConnected sends
            // them all again.
            options.cleansession = 1;
            options.connectTimeout = 10;
            options.automaticReconnect = 0;
            options.onSuccess = &PahoLink::onConnected;
            options.onFailure = &PahoLink::onConnectFailed;
            options.context = this;
            if (!settings_.user.empty())
                options.username = settings_.user.c_str();
            if (!settings_.password.empty())
                options.password = settings_.password.c_str();
            // Set before the call because a callback may run before MQTTAsync_connect returns. Set
            // afterwards, it could overwrite the callback's false and leave the loop waiting for
            // an attempt already over.
            attempting_ = true;
            lock.unlock();
            const int rc = MQTTAsync_connect(handle_, &options);
            lock.lock();
            // A refused call brings no callback, so the loop records the failure itself and waits
            // out the back-off on its next turn.
            if (rc != MQTTASYNC_SUCCESS)
            {
                // Also while Paho still winds up a lost connection.
                attempting_ = false;
                backoff_ = nextBackoff();
                Poco::Logger::get(logName())
                    .debug("MQTT connection to " + settings_.url + " not started: " + pahoError(rc));
            }
        }
    }

    std::chrono::milliseconds nextBackoff() const
    {
        // Doubles up to the cap: with a minimum of 1 s and a maximum of 5 s, successive failures
        // give 1, 2, 4, 5, 5 s. Reads backoff_, so the caller must hold the mutex.
        return backoff_.count() == 0 ? settings_.minRetry : std::min(backoff_ * 2, settings_.maxRetry);
    }

    static void onConnected(void* context, MQTTAsync_successData*)
    {
        auto* self = static_cast<PahoLink*>(context);
        {
            std::lock_guard<std::mutex> lock(self->mutex_);
            self->up_ = true;
            self->attempting_ = false;
            self->backoff_ = std::chrono::milliseconds(0);
        }
        // linkUp() supplies the filters to subscribe to, on the first connection and on each later
        // one.
        for (const auto& [filter, qos] : self->events_.linkUp())
            self->subscribe(filter, qos);
        self->changed_.notify_all();
    }

    static void onConnectFailed(void* context, MQTTAsync_failureData* response)
    {
        auto* self = static_cast<PahoLink*>(context);
        std::chrono::milliseconds retry;
        {
            std::lock_guard<std::mutex> lock(self->mutex_);
            self->attempting_ = false;
            self->backoff_ = self->nextBackoff();
            // Copied under the lock so that the event can report the delay after the lock is
            // released.
            retry = self->backoff_;
        }
        self->events_.linkRefused(failureText(response), retry);
        self->changed_.notify_all();
    }

    static void onLost(void* context, char* cause)
    {
        auto* self = static_cast<PahoLink*>(context);
        {
            std::lock_guard<std::mutex> lock(self->mutex_);
            self->up_ = false;
            // The first attempt after a loss is made without delay; only failed attempts build up
            // a back-off.
            self->backoff_ = std::chrono::milliseconds(0);
        }
        self->events_.linkLost(cause && *cause ? std::string(cause) : std::string("the broker went away"));
        self->changed_.notify_all();
    }

    static int onMessage(void* context, char* topicName, int topicLen, MQTTAsync_message* message)
    {
        auto* self = static_cast<PahoLink*>(context);
        // Paho gives a length of zero when the topic is an ordinary null-terminated string, and
        // the real length when it contains null bytes.
        const std::string topic = topicLen > 0 ? std::string(topicName, static_cast<std::size_t>(topicLen))
                                               : std::string(topicName);
        const std::string payload(static_cast<const char*>(message->payload),
                                  static_cast<std::size_t>(std::max(0, message->payloadlen)));
        // Topic and payload have been copied by now, so Paho's buffers can be released before the
        // event handler runs.
        MQTTAsync_freeMessage(&message);
        MQTTAsync_free(topicName);
        self->events_.linkMessage(topic, payload);
        // Tells Paho the message was handled. Zero would make it deliver the message again, though
        // its buffers are already freed.
        return 1;
    }

    const MqttSettings settings_;
    // Not owned; must outlive the link, since callbacks use it until the handle is destroyed.
    MqttLinkEvents& events_;
    MQTTAsync handle_ = nullptr;
    // Guards up_, attempting_, ending_ and backoff_.
    std::mutex mutex_;
    std::condition_variable changed_;
    bool up_ = false;
    bool attempting_ = false;
    bool ending_ = false;
    std::chrono::milliseconds backoff_{0};
    std::thread loop_;
};

} // namespace

std::unique_ptr<MqttLink> makeMqttLink(const MqttSettings& settings, const std::string& address,
                                       MqttLinkEvents& events)
{
    // The link stays idle until start(). It connects to the address given here; settings.url
    // serves only for messages.
    return std::make_unique<PahoLink>(settings, address, events);
}

} // namespace qrn
