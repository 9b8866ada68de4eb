/*
 * Keeps one connection to an MQTT broker through Paho's asynchronous client, hands incoming
 * messages to the handlers whose filters match, and publishes for callers. The client, its
 * subscription handles and Paho's callbacks meet in one Shared object, whose mutex guards the
 * connection state and the subscription tables. connect() creates the Paho handle and starts a
 * connector thread; that thread starts the attempts, while Paho's callbacks record how they ended
 * and wake it. Subscriptions are kept in the tables whether or not a connection is up, and
 * onConnected sends them to the broker after each connection. Calls that go out to the broker are
 * made without the mutex, because the callbacks take it too.
 */
#include "MqttClient.h"

#include "Guarded.h"
#include "Logging.h"
#include "MqttTopic.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>
#include <Poco/Process.h>
#include <Poco/URI.h>

#include <MQTTAsync.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace qrn {

namespace {

Poco::Logger& logger()
{
    static Poco::Logger& log = Poco::Logger::get(logName());
    return log;
}

// Paho gives no text for some codes; those show up as "error" and the number.
std::string pahoError(int code)
{
    const char* text = MQTTAsync_strerror(code);
    return text ? std::string(text) : "error " + std::to_string(code);
}

// The URL as Paho takes it: "tcp://HOST:PORT". Throws for anything else.
std::string brokerAddress(const std::string& url)
{
    Poco::URI uri;
    try
    {
        uri = Poco::URI(url);
    }
    catch (const Poco::Exception& e)
    {
        throw Poco::InvalidArgumentException("MQTT broker URL " + url + " is not a URL", e.displayText());
    }
    if (uri.getScheme() != "tcp" && uri.getScheme() != "mqtt")
        throw Poco::InvalidArgumentException("MQTT broker URL " + url + ": only tcp:// and mqtt:// are supported");
    if (uri.getHost().empty())
        throw Poco::InvalidArgumentException("MQTT broker URL " + url + " names no host");
    // This message does not repeat the URL, which holds the credentials here.
    if (!uri.getUserInfo().empty())
        throw Poco::InvalidArgumentException(
            "MQTT broker URL must not hold a user or password: give them in the settings");
    if ((!uri.getPath().empty() && uri.getPath() != "/") || !uri.getRawQuery().empty() || !uri.getFragment().empty())
        throw Poco::InvalidArgumentException("MQTT broker URL " + url + " has more than a host and a port");
    const unsigned short port = uri.getPort() ? uri.getPort() : 1883;
    const bool v6 = uri.getHost().find(':') != std::string::npos;
    return "tcp://" + (v6 ? "[" + uri.getHost() + "]" : uri.getHost()) + ":" + std::to_string(port);
}

// QoS 2 is refused like any other number outside 0 and 1, before anything is recorded or sent.
void checkQos(int qos)
{
    if (qos != 0 && qos != 1)
        throw Poco::InvalidArgumentException("MQTT QoS " + std::to_string(qos) + " is not offered: use 0 or 1");
}

} // namespace

// One subscription, held by the shared table, by the caller's handle and, for the length of a
// delivery, by onMessage. The shared pointers keep the handler alive while it runs even if the
// subscription leaves the table meanwhile.
struct MqttSubscription::Entry
{
    std::string filter;
    int qos = 0;
    MqttClient::Handler handler;
    /// Held while the handler runs, so that cancel can wait for it;
    /// recursive, as a handler may cancel its own subscription.
    std::recursive_mutex call;
    // Atomic because active() and shutdown() touch it without the call lock. Once false it is
    // never set again, and onMessage skips the entry.
    std::atomic<bool> active{true};
};

// What the client, its subscriptions and Paho's callbacks share. Outlives the
// client while a subscription handle holds it.
struct MqttSubscription::Shared
{
    mutable std::mutex mutex;
    std::condition_variable changed;
    // Written once in connect(), before the connector thread starts, and unchanged after that;
    // this is why the callbacks may read it without the mutex.
    MqttSettings settings;
    std::string address;
    // Set by the first successful connect() and never cleared, so a client takes one broker for
    // its whole life.
    bool configured = false;
    // Null until connect() and again after shutdown().
    MQTTAsync handle = nullptr;
    // Changed under the mutex, but atomic so that MqttClient::connected() can read it without
    // waiting.
    std::atomic<bool> connected{false};
    // True from just before an attempt is handed to Paho until a callback or an immediate error
    // ends it; it keeps the connector from starting a second attempt alongside.
    bool connecting = false;
    bool ending = false;
    bool failedSinceUp = false; // an attempt failed since the last connection
    // The wait before the next attempt; zero means at once.
    std::chrono::milliseconds backoff{0};
    std::thread connector;
    std::uint64_t nextId = 1;
    std::map<std::uint64_t, std::shared_ptr<Entry>> entries;
    /// Filters in use, with how many subscriptions use each.
    std::map<std::string, std::size_t> filters;
    std::atomic<std::uint64_t> published{0};
    std::atomic<std::uint64_t> received{0};
    std::atomic<std::uint64_t> connects{0};

