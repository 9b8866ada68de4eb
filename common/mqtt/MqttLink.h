// The connection to the broker under the host's MQTT client: the one place
// that speaks to an MQTT library. Internal to QuarnCommon.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qrn {

/// Where the broker is: a host name or address (IPv6 without brackets)
/// and a port.
struct MqttBrokerAddress
{
    std::string host;
    unsigned short port = 1883;
};

/// What a link needs to know of the client's settings, checked and
/// completed by the client (the client id is never empty here). A type of
/// the link's own, so that the link does not depend on the client it
/// serves.
struct MqttLinkSettings
{
    /// The broker's URL as configured, for log lines and errors only.
    std::string url;
    std::string clientId;
    /// Empty for none; a password only with a user.
    std::string user;
    std::string password;
    std::chrono::seconds keepAlive{30};
    /// The back-off between attempts and the time after which a connection
    /// counts as settled (see the client's settings).
    std::chrono::milliseconds minRetry{1000};
    std::chrono::milliseconds maxRetry{30000};
    std::chrono::milliseconds settled{10000};
    /// Messages and payload bytes that may wait for the broker at once;
    /// publish() refuses more.
    std::size_t maxUnsentMessages = 0;
    std::size_t maxUnsentBytes = 0;
};

/// A connection that ended after the broker had accepted it.
struct MqttLoss
{
    enum class Cause
    {
        /// The broker closed it, or the network failed.
        Closed,
        /// The link ended it: the broker broke the protocol.
        ProtocolViolation,
        /// The link ended it: the broker took nothing of what waited for it
        /// for a keep-alive period.
        Stalled,
    };
    Cause cause = Cause::Closed;
    std::string why;
    /// How long the connection was up.
    std::chrono::milliseconds lasted{0};
    /// When the next attempt is: 0 for at once.
    std::chrono::milliseconds retry{0};
};

/// What a link reports, on the library's threads. Never called with a lock
/// of the link held; the calls of one link do not overlap.
class MqttLinkEvents
{
public:
    virtual ~MqttLinkEvents() = default;
    /// Connected; returns the filters to subscribe to on the new
    /// connection, with their QoS, which the link asks for itself.
    virtual std::vector<std::pair<std::string, int>> linkUp() = 0;
    /// An attempt to connect failed; another follows after the back-off.
    virtual void linkRefused(const std::string& why, std::chrono::milliseconds retry) = 0;
    virtual void linkLost(const MqttLoss& loss) = 0;
    virtual void linkMessage(const std::string& topic, const std::string& payload) = 0;
    /// The broker refused a subscription.
    virtual void linkSubscribeRefused(const std::string& filter, const std::string& why) = 0;
};

/// One connection to one broker, which the link keeps up by itself from
/// start() until it is destroyed: it connects, reconnects with the
/// settings' back-off, and reports through its events.
class MqttLink
{
public:
    virtual ~MqttLink() = default;
    /// Starts connecting. Throws Poco::Exception when the library refuses
    /// the settings.
    virtual void start() = 0;
    /// Hands a message to the library; throws Poco::IOException when it
    /// refuses.
    virtual void publish(const std::string& topic, const std::string& payload, int qos, bool retain) = 0;
    /// Asks the broker; failures come back as events or are retried at the
    /// next connection.
    virtual void subscribe(const std::string& filter, int qos) = 0;
    virtual void unsubscribe(const std::string& filter) = 0;
};

/// The link of this build, to `broker`.
std::unique_ptr<MqttLink> makeMqttLink(const MqttLinkSettings& settings, const MqttBrokerAddress& broker,
                                       MqttLinkEvents& events);

} // namespace qrn
