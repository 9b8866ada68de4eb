// The link on Eclipse Mosquitto's client library, driven by a loop of our
// own: the library's loop waits in select(), which fails outright once the
// socket's number passes FD_SETSIZE, and a host that holds thousands of
// connections may well reconnect with such a number.
//
// Only the loop thread reads, writes and closes the socket (the handle is
// marked threaded): a publishing thread queues its packet and wakes the
// loop, so no thread ever writes to a descriptor another has just closed
// and the system has handed out again.
#include "MqttLink.h"

#include "Logging.h"
#include "SocketPoll.h"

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
#include <mutex>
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
    if (code == MOSQ_ERR_ERRNO)
        return errno != 0 ? std::string(std::strerror(errno)) : std::string("the connection failed");
    return clause(mosquitto_strerror(code));
}

// Packets read in one turn of the loop before it writes again.
constexpr int readsPerTurn = 64;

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
    MosquittoLink(const MqttSettings& settings, const MqttBrokerAddress& broker, MqttLinkEvents& events)
        : settings_(settings), broker_(broker), events_(events)
    {
        initLibrary();
        handle_ = mosquitto_new(settings_.clientId.c_str(), true, this);
        if (!handle_)
            throw Poco::InvalidArgumentException("MQTT client for " + settings_.url + " cannot be made",
                                                 std::strerror(errno));
        mosquitto_threaded_set(handle_, true);
        mosquitto_int_option(handle_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
        // Small packets go out at once: the round trip counts more than the
        // few bytes Nagle's algorithm would save.
        mosquitto_int_option(handle_, MOSQ_OPT_TCP_NODELAY, 1);
        if (!settings_.user.empty())
        {
            const int rc = mosquitto_username_pw_set(handle_, settings_.user.c_str(),
                                                     settings_.password.empty() ? nullptr
                                                                                : settings_.password.c_str());
            if (rc != MOSQ_ERR_SUCCESS)
            {
                mosquitto_destroy(handle_);
                throw Poco::InvalidArgumentException("MQTT user refused", mosquittoError(rc));
            }
        }
        mosquitto_connect_callback_set(handle_, &MosquittoLink::onConnect);
        mosquitto_disconnect_callback_set(handle_, &MosquittoLink::onDisconnect);
        mosquitto_message_callback_set(handle_, &MosquittoLink::onMessage);
        mosquitto_subscribe_callback_set(handle_, &MosquittoLink::onSubscribe);
        mosquitto_publish_callback_set(handle_, &MosquittoLink::onPublish);
    }

    ~MosquittoLink() override
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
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
            std::lock_guard<std::mutex> lock(unsentMutex_);
            if (unsent_.size() >= MqttClient::maxUnsentMessages ||
                unsentBytes_ + payload.size() > MqttClient::maxUnsentBytes)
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
        std::lock_guard<std::mutex> lock(subscribing_);
        int mid = 0;
        const int rc = mosquitto_subscribe(handle_, &mid, filter.c_str(), qos);
        if (rc != MOSQ_ERR_SUCCESS)
        {
            // Lost meanwhile: the next connection subscribes again.
            Poco::Logger::get(logName())
                .debug("MQTT subscription to " + filter + " not sent: " + mosquittoError(rc), __FILE__, __LINE__);
            return;
        }
        pendingSubscriptions_[mid] = filter;
        waker_.wake();
    }

    void unsubscribe(const std::string& filter) override
    {
        const int rc = mosquitto_unsubscribe(handle_, nullptr, filter.c_str());
        if (rc != MOSQ_ERR_SUCCESS)
        {
            Poco::Logger::get(logName())
                .debug("MQTT unsubscription from " + filter + " not sent: " + mosquittoError(rc), __FILE__,
                       __LINE__);
            return;
        }
        waker_.wake();
    }

