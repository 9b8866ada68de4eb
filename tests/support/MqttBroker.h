// A mosquitto broker for the tests, on a free loopback port, and its
// command-line clients. Under Wine these are the Linux programs, run through
// /bin/sh, which Wine starts as Unix processes: they share the loopback, and
// speak to the test through files in a folder under /tmp.
#pragma once

#include "TempFolder.h"

#include <Poco/Pipe.h>
#include <Poco/Process.h>

#include <chrono>
#include <memory>
#include <string>

namespace qrn::test {

class MqttBroker
{
public:
    /// Starts mosquitto on a free port of 127.0.0.1 and waits until it
    /// accepts connections. Where no broker can be started here and
    /// QUARN_TEST_MQTT_PORT names one already running, uses that one, which
    /// cannot be stopped. A broker that does not take `anonymous` clients
    /// refuses every client, as none has a password it knows.
    explicit MqttBroker(bool anonymous = true);
    /// Ends the broker.
    ~MqttBroker();
    MqttBroker(const MqttBroker&) = delete;
    MqttBroker& operator=(const MqttBroker&) = delete;

    /// Whether there is a broker: skip the test when not.
    bool ready() const { return port_ != 0; }
    /// Why there is none.
    const std::string& why() const { return why_; }
    unsigned short port() const { return port_; }
    std::string url() const { return "tcp://127.0.0.1:" + std::to_string(port_); }
    /// Whether this object runs the broker, and can stop and start it.
    bool owned() const { return owned_; }

    /// Kills the broker (SIGKILL: no goodbye to its clients) and waits for it.
    void kill();
    /// Starts it again on the same port.
    void restart();
    /// Stops the broker where it is (SIGSTOP): it holds its connections and
    /// reads nothing from them until resume().
    void pause();
    void resume();

    /// Publishes with mosquitto_pub; true when it exited 0.
    bool publish(const std::string& topic, const std::string& payload, int qos = 0) const;
    /// Publishes `bytes` bytes of 'x' with mosquitto_pub, from its standard
    /// input (a command line holds no more than 128 KiB an argument).
    bool publishLarge(const std::string& topic, std::size_t bytes) const;
    /// Starts mosquitto_sub on `topic` for `count` messages; collect() waits
    /// for it and returns what it printed (one payload a line).
    void startSubscriber(const std::string& topic, int count);
    std::string collect();
    /// Whether mosquitto_sub still runs (it ends after its count).
    bool subscriberRunning();

private:
    static bool canRun();
    static bool accepts(unsigned short port);
    void prepare(const std::string& config);
    void launch();
    void waitUntilListening();

    TempFolder folder_;
#ifdef _WIN32
    // Sends the broker a Unix signal, by name or number, and waits for kill(1).
    void signal(const std::string& name);
    // The folder as the Unix programs name it, and as this program does.
    std::string unixFolder_;
    std::string windowsFolder_;
    int runs_ = 0;
    std::string subscriberDone_;
    std::string subscriberOutput_;
#endif
    std::string config_;
    unsigned short port_ = 0;
    bool owned_ = false;
    std::string why_;
    std::unique_ptr<Poco::ProcessHandle> broker_;
    std::unique_ptr<Poco::ProcessHandle> subscriber_;
    std::unique_ptr<Poco::Pipe> subscriberOut_;
    bool subscriberEnded_ = false;
};

} // namespace qrn::test
