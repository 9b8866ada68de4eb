// The link on Eclipse Mosquitto's client library, driven by a loop of our
// own: the library's loop waits in select(), which fails outright once the
// socket's number passes FD_SETSIZE, and a host that holds thousands of
// connections may well reconnect with such a number.
//
// Only the loop thread reads, writes and closes the socket (the handle is
// marked threaded): a publishing thread queues its packet and wakes the
// loop, so no thread ever writes to a descriptor another has just closed
// and the system has handed out again.
//
// The library keeps whatever it is given without bound, and a broker that
// breaks the protocol or stops reading would have it grow for as long as
// the connection lasts: the loop bounds both itself (see run() and onLog()).
#include "mqtt/MqttLink.h"

#include "base/SharedLogger.h"
#include <quarn/ThreadSafety.h>
#include "mqtt/SocketPoll.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>
#include <Poco/Net/DatagramSocket.h>
#include <Poco/Net/SocketAddress.h>

#include <mosquitto.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <thread>
#include <unordered_map>
#include <vector>

namespace qrn {

namespace {

// The library's texts end in a full stop; the log lines go on after them.
std::string clause(const char* text)
{
    std::string s = text ? text : "";
    while (!s.empty() && s.back() == '.')
        s.pop_back();
    return s;
}

std::string mosquittoError(int code)
{
    if (code == MOSQ_ERR_KEEPALIVE) // which the library has no words for
        return "the broker did not answer within the keep-alive period";
    if (code == MOSQ_ERR_ERRNO)
        return errno != 0 ? std::string(std::strerror(errno)) : std::string("the connection failed");
    return clause(mosquitto_strerror(code));
}

// Packets read in one turn of the loop before it looks at the other
// socket and the keep-alive again.
constexpr int readsPerTurn = 64;

// How the library logs each PUBLISH it reads, after "Client <id> ": the
// flags come first, then the message id and the topic in quotes.
constexpr char receivedPublish[] = " received PUBLISH (d";

void initLibrary()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // Never undone: mosquitto_lib_cleanup is not safe while another
        // client of the process may still be running.
        if (mosquitto_lib_init() != MOSQ_ERR_SUCCESS)
            throw Poco::IllegalStateException("MQTT library cannot be initialised");
    });
}

// How the loop thread is woken from its poll: a datagram to itself, which
// serves on Windows as well as on POSIX systems.
class Waker
{
public:
    Waker() : socket_(Poco::Net::SocketAddress("127.0.0.1", 0))
    {
        socket_.connect(socket_.address());
        socket_.setBlocking(false);
    }
    std::intptr_t handle() const { return static_cast<std::intptr_t>(socket_.impl()->sockfd()); }
    void wake()
    {
        // One datagram in flight is enough: the loop looks at everything
        // once it is up.
        if (pending_.exchange(true, std::memory_order_acq_rel))
            return;
        const char byte = 0;
        try
        {
            socket_.sendBytes(&byte, 1);
        }
        catch (const Poco::Exception&)
        {
            pending_ = false; // the loop still looks again within its poll timeout
        }
    }
    // Empties the socket first and lowers the flag after: a wake that comes
    // in between then sends a datagram of its own, where one lowered first
    // could have its datagram read here and leave the flag up with nothing
    // left to wake the loop. The exchange acquires what the waking thread
    // queued before it woke the loop, which looks at the queue next.
    void drain()
    {
        char buffer[64];
        try
        {
            while (socket_.receiveBytes(buffer, sizeof buffer) > 0)
            {
            }
        }
        catch (const Poco::Exception&)
        {
        }
        pending_.exchange(false, std::memory_order_acq_rel);
    }

private:
    Poco::Net::DatagramSocket socket_;
    std::atomic<bool> pending_{false};
};