    // Paho's callbacks. `context` is this object, which outlives the Paho
    // handle: the handle is destroyed before the client lets go of it.
    static void onConnected(void* context, MQTTAsync_successData*);
    static void onConnectFailed(void* context, MQTTAsync_failureData* response);
    static void onLost(void* context, char* cause);
    static int onMessage(void* context, char* topicName, int topicLen, MQTTAsync_message* message);
    static void onSubscribeFailed(void* context, MQTTAsync_failureData* response);

    void subscribeAtBroker(const std::string& filter, int qos);
    void unsubscribeAtBroker(const std::string& filter);
    void connectLoop();
    void remove(const std::shared_ptr<Entry>& entry);
    void shutdown();
};

namespace {

// The filter the failure callback of a broker subscription names; freed by
// whichever of Paho's two callbacks runs.
struct PendingSubscribe
{
    std::string filter;
};

} // namespace

// The clean session leaves the broker with no memory of earlier subscriptions, so all filters in
// use are sent again here. They are gathered under the mutex and sent after it is released, since
// subscribing calls into Paho.
void MqttSubscription::Shared::onConnected(void* context, MQTTAsync_successData*)
{
    auto* self = static_cast<Shared*>(context);
    std::vector<std::pair<std::string, int>> toSubscribe;
    {
        std::lock_guard<std::mutex> lock(self->mutex);
        self->connected = true;
        self->connecting = false;
        self->failedSinceUp = false;
        self->backoff = std::chrono::milliseconds(0);
        for (const auto& [filter, uses] : self->filters)
        {
            // The broker gets one subscription per filter, at the highest QoS that its users asked
            // for: two subscriptions to "a/b" at QoS 0 and 1 give one request at QoS 1.
            int qos = 0;
            for (const auto& entry : self->entries)
                if (entry.second->filter == filter)
                    qos = std::max(qos, entry.second->qos);
            toSubscribe.emplace_back(filter, qos);
        }
    }
    ++self->connects;
    logger().information("MQTT connected to " + self->settings.url + " as " + self->settings.clientId);
    for (const auto& [filter, qos] : toSubscribe)
        self->subscribeAtBroker(filter, qos);
    self->changed.notify_all();
}

void MqttSubscription::Shared::onConnectFailed(void* context, MQTTAsync_failureData* response)
{
    auto* self = static_cast<Shared*>(context);
    const std::string why = response && response->message ? std::string(response->message)
                            : response                    ? pahoError(response->code)
                                                          : std::string("no reason given");
    // Only the first failure since the last connection is a warning; repeats go to debug, so a
    // broker that stays away does not fill the log.
    bool first = false;
    std::chrono::milliseconds retry;
    {
        std::lock_guard<std::mutex> lock(self->mutex);
        self->connecting = false;
        first = !self->failedSinceUp;
        self->failedSinceUp = true;
        // Doubles up to the longest retry. With minRetry 1000 ms and maxRetry 5000 ms the waits
        // are 1000, 2000, 4000, 5000 and then 5000 again.
        self->backoff = self->backoff.count() == 0 ? self->settings.minRetry
                                                   : std::min(self->backoff * 2, self->settings.maxRetry);
        retry = self->backoff;
    }
    const std::string line = "MQTT cannot connect to " + self->settings.url + ": " + why + "; next attempt in " +
                             std::to_string(retry.count()) + " ms";
    if (first)
        logger().warning(line);
    else
        logger().debug(line);
    self->changed.notify_all();
}

