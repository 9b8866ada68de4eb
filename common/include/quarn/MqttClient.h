// The host's MQTT client, handed to every started plugin.
#pragma once

#include <quarn/QuarnCommonExport.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qrn {

/// Where and how the host's client connects.
struct MqttSettings
{
    /// The broker, as "tcp://HOST:PORT" or "mqtt://HOST:PORT" (1883 when the
    /// port is left out). Encrypted connections are not offered.
    std::string url;
    /// The client id the broker knows this host by. Empty: one made up at
    /// connect(), unique to this client: "quarn-", up to 10 letters and
    /// digits of the host's name, the process id and random letters and
    /// digits, 23 bytes in all (the most every broker must take). A broker
    /// ends the session of a client whose id another client takes, so two
    /// hosts with one id take it from each other for as long as both run.
    std::string clientId;
    /// A user name and password for the broker, or empty; a password needs
    /// a user. Never logged nor shown in the status.
    std::string user;
    std::string password;
    /// How often the client and the broker check on each other: 5 s to
    /// 65,535 s (the protocol's field).
    std::chrono::seconds keepAlive{30};
    /// Back-off between attempts to (re)connect: starts at minRetry, doubles
    /// after each failure up to maxRetry, and starts over once a connection
    /// has stayed up for `settled`. The loss of a settled connection is
    /// followed by an attempt at once; a connection lost sooner counts as
    /// one more failure, so a broker that accepts and then drops every
    /// connection is tried no more often than one that refuses them.
    std::chrono::milliseconds minRetry{1000};
    std::chrono::milliseconds maxRetry{30000};
    std::chrono::milliseconds settled{10000};
};

/// What the client is doing, for the host's status.
struct MqttStatus
{
    /// Whether the host was given a broker at all.
    bool configured = false;
    bool connected = false;
    /// The broker's URL, as configured (it never holds credentials).
    std::string broker;
    std::string clientId;
    /// Each topic filter subscribed to, with how many subscriptions use it.
    std::vector<std::pair<std::string, std::size_t>> subscriptions;
    /// Messages handed to the broker, and received from it, since start.
    std::uint64_t published = 0;
    std::uint64_t received = 0;
    /// Connections made since start; the first one counts.
    std::uint64_t connects = 0;
    /// Messages received but dropped: the oldest first, because the
    /// handlers fell behind by more than 10,000 messages or 16 MiB, and any
    /// one message over 16 MiB by itself.
    std::uint64_t dropped = 0;
    /// Connections the broker ended before they had settled (see
    /// MqttSettings::settled): a broker that drops each connection, or
    /// another client that takes the session with the same client id.
    std::uint64_t shortConnections = 0;
    /// Connections the client ended because the broker broke the protocol
    /// (it sent a QoS 2 message, which the client never subscribes to).
    std::uint64_t protocolErrors = 0;
    /// Connections the client ended because the broker took nothing of
    /// what waited for it for a keep-alive period.
    std::uint64_t stalls = 0;
    /// Why the latest connection ended or the latest attempt failed; empty
    /// when none has.
    std::string lastError;
};

class MqttClient;

/// One subscription, alive as long as this handle: destroying the handle,
/// or calling cancel(), ends it. A plugin keeps its handles as members of
/// its object, declared after whatever their handlers use, so that when the
/// host stops and releases the object, the subscriptions end before the
/// members they use and no handler ever reaches a released object.
/// Movable, not copyable.
class QRN_COMMON_API MqttSubscription
{
public:
    MqttSubscription() = default;
    MqttSubscription(MqttSubscription&& other) noexcept;
    MqttSubscription& operator=(MqttSubscription&& other) noexcept;
    MqttSubscription(const MqttSubscription&) = delete;
    MqttSubscription& operator=(const MqttSubscription&) = delete;
    /// Cancels the subscription.
    ~MqttSubscription();

    /// Ends the subscription: its handler is never called again. When a
    /// call of the handler is in progress on the client's thread, waits for
    /// it to return, unless called from inside that very handler. Does
    /// nothing on an ended or empty handle.
    void cancel() noexcept;

    /// Whether this handle holds a subscription that was not cancelled.
    bool active() const noexcept;

    /// The topic filter subscribed to; empty for an empty handle.
    const std::string& filter() const noexcept;

private:
    friend class MqttClient;
    struct Entry;
    struct Shared;
    MqttSubscription(std::shared_ptr<Shared> shared, std::shared_ptr<Entry> entry);