class MosquittoLink final : public MqttLink
{
public:
    MosquittoLink(const MqttLinkSettings& settings, const MqttBrokerAddress& broker, MqttLinkEvents& events)
        : settings_(settings), broker_(broker), events_(events)
    {
        initLibrary();
        handle_ = mosquitto_new(settings_.clientId.c_str(), true, this);
        if (!handle_)
            throw Poco::InvalidArgumentException("MQTT client for " + settings_.url + " cannot be made",
                                                 std::strerror(errno));
        const int rc = configure();
        if (rc != MOSQ_ERR_SUCCESS)
        {
            mosquitto_destroy(handle_);
            throw Poco::InvalidArgumentException("MQTT user refused", mosquittoError(rc));
        }
        setCallbacks();
    }

    ~MosquittoLink() override
    {
        {
            MutexLock lock(mutex_);
            ending_ = true;
        }
        changed_.notify_all();
        waker_.wake();
        if (loop_.joinable())
            loop_.join();
        // The loop is gone: this thread may drive the handle. A broker that
        // is up is told goodbye, as far as the socket takes it at once; the
        // goodbye is no loss to report.
        mosquitto_disconnect_callback_set(handle_, nullptr);
        mosquitto_publish_callback_set(handle_, nullptr);
        if (mosquitto_socket(handle_) >= 0 && mosquitto_disconnect(handle_) == MOSQ_ERR_SUCCESS)
            mosquitto_loop_write(handle_, 1);
        mosquitto_destroy(handle_);
    }

    void start() override { loop_ = std::thread(&MosquittoLink::run, this); }

    void publish(const std::string& topic, const std::string& payload, int qos, bool retain) override
    {
        {
            // Held across the call: the loop may write the message, and
            // report it sent, before mosquitto_publish returns.
            MutexLock lock(unsentMutex_);
            if (unsent_.size() >= settings_.maxUnsentMessages ||
                unsentBytes_ + payload.size() > settings_.maxUnsentBytes)
                throw Poco::IOException("MQTT publish to " + topic + " refused",
                                        std::to_string(unsent_.size()) + " messages of " +
                                            std::to_string(unsentBytes_) + " bytes wait for the broker");
            int mid = 0;
            const int rc = mosquitto_publish(handle_, &mid, topic.c_str(), static_cast<int>(payload.size()),
                                             payload.data(), qos, retain);
            if (rc != MOSQ_ERR_SUCCESS)
                throw Poco::IOException("MQTT publish to " + topic + " failed", mosquittoError(rc));
            unsent_[mid] = payload.size();
            unsentBytes_ += payload.size();
        }
        waker_.wake();
    }

    void subscribe(const std::string& filter, int qos) override
    {
        // Held across the call so that the broker's answer, which the loop
        // may read before mosquitto_subscribe returns, finds its filter.
        MutexLock lock(subscribing_);
        int mid = 0;
        const int rc = mosquitto_subscribe(handle_, &mid, filter.c_str(), qos);
        if (rc != MOSQ_ERR_SUCCESS)
        {
            // Lost meanwhile: the next connection subscribes again.
            logger().debug("MQTT subscription to " + filter + " not sent: " + mosquittoError(rc), __FILE__, __LINE__);
            return;
        }
        pendingSubscriptions_[mid] = filter;
        waker_.wake();
    }