// Clearing the back-off makes the first attempt after a loss immediate; notifying changed wakes
// the connector, which sleeps without a time limit while the connection is up.
void MqttSubscription::Shared::onLost(void* context, char* cause)
{
    auto* self = static_cast<Shared*>(context);
    {
        std::lock_guard<std::mutex> lock(self->mutex);
        self->connected = false;
        self->backoff = std::chrono::milliseconds(0);
    }
    logger().warning("MQTT connection to " + self->settings.url + " lost: " +
                     (cause && *cause ? std::string(cause) : std::string("the broker went away")));
    self->changed.notify_all();
}

// Runs on Paho's thread and calls the matching handlers one after another, so a slow handler holds
// up the messages behind it.
int MqttSubscription::Shared::onMessage(void* context, char* topicName, int topicLen, MQTTAsync_message* message)
{
    auto* self = static_cast<Shared*>(context);
    // Paho passes a length of 0 for an ordinary null-terminated topic, and the true length only
    // when the topic has null characters inside.
    const std::string topic = topicLen > 0 ? std::string(topicName, static_cast<std::size_t>(topicLen))
                                           : std::string(topicName);
    const std::string payload(static_cast<const char*>(message->payload),
                              static_cast<std::size_t>(std::max(0, message->payloadlen)));
    // Ownership of both buffers passed to this callback with the message. They are freed only now
    // that topic and payload are copies.
    MQTTAsync_freeMessage(&message);
    MQTTAsync_free(topicName);
    ++self->received;

    // Handlers run from this copy, without the mutex, so that they may themselves subscribe,
    // cancel or publish, which all take it.
    std::vector<std::shared_ptr<Entry>> matching;
    {
        std::lock_guard<std::mutex> lock(self->mutex);
        for (const auto& entry : self->entries)
            if (mqttTopicMatches(entry.second->filter, topic))
                matching.push_back(entry.second);
    }
    for (const std::shared_ptr<Entry>& entry : matching)
    {
        // The check of active must come after this lock: a cancel that finished between the
        // matching above and this point has cleared it, and the handler must not run any more.
        std::lock_guard<std::recursive_mutex> call(entry->call);
        if (!entry->active)
            continue;
        guarded(
            Poco::Message::PRIO_ERROR, "handling an MQTT message", [&] { entry->handler(topic, payload); },
            [&](const std::string& error) {
                return "exception in MQTT handler of " + entry->filter + ", error: " + error + ", topic: " + topic;
            });
    }
    // Tells Paho the message is dealt with; 0 would make it deliver the message again, though its
    // memory is already freed.
    return 1;
}

void MqttSubscription::Shared::onSubscribeFailed(void* context, MQTTAsync_failureData* response)
{
    // Takes over the object that subscribeAtBroker allocated, so it is freed on return.
    std::unique_ptr<PendingSubscribe> pending(static_cast<PendingSubscribe*>(context));
    logger().error("MQTT broker refused the subscription to " + pending->filter + ": " +
                   (response && response->message ? std::string(response->message)
                                                  : pahoError(response ? response->code : -1)));
}

// Must be called without the mutex. Success here means only that the request was queued; a refusal
// by the broker arrives later in onSubscribeFailed.
void MqttSubscription::Shared::subscribeAtBroker(const std::string& filter, int qos)
{
    MQTTAsync_responseOptions options = MQTTAsync_responseOptions_initializer;
    auto* pending = new PendingSubscribe{filter};
    options.context = pending;
    options.onSuccess = [](void* context, MQTTAsync_successData*) {
        delete static_cast<PendingSubscribe*>(context);
    };
    options.onFailure = &Shared::onSubscribeFailed;
    const int rc = MQTTAsync_subscribe(handle, filter.c_str(), qos, &options);
    if (rc != MQTTASYNC_SUCCESS)
    {
        // Paho runs neither callback for a request it did not accept, so the object is still owned
        // here.
        delete pending;
        // Lost meanwhile: the next connection subscribes again.
        logger().debug("MQTT subscription to " + filter + " not sent: " + pahoError(rc));
    }
}

// No callbacks are set, so the broker's answer goes unnoticed; only a request that Paho does not
// accept is logged.
void MqttSubscription::Shared::unsubscribeAtBroker(const std::string& filter)
{
    MQTTAsync_responseOptions options = MQTTAsync_responseOptions_initializer;
    const int rc = MQTTAsync_unsubscribe(handle, filter.c_str(), &options);
    if (rc != MQTTASYNC_SUCCESS)
        logger().debug("MQTT unsubscription from " + filter + " not sent: " + pahoError(rc));
}

