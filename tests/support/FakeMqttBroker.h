// A broker that is no broker: a loopback server that speaks just enough
// MQTT 3.1.1 to accept a client (it reads the CONNECT and answers with a
// CONNACK) and then does what the test tells it, as a hostile or broken
// broker would. One connection at a time, in the order they come.
#pragma once

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Timespan.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qrn::test {

class FakeMqttBroker
{
public:
    /// What a client said in its CONNECT.
    struct Connect
    {
        std::string clientId;
        std::string user;
        std::string password;
        bool hasUser = false;
        bool hasPassword = false;
    };

    /// Runs on the broker's thread for each accepted connection, after
    /// its CONNACK; the connection is closed when it returns. It must
    /// return by itself, at the latest soon after `ending` is set.
    using Behaviour =
        std::function<void(Poco::Net::StreamSocket& peer, const Connect& connect, const std::atomic<bool>& ending)>;

    /// Listens on a free port of 127.0.0.1. A `receiveBuffer` above 0 is
    /// the size of each connection's receive buffer (SO_RCVBUF), to have
    /// TCP push back on a client sooner.
    explicit FakeMqttBroker(Behaviour behaviour, int receiveBuffer = 0);
    /// Sets `ending` and waits for the behaviour in progress.
    ~FakeMqttBroker();
    FakeMqttBroker(const FakeMqttBroker&) = delete;
    FakeMqttBroker& operator=(const FakeMqttBroker&) = delete;

    unsigned short port() const { return port_; }
    std::string url() const { return "tcp://127.0.0.1:" + std::to_string(port_); }
    /// The CONNECTs answered so far.
    std::vector<Connect> connects() const;
    std::size_t connectCount() const;

    /// A PUBLISH packet; `mid` is left out at QoS 0.
    static std::string publishPacket(const std::string& topic, const std::string& payload, int qos, std::uint16_t mid);
    /// Sends all of `bytes`, or throws Poco::Exception (a time-out set on
    /// the socket, a connection that ended). Never raises SIGPIPE.
    static void sendAll(Poco::Net::StreamSocket& peer, const std::string& bytes);
    /// Sends what the socket takes of `size` bytes within its time-out
    /// (0 when none), or throws Poco::Exception when the connection ended.
    static std::size_t sendSome(Poco::Net::StreamSocket& peer, const char* bytes, std::size_t size);
    /// Reads one packet within `timeout`; false when none came whole.
    static bool readPacket(Poco::Net::StreamSocket& peer, std::string& packet, Poco::Timespan timeout);

private:
    void serve();

    Behaviour behaviour_;
    Poco::Net::ServerSocket listener_;
    unsigned short port_ = 0;
    std::atomic<bool> ending_{false};
    mutable std::mutex mutex_;
    std::vector<Connect> connects_;
    std::thread thread_;
};

} // namespace qrn::test