    std::shared_ptr<Shared> shared_;
    std::shared_ptr<Entry> entry_;
};

/// The host's MQTT client: one connection to one broker, shared by every
/// plugin. Built on Eclipse Mosquitto's client library.
///
/// Without connect() the client exists and is not connected: publish()
/// throws saying that no broker was configured, and subscriptions are kept
/// for a later connection. Once connected, the client keeps the connection
/// alive and reconnects with back-off after a loss, and subscribes again
/// to every filter in use. One information line per connection, one
/// warning for the first failed attempt of an outage, and one per loss,
/// at most every 30 s (the losses between are counted into the next).
/// A broker that breaks the protocol (a QoS 2 message) or takes nothing
/// the client sends for a keep-alive period has its connection ended;
/// the status counts both.
///
/// Thread-safe. Handlers run on a thread of the client's own, one at a
/// time, in the order the messages arrive, never on the MQTT library's
/// thread: a slow handler delays the other handlers, not publishing nor the
/// connection. Past 10,000 messages or 16 MiB waiting for the handlers, the
/// oldest are dropped, with a warning at most every 10 s; a message of more
/// than 16 MiB by itself is dropped alone, with a warning naming its topic
/// (at most one every 10 s), and takes none of the others with it. A handler that
/// throws is logged, and the others are still called. A handler must not
/// wait for another thread that is stopping a plugin: stopping may wait for
/// that handler to return.
class QRN_COMMON_API MqttClient
{
public:
    /// Called with the topic and the payload bytes of each message that
    /// matches the subscription's filter.
    using Handler = std::function<void(const std::string& topic, const std::string& payload)>;

    /// Messages and payload bytes handed to the client that may wait for
    /// the broker at once; publish() refuses more.
    static constexpr std::size_t maxUnsentMessages = 10000;
    static constexpr std::size_t maxUnsentBytes = 16 * 1024 * 1024;
    /// Payloads above this many bytes are refused by publish().
    static constexpr std::size_t maxPayload = 256 * 1024;

    /// A client with no broker: not connected.
    MqttClient();
    /// Disconnects (waiting up to a second for the broker to take what is
    /// in flight) and ends every subscription still alive: their handles
    /// stay valid and report themselves inactive.
    virtual ~MqttClient();
    MqttClient(const MqttClient&) = delete;
    MqttClient& operator=(const MqttClient&) = delete;

    /// Starts connecting to `settings.url` and returns at once; the client
    /// then connects, and reconnects, by itself. Throws
    /// Poco::InvalidArgumentException for a URL it cannot use, and
    /// Poco::IllegalStateException when already connecting.
    void connect(const MqttSettings& settings);

    /// Whether a broker was set with connect().
    bool configured() const;
    /// Whether the connection to the broker is up at this moment.
    bool connected() const;

    /// Sends `payload` (any bytes) to `topic` at quality of service 0 (at
    /// most once) or 1 (at least once), retained by the broker for later
    /// subscribers when `retain` is set. Returns once the message is handed
    /// to the client, not when the broker has it. Nothing is queued while
    /// disconnected. Throws Poco::InvalidArgumentException for an invalid
    /// topic (empty, over 65,535 bytes, holding '+', '#' or a NUL byte), a
    /// payload over maxPayload or a QoS other than 0 or 1, and
    /// Poco::IllegalStateException when no broker is configured or the
    /// client is not connected, Poco::IOException when the client refuses,
    /// as it does while maxUnsentMessages or maxUnsentBytes wait for the
    /// broker already (sent, for QoS 1, means acknowledged): a broker that
    /// stops reading cannot make the host's memory grow without bound.
    void publish(const std::string& topic, const std::string& payload, int qos = 0, bool retain = false);

    /// Subscribes `handler` to the topic filter `filter` ('+' for one whole
    /// level, '#' as the last level for any number) at QoS 0 or 1, now when
    /// connected, otherwise at the next connection. Several subscriptions
    /// may share a filter: each is called once per matching message.
    /// Throws Poco::InvalidArgumentException for an invalid filter (empty,
    /// over 65,535 bytes, a NUL byte, '+' or '#' within a level, '#' not
    /// last), an empty handler or a QoS other than 0 or 1.
    [[nodiscard]] MqttSubscription subscribe(const std::string& filter, Handler handler, int qos = 0);

    /// The client's state, for the host's status.
    MqttStatus status() const;

private:
    std::shared_ptr<MqttSubscription::Shared> shared_;
};

} // namespace qrn