// Starts a connection attempt whenever there is none and none is up, after
// the back-off of the last failure. Paho itself is never asked to
// reconnect: one loop covers the first connection and every later one.
void MqttSubscription::Shared::connectLoop()
{
    std::unique_lock<std::mutex> lock(mutex);
    while (!ending)
    {
        if (connected || connecting)
        {
            // Woken by any change of state, or for no reason at all; the loop then tests
            // everything afresh, ending included.
            changed.wait(lock);
            continue;
        }
        if (backoff.count() > 0)
        {
            const auto wait = backoff;
            // The back-off is used up by this wait, unless a loss resets it.
            if (changed.wait_for(lock, wait, [&] { return ending; }))
                break;
        }
        MQTTAsync_connectOptions options = MQTTAsync_connectOptions_initializer;
        options.keepAliveInterval = static_cast<int>(settings.keepAlive.count());
        options.cleansession = 1;
        options.connectTimeout = 10;
        options.automaticReconnect = 0;
        options.onSuccess = &Shared::onConnected;
        options.onFailure = &Shared::onConnectFailed;
        options.context = this;
        // Paho gets pointers into the settings strings, which stay valid because settings does not
        // change while this thread runs. An empty user or password is left out instead of being
        // sent as an empty string.
        if (!settings.user.empty())
            options.username = settings.user.c_str();
        if (!settings.password.empty())
            options.password = settings.password.c_str();
        // Set before the call, as a callback may run and clear it before MQTTAsync_connect
        // returns. Set afterwards, it could stay true with no attempt under way, and the loop
        // would wait for ever.
        connecting = true;
        // Never into Paho with the lock held: Paho may hold its own lock
        // while it calls back, and the callbacks take this one.
        MQTTAsync paho = handle;
        lock.unlock();
        const int rc = MQTTAsync_connect(paho, &options);
        lock.lock();
        if (rc != MQTTASYNC_SUCCESS)
        {
            // Also while Paho still winds up the lost connection.
            connecting = false;
            backoff = backoff.count() == 0 ? settings.minRetry : std::min(backoff * 2, settings.maxRetry);
            logger().debug("MQTT connection to " + settings.url + " not started: " + pahoError(rc));
        }
    }
}

// Takes the entry out of the table, and the filter from the broker only with its last user: with
// two subscriptions to "a/b" the count goes from 2 to 1 and nothing is sent, and the second
// removal sends the unsubscription. An entry that is no longer in the table changes nothing, so a
// repeated call is harmless.
void MqttSubscription::Shared::remove(const std::shared_ptr<Entry>& entry)
{
    bool lastOfFilter = false;
    bool up = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto it = entries.begin(); it != entries.end(); ++it)
            if (it->second == entry)
            {
                entries.erase(it);
                auto f = filters.find(entry->filter);
                if (f != filters.end() && --f->second == 0)
                {
                    filters.erase(f);
                    lastOfFilter = true;
                }
                break;
            }
        // Noted under the mutex and acted on after it is released. If no connection is up there is
        // nothing to send, as the next one subscribes only to the filters still in the table.
        up = connected && handle;
    }
    if (lastOfFilter && up)
        unsubscribeAtBroker(entry->filter);
}