private:
    void run()
    {
        while (!endingNow())
        {
            if (mosquitto_socket(handle_) < 0)
            {
                if (!waitBackoff())
                    break;
                attempt();
                continue;
            }
            PolledSocket sockets[2];
            sockets[0].handle = mosquitto_socket(handle_);
            sockets[0].wantRead = true;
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
                poco_error(Poco::Logger::get(logName()), "MQTT connection to " + settings_.url + ": " + e.displayText());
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
            if (polled && (sockets[0].readable || sockets[0].failed))
            {
                // The library reads one packet a call and says "no more"
                // only through errno.
                for (int i = 0; i < readsPerTurn && rc == MOSQ_ERR_SUCCESS; ++i)
                {
                    errno = 0;
                    rc = mosquitto_loop_read(handle_, 1);
                    if (lastSocketCallWouldBlock() || mosquitto_socket(handle_) < 0)
                        break;
                }
            }
            // Written whether or not the poll asked: a packet queued since
            // is waiting.
            if (rc == MOSQ_ERR_SUCCESS && mosquitto_socket(handle_) >= 0 && mosquitto_want_write(handle_))
                rc = mosquitto_loop_write(handle_, 1);
            if (rc == MOSQ_ERR_SUCCESS && mosquitto_socket(handle_) >= 0)
                mosquitto_loop_misc(handle_);
            settleSent();
        }
    }

    bool endingNow()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return ending_;
    }

    // False once the link ends.
    bool waitBackoff()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (backoff_.count() > 0)
            changed_.wait_for(lock, backoff_, [&] { return ending_; });
        return !ending_;
    }

    void attempt()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            refusalReported_ = false;
        }
        const int rc = mosquitto_connect_async(handle_, broker_.host.c_str(), broker_.port,
                                               static_cast<int>(settings_.keepAlive.count()));
        if (rc != MOSQ_ERR_SUCCESS)
            refused(mosquittoError(rc));
    }

    std::chrono::milliseconds nextBackoff() const
    {
        return backoff_.count() == 0 ? settings_.minRetry : std::min(backoff_ * 2, settings_.maxRetry);
    }

    void refused(const std::string& why)
    {
        std::chrono::milliseconds retry;
        {
            std::lock_guard<std::mutex> lock(mutex_);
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
        {
            std::lock_guard<std::mutex> lock(self->mutex_);
            self->up_ = true;
            self->backoff_ = std::chrono::milliseconds(0);
        }
        for (const auto& [filter, qos] : self->events_.linkUp())
            self->subscribe(filter, qos);
    }

    static void onDisconnect(mosquitto*, void* context, int rc)
    {
        auto* self = static_cast<MosquittoLink*>(context);
        bool wasUp = false;
        {
            std::lock_guard<std::mutex> lock(self->mutex_);
            wasUp = self->up_;
            if (wasUp)
            {
                self->up_ = false;
                // The first attempt after a loss is at once.
                self->backoff_ = std::chrono::milliseconds(0);
            }
        }
        {
            std::lock_guard<std::mutex> lock(self->subscribing_);
            self->pendingSubscriptions_.clear();
        }
        self->forgetUnsent();
        std::string why;
        if (!self->socketError_.empty())
            why = std::move(self->socketError_);
        else if (rc == MOSQ_ERR_SUCCESS || rc == MOSQ_ERR_CONN_LOST)
            why = wasUp ? "the broker went away" : "the broker closed the connection before it answered";
        else
            why = mosquittoError(rc);
        self->socketError_.clear();
        if (wasUp)
            self->events_.linkLost(why);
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
        std::lock_guard<std::mutex> lock(unsentMutex_);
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
        std::lock_guard<std::mutex> lock(unsentMutex_);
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

    static void onSubscribe(mosquitto*, void* context, int mid, int count, const int* granted)
    {
        auto* self = static_cast<MosquittoLink*>(context);
        std::string filter;
        {
            std::lock_guard<std::mutex> lock(self->subscribing_);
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

    const MqttSettings settings_;
    const MqttBrokerAddress broker_;
    MqttLinkEvents& events_;
    mosquitto* handle_ = nullptr;
    Waker waker_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool up_ = false; // the broker accepted the connection
    bool refusalReported_ = false;
    bool ending_ = false;
    std::chrono::milliseconds backoff_{0};
    std::mutex subscribing_;
    std::map<int, std::string> pendingSubscriptions_;
    std::mutex unsentMutex_;
    std::unordered_map<int, std::size_t> unsent_; // bytes by message id
    std::vector<int> sent_;                       // loop thread only
    std::string socketError_;                     // loop thread only
    std::size_t unsentBytes_ = 0;
    std::thread loop_;
};

} // namespace

std::unique_ptr<MqttLink> makeMqttLink(const MqttSettings& settings, const MqttBrokerAddress& broker,
                                       MqttLinkEvents& events)
{
    return std::make_unique<MosquittoLink>(settings, broker, events);
}

} // namespace qrn