    void unsubscribe(const std::string& filter) override
    {
        // Held as subscribe holds it: the loop may renew the handle.
        MutexLock lock(subscribing_);
        const int rc = mosquitto_unsubscribe(handle_, nullptr, filter.c_str());
        if (rc != MOSQ_ERR_SUCCESS)
        {
            logger().debug("MQTT unsubscription from " + filter + " not sent: " + mosquittoError(rc), __FILE__,
                           __LINE__);
            return;
        }
        waker_.wake();
    }

private:
    // Settles the handle as the link uses it, fresh or renewed.
    int configure()
    {
        mosquitto_threaded_set(handle_, true);
        mosquitto_int_option(handle_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
        // Small packets go out at once: the round trip counts more than the
        // few bytes Nagle's algorithm would save.
        mosquitto_int_option(handle_, MOSQ_OPT_TCP_NODELAY, 1);
        if (!settings_.user.empty())
        {
            const int rc = mosquitto_username_pw_set(handle_, settings_.user.c_str(),
                                                     settings_.password.empty() ? nullptr : settings_.password.c_str());
            if (rc != MOSQ_ERR_SUCCESS)
                return rc;
        }
        return MOSQ_ERR_SUCCESS;
    }

    // The library calls these with its own lock held, and they may take the
    // link's: they are set with none of the link's locks held.
    void setCallbacks()
    {
        mosquitto_connect_callback_set(handle_, &MosquittoLink::onConnect);
        mosquitto_disconnect_callback_set(handle_, &MosquittoLink::onDisconnect);
        mosquitto_message_callback_set(handle_, &MosquittoLink::onMessage);
        mosquitto_subscribe_callback_set(handle_, &MosquittoLink::onSubscribe);
        mosquitto_publish_callback_set(handle_, &MosquittoLink::onPublish);
        mosquitto_log_callback_set(handle_, &MosquittoLink::onLog);
    }

    // The library keeps a QoS 2 message it was sent until the broker
    // releases it, across connections too: after a broker that sent one,
    // the handle starts over, empty. The other threads reach the handle
    // only under one of these two locks.
    // Only the loop's thread, which runs here, calls into the callbacks, so
    // they are set again once the other threads may use the handle.
    void renew()
    {
        {
            MutexLock subscribing(subscribing_);
            MutexLock unsent(unsentMutex_);
            if (mosquitto_reinitialise(handle_, settings_.clientId.c_str(), true, this) != MOSQ_ERR_SUCCESS)
            {
                poco_error(logger(), "MQTT client for " + settings_.url + " cannot be renewed");
                return;
            }
            configure();
        }
        setCallbacks();
    }

    void run()
    {
        while (!endingNow())
        {
            if (mosquitto_socket(handle_) < 0)
            {
                if (renewBeforeAttempt_)
                {
                    renewBeforeAttempt_ = false;
                    renew();
                }
                if (!waitBackoff())
                    break;
                attempt();
                continue;
            }
            PolledSocket sockets[2];
            sockets[0].handle = mosquitto_socket(handle_);
            // While the broker takes nothing of what waits for it, nothing
            // more is read: each packet read may queue an answer, which
            // would wait as well. TCP then holds the broker back.
            sockets[0].wantRead = !writeBlocked_;
            sockets[0].wantWrite = mosquitto_want_write(handle_);
            sockets[1].handle = waker_.handle();
            sockets[1].wantRead = true;
            bool polled = false;
            try
            {
                // The library's keep-alive is looked after at least once a
                // second.
                polled = pollSockets(sockets, 2, std::chrono::milliseconds(1000));
            }
            catch (const Poco::Exception& e)
            {
                poco_error(logger(), "MQTT connection to " + settings_.url + ": " + e.displayText());
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            if (polled && sockets[1].readable)
                waker_.drain();
            int rc = MOSQ_ERR_SUCCESS;
            if (polled && sockets[0].failed)
            {
                // Why a connection failed is on the socket, which the
                // library's read is about to close.
                const std::string why = pendingSocketError(sockets[0].handle);
                if (!why.empty())
                    socketError_ = why;
            }
            if (polled && sockets[0].writable)
                writeBlocked_ = false; // the broker took some of it
            if (polled && (sockets[0].readable || sockets[0].failed))
            {
                // The library reads a packet or more a call and says "no
                // more" only through errno. What a packet makes it queue
                // (an acknowledgement) is written before the next is read.
                for (int i = 0; i < readsPerTurn && rc == MOSQ_ERR_SUCCESS; ++i)
                {
                    errno = 0;
                    rc = mosquitto_loop_read(handle_, 1);
                    const bool drained = lastSocketCallWouldBlock();
                    if (mosquitto_socket(handle_) < 0)
                        break;
                    if (!violation_.empty())
                    {
                        drop(MqttLoss::Cause::ProtocolViolation, std::move(violation_));
                        violation_.clear();
                        break;
                    }
                    if (rc == MOSQ_ERR_SUCCESS && mosquitto_want_write(handle_))
                    {
                        rc = writeQueued();
                        if (writeBlocked_)
                            break;
                    }
                    if (drained)
                        break;
                }
            }
            // Written whether or not the poll asked: a packet queued since
            // is waiting.
            if (rc == MOSQ_ERR_SUCCESS && mosquitto_socket(handle_) >= 0 && mosquitto_want_write(handle_))
                rc = writeQueued();
            if (rc == MOSQ_ERR_SUCCESS && mosquitto_socket(handle_) >= 0)
            {
                if (writeBlocked_ && upNow() && std::chrono::steady_clock::now() - blockedSince_ >= settings_.keepAlive)
                    drop(MqttLoss::Cause::Stalled, "the broker took nothing the host sent for " +
                                                       std::to_string(settings_.keepAlive.count()) +
                                                       " s (the keep-alive period), and nothing more was read");
                else
                    mosquitto_loop_misc(handle_);
            }
            settleSent();
        }
    }

    // Writes what the library queued, as far as the socket takes it; notes
    // when the socket takes no more.
    int writeQueued()
    {
        const int rc = mosquitto_loop_write(handle_, 1);
        const bool left = rc == MOSQ_ERR_SUCCESS && mosquitto_socket(handle_) >= 0 && mosquitto_want_write(handle_);
        if (left && !writeBlocked_)
            blockedSince_ = std::chrono::steady_clock::now();
        writeBlocked_ = left;
        return rc;
    }

    // Ends the connection at once, whatever waits to be written: the
    // library's own goodbye would wait behind it. The library's next read
    // sees the end, closes the socket and reports the loss, which takes
    // the reason noted here.
    void drop(MqttLoss::Cause cause, std::string why)
    {
        dropCause_ = cause;
        dropWhy_ = std::move(why);
        if (cause == MqttLoss::Cause::ProtocolViolation)
            renewBeforeAttempt_ = true;
        shutdownSocket(mosquitto_socket(handle_));
        errno = 0;
        mosquitto_loop_read(handle_, 1);
    }

    // Whether the broker accepted the connection, and has not ended it.
    bool upNow()
    {
        MutexLock lock(mutex_);
        return up_;
    }

    bool endingNow()
    {
        MutexLock lock(mutex_);
        return ending_;
    }

    // False once the link ends.
    bool waitBackoff()
    {
        UniqueLock lock(mutex_);
        if (backoff_.count() > 0)
            changed_.wait_for(lock.native(), backoff_, [&]() QRN_REQUIRES(mutex_) { return ending_; });
        return !ending_;
    }

    void attempt()
    {
        {
            MutexLock lock(mutex_);
            refusalReported_ = false;
        }
        writeBlocked_ = false;
        const int rc = mosquitto_connect_async(handle_, broker_.host.c_str(), broker_.port,
                                               static_cast<int>(settings_.keepAlive.count()));
        if (rc != MOSQ_ERR_SUCCESS)
            refused(mosquittoError(rc));
    }

    std::chrono::milliseconds nextBackoff() const QRN_REQUIRES(mutex_)
    {
        return backoff_.count() == 0 ? settings_.minRetry : std::min(backoff_ * 2, settings_.maxRetry);
    }

    void refused(const std::string& why)
    {
        std::chrono::milliseconds retry;
        {
            MutexLock lock(mutex_);
            if (refusalReported_)
                return;
            refusalReported_ = true;
            backoff_ = nextBackoff();
            retry = backoff_;
        }
        events_.linkRefused(why, retry);
    }

    static void onConnect(mosquitto*, void* context, int rc)
    {
        auto* self = static_cast<MosquittoLink*>(context);
        if (rc != 0)
        {
            // The broker closes the connection next; its disconnect is the
            // same refusal.
            self->refused(clause(mosquitto_connack_string(rc)));
            return;
        }
        const auto now = std::chrono::steady_clock::now();
        {
            // The back-off stays as it is until the connection has
            // settled: see onDisconnect.
            MutexLock lock(self->mutex_);
            self->up_ = true;
            self->upSince_ = now;
        }
        self->blockedSince_ = now;
        for (const auto& [filter, qos] : self->events_.linkUp())
            self->subscribe(filter, qos);
    }

    static void onDisconnect(mosquitto*, void* context, int rc)
    {
        auto* self = static_cast<MosquittoLink*>(context);
        bool wasUp = false;
        MqttLoss loss;
        {
            MutexLock lock(self->mutex_);
            wasUp = self->up_;
            if (wasUp)
            {
                self->up_ = false;
                loss.lasted = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                    self->upSince_);
                // The first attempt after the loss of a settled connection
                // is at once. One lost sooner counts as a failed attempt:
                // a broker that drops every connection it accepts, or
                // another client that takes the session with the same id,
                // is then tried no more often than a broker that refuses.
                self->backoff_ =
                    loss.lasted >= self->settings_.settled ? std::chrono::milliseconds(0) : self->nextBackoff();
                loss.retry = self->backoff_;
            }
        }
        self->writeBlocked_ = false;
        {
            MutexLock lock(self->subscribing_);
            self->pendingSubscriptions_.clear();
        }
        self->forgetUnsent();
        std::string why;
        if (!self->dropWhy_.empty())
        {
            why = std::move(self->dropWhy_);
            loss.cause = self->dropCause_;
        }
        else if (!self->socketError_.empty())
            why = std::move(self->socketError_);
        else if (rc == MOSQ_ERR_SUCCESS || rc == MOSQ_ERR_CONN_LOST)
            why = wasUp ? "the broker went away" : "the broker closed the connection before it answered";
        else
            why = mosquittoError(rc);
        self->socketError_.clear();
        self->dropWhy_.clear();
        if (wasUp)
        {
            loss.why = std::move(why);
            self->events_.linkLost(loss);
        }
        else
            self->refused(why);
    }

    // QoS 0: written to the socket; QoS 1: acknowledged by the broker.
    // Called on the loop thread, many times a turn: noted here, settled
    // under the lock once a turn.
    static void onPublish(mosquitto*, void* context, int mid)
    {
        static_cast<MosquittoLink*>(context)->sent_.push_back(mid);
    }

    // The lock waits for a publish still inside mosquitto_publish, so every
    // message noted as sent is in the table by then.
    void settleSent()
    {
        if (sent_.empty())
            return;
        MutexLock lock(unsentMutex_);
        for (const int mid : sent_)
        {
            const auto it = unsent_.find(mid);
            if (it == unsent_.end())
                continue;
            unsentBytes_ -= it->second;
            unsent_.erase(it);
        }
        sent_.clear();
    }

    // A connection that ends takes the QoS 0 messages it had not written
    // yet with it, unreported. The QoS 1 ones are sent again on the next,
    // and forgotten here as well: one that never came back would otherwise
    // count against the bound for good.
    void forgetUnsent()
    {
        MutexLock lock(unsentMutex_);
        unsent_.clear();
        unsentBytes_ = 0;
        sent_.clear();
    }

    static void onMessage(mosquitto*, void* context, const mosquitto_message* message)
    {
        auto* self = static_cast<MosquittoLink*>(context);
        const std::string payload(static_cast<const char*>(message->payload),
                                  static_cast<std::size_t>(std::max(0, message->payloadlen)));
        self->events_.linkMessage(message->topic ? message->topic : "", payload);
    }

    // The client subscribes at QoS 0 or 1 only, and a broker sends each
    // message at no more than the QoS granted (MQTT 3.1.1, 3.8.4): a QoS 2
    // message is the broker breaking the protocol, and the library would
    // keep it, and every later one, until the broker releases it, which such
    // a broker need never do. The library tells of each message only in its
    // log before it keeps one; the loop drops the connection after the
    // read. Called on the thread of the library's call: the loop's, for
    // what the library reads.
    static void onLog(mosquitto*, void* context, int level, const char* text)
    {
        auto* self = static_cast<MosquittoLink*>(context);
        if (level != MOSQ_LOG_DEBUG || !text)
            return;
        const std::string& prefix = self->publishLogPrefix_;
        if (std::strncmp(text, prefix.data(), prefix.size()) != 0)
            return;
        const char* flags = text + prefix.size(); // "0, q2, r0, m1, 'topic', ... (5 bytes))"
        if (flags[0] == '\0' || std::strncmp(flags + 1, ", q", 3) != 0 || flags[4] != '2')
            return;
        std::string topic(flags);
        const std::size_t begin = topic.find('\'');
        const std::size_t end = topic.rfind("', ... (");
        topic = begin != std::string::npos && end != std::string::npos && end > begin
                    ? topic.substr(begin + 1, std::min<std::size_t>(end - begin - 1, 200))
                    : std::string("?");
        self->violation_ = "the broker broke the protocol: it sent a QoS 2 message (on " + topic +
                           ") to a client that subscribes at QoS 0 and 1 only; the host ended the connection";
    }

    static void onSubscribe(mosquitto*, void* context, int mid, int count, const int* granted)
    {
        auto* self = static_cast<MosquittoLink*>(context);
        std::string filter;
        {
            MutexLock lock(self->subscribing_);
            const auto it = self->pendingSubscriptions_.find(mid);
            if (it == self->pendingSubscriptions_.end())
                return;
            filter = std::move(it->second);
            self->pendingSubscriptions_.erase(it);
        }
        // One filter per request; 0x80 is the broker's refusal.
        if (count < 1 || granted[0] == 0x80)
            self->events_.linkSubscribeRefused(filter, "refused by the broker");
    }

    const MqttLinkSettings settings_;
    const MqttBrokerAddress broker_;
    MqttLinkEvents& events_;
    mosquitto* handle_ = nullptr;
    Waker waker_;
    Mutex mutex_;
    std::condition_variable changed_;
    bool up_ QRN_GUARDED_BY(mutex_) = false; // the broker accepted the connection
    bool refusalReported_ QRN_GUARDED_BY(mutex_) = false;
    bool ending_ QRN_GUARDED_BY(mutex_) = false;
    std::chrono::milliseconds backoff_ QRN_GUARDED_BY(mutex_){0};
    std::chrono::steady_clock::time_point upSince_ QRN_GUARDED_BY(mutex_){};
    // The handle itself is reached by the other threads only under one of
    // these two (see renew), which the analysis cannot say.
    Mutex subscribing_;
    std::map<int, std::string> pendingSubscriptions_ QRN_GUARDED_BY(subscribing_);
    Mutex unsentMutex_;
    std::unordered_map<int, std::size_t> unsent_ QRN_GUARDED_BY(unsentMutex_); // bytes by message id
    std::vector<int> sent_;                                                    // loop thread only
    std::string socketError_;                                                  // loop thread only
    // The loop thread's own, as the above.
    const std::string publishLogPrefix_ = "Client " + settings_.clientId + receivedPublish;
    std::string violation_; // why the broker's last packet breaks the protocol
    std::string dropWhy_;   // why the loop ended the connection
    MqttLoss::Cause dropCause_ = MqttLoss::Cause::Closed;
    bool renewBeforeAttempt_ = false;
    bool writeBlocked_ = false; // the socket took not all that was queued
    std::chrono::steady_clock::time_point blockedSince_{};
    std::size_t unsentBytes_ QRN_GUARDED_BY(unsentMutex_) = 0;
    std::thread loop_;
};

} // namespace

std::unique_ptr<MqttLink> makeMqttLink(const MqttLinkSettings& settings, const MqttBrokerAddress& broker,
                                       MqttLinkEvents& events)
{
    return std::make_unique<MosquittoLink>(settings, broker, events);
}

} // namespace qrn