// The order matters: the connector thread ends first, so that it cannot start an attempt on a
// handle being destroyed; then the connection and the handle go, and only then are the tables
// emptied.
void MqttSubscription::Shared::shutdown()
{
    std::thread loop;
    {
        std::lock_guard<std::mutex> lock(mutex);
        ending = true;
        // Moved out so that the join happens without the mutex, which the connector needs in order
        // to see ending and return. A second call finds no thread to join.
        loop = std::move(connector);
    }
    changed.notify_all();
    if (loop.joinable())
        loop.join();
    MQTTAsync paho = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex);
        paho = handle;
    }
    if (paho)
    {
        if (MQTTAsync_isConnected(paho))
        {
            MQTTAsync_disconnectOptions options = MQTTAsync_disconnectOptions_initializer;
            options.timeout = 1000;
            MQTTAsync_disconnect(paho, &options);
            // The disconnect is asynchronous, so this waits for it, for at most 100 turns of 10
            // ms, about one second, which matches the timeout given to Paho.
            for (int i = 0; i < 100 && MQTTAsync_isConnected(paho); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        MQTTAsync_destroy(&paho);
    }
    // Holding the entries here keeps clear() from destroying handlers, and whatever they captured,
    // while the mutex is held. Subscription handles that outlive the client then report themselves
    // inactive, and cancelling them finds nothing left to remove.
    std::vector<std::shared_ptr<Entry>> left;
    {
        std::lock_guard<std::mutex> lock(mutex);
        handle = nullptr;
        connected = false;
        for (auto& entry : entries)
            left.push_back(entry.second);
        entries.clear();
        filters.clear();
    }
    for (const auto& entry : left)
        entry->active = false;
}

MqttSubscription::MqttSubscription(std::shared_ptr<Shared> shared, std::shared_ptr<Entry> entry)
    : shared_(std::move(shared)), entry_(std::move(entry))
{
}

// Moving empties the pointers of the source, so its destructor cancels nothing.
MqttSubscription::MqttSubscription(MqttSubscription&& other) noexcept = default;

// The subscription held so far is cancelled before the new one is taken over, which may wait for
// its handler. Assigning to itself must be left out, or it would cancel what it is meant to keep.
MqttSubscription& MqttSubscription::operator=(MqttSubscription&& other) noexcept
{
    if (this != &other)
    {
        cancel();
        shared_ = std::move(other.shared_);
        entry_ = std::move(other.entry_);
    }
    return *this;
}

MqttSubscription::~MqttSubscription()
{
    cancel();
}

// Once this returns, the handler is not running and will not run again, except when called from
// inside the handler, whose current call still finishes. Since it waits for a running handler, the
// caller must not hold a lock which that handler needs. The entry is kept, so filter() still
// answers afterwards and a second call does no harm.
void MqttSubscription::cancel() noexcept
{
    if (!entry_)
        return;
    guarded(Poco::Message::PRIO_ERROR, "ending an MQTT subscription", [&] {
        shared_->remove(entry_);
        // Waits for a call of the handler in progress on the client's
        // thread; from inside the handler, the lock is already this thread's.
        std::lock_guard<std::recursive_mutex> call(entry_->call);
        entry_->active = false;
    });
    // Repeated for the case that an exception ended the block above before it got there.
    entry_->active = false;
}

bool MqttSubscription::active() const noexcept
{
    return entry_ && entry_->active;
}

// Returns a reference, so a handle that was moved from needs a lasting empty string to refer to.
const std::string& MqttSubscription::filter() const noexcept
{
    static const std::string none;
    return entry_ ? entry_->filter : none;
}

// The shared state exists from the start, so subscribe() works before connect(); the subscriptions
// are sent once a connection is up.
MqttClient::MqttClient() : shared_(std::make_shared<MqttSubscription::Shared>())
{
}

MqttClient::~MqttClient()
{
    guarded(Poco::Message::PRIO_ERROR, "closing the MQTT client", [&] { shared_->shutdown(); });
}

// Returns once the connector thread is started, without waiting for the broker; an unreachable
// broker shows up in the log and in connected(), not as an exception. Until configured is set, a
// failure leaves the client as it was, and connect() may be called again.
void MqttClient::connect(const MqttSettings& settings)
{
    const std::string address = brokerAddress(settings.url);
    if (settings.minRetry.count() <= 0 || settings.maxRetry < settings.minRetry || settings.keepAlive.count() <= 0)
        throw Poco::InvalidArgumentException("MQTT settings: keep-alive and retry times must be positive, "
                                             "and the longest retry at least the shortest");
    MqttSettings chosen = settings;
    // A broker drops the older of two clients with the same id, so the default differs between
    // processes on one machine: process 4711 becomes "quarn-4711".
    if (chosen.clientId.empty())
        chosen.clientId = "quarn-" + std::to_string(Poco::Process::id());
    std::lock_guard<std::mutex> lock(shared_->mutex);
    if (shared_->configured)
        throw Poco::IllegalStateException("MQTT client already connects to " + shared_->settings.url);
    MQTTAsync handle = nullptr;
    // Without persistence, messages still on their way are held in memory only and are lost with
    // the process.
    int rc = MQTTAsync_create(&handle, address.c_str(), chosen.clientId.c_str(), MQTTCLIENT_PERSISTENCE_NONE,
                              nullptr);
    if (rc != MQTTASYNC_SUCCESS)
        throw Poco::InvalidArgumentException("MQTT client for " + settings.url + " cannot be made", pahoError(rc));
    rc = MQTTAsync_setCallbacks(handle, shared_.get(), &MqttSubscription::Shared::onLost,
                                &MqttSubscription::Shared::onMessage, nullptr);
    if (rc != MQTTASYNC_SUCCESS)
    {
        // The handle is not in the shared state yet, so shutdown() would not destroy it.
        MQTTAsync_destroy(&handle);
        throw Poco::IllegalStateException("MQTT client callbacks refused", pahoError(rc));
    }
    shared_->settings = std::move(chosen);
    shared_->address = address;
    shared_->handle = handle;
    shared_->configured = true;
    // Started last, with the mutex still held: the thread waits for it and then sees the settings
    // and the handle complete.
    shared_->connector = std::thread(&MqttSubscription::Shared::connectLoop, shared_.get());
}

bool MqttClient::configured() const
{
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return shared_->configured;
}

bool MqttClient::connected() const
{
    return shared_->connected;
}

// Throws when no connection is up instead of keeping the message for later. Returning normally
// means that Paho took the message, not that the broker has it, and published counts in the same
// way.
void MqttClient::publish(const std::string& topic, const std::string& payload, int qos, bool retain)
{
    const std::string error = mqttTopicError(topic);
    if (!error.empty())
        throw Poco::InvalidArgumentException("MQTT publish refused: " + error);
    if (payload.size() > maxPayload)
        throw Poco::InvalidArgumentException("MQTT publish refused: a payload of " + std::to_string(payload.size()) +
                                             " bytes (at most " + std::to_string(maxPayload) + ")");
    checkQos(qos);
    MQTTAsync handle = nullptr;
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        if (!shared_->configured)
            throw Poco::IllegalStateException("MQTT publish refused: the host has no MQTT broker (start it with "
                                              "--mqtt URL)");
        if (!shared_->connected)
            throw Poco::IllegalStateException("MQTT publish refused: not connected to " + shared_->settings.url);
        // Copied under the mutex so that the send below runs without it.
        handle = shared_->handle;
    }
    MQTTAsync_message message = MQTTAsync_message_initializer;
    message.payload = const_cast<char*>(payload.data());
    message.payloadlen = static_cast<int>(payload.size());
    message.qos = qos;
    message.retained = retain ? 1 : 0;
    MQTTAsync_responseOptions options = MQTTAsync_responseOptions_initializer;
    const int rc = MQTTAsync_sendMessage(handle, topic.c_str(), &message, &options);
    if (rc != MQTTASYNC_SUCCESS)
        throw Poco::IOException("MQTT publish to " + topic + " failed", pahoError(rc));
    ++shared_->published;
}

// Records the subscription first and then asks the broker if a connection is up; otherwise
// onConnected does it later. A refusal by the broker is logged and does not end the subscription.
// The returned handle must be kept, as its destructor cancels.
MqttSubscription MqttClient::subscribe(const std::string& filter, Handler handler, int qos)
{
    const std::string error = mqttFilterError(filter);
    if (!error.empty())
        throw Poco::InvalidArgumentException("MQTT subscribe refused: " + error);
    if (!handler)
        throw Poco::InvalidArgumentException("MQTT subscribe refused: no handler");
    checkQos(qos);
    auto entry = std::make_shared<MqttSubscription::Entry>();
    entry->filter = filter;
    entry->qos = qos;
    entry->handler = std::move(handler);
    bool first = false;
    bool up = false;
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        shared_->entries[shared_->nextId++] = entry;
        first = shared_->filters[filter]++ == 0;
        up = shared_->connected && shared_->handle;
    }
    // A second subscription at a higher QoS asks the broker again.
    if (up && (first || qos > 0))
        shared_->subscribeAtBroker(filter, qos);
    return MqttSubscription(shared_, entry);
}

// The state and the filters are read under one lock and fit together; the three counters are
// raised outside it and may already be further on.
MqttStatus MqttClient::status() const
{
    MqttStatus st;
    std::lock_guard<std::mutex> lock(shared_->mutex);
    st.configured = shared_->configured;
    st.connected = shared_->connected;
    st.broker = shared_->settings.url;
    st.clientId = shared_->settings.clientId;
    for (const auto& [filter, uses] : shared_->filters)
        st.subscriptions.emplace_back(filter, uses);
    st.published = shared_->published;
    st.received = shared_->received;
    st.connects = shared_->connects;
    return st;
}

} // namespace qrn
