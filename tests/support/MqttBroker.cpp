/*
 * Chooses the broker a test talks to and waits until it answers; starting and signalling the
 * process is left to the platform's own part of the class. A port_ of 0 means there is no broker,
 * and why_ then tells the reason.
 */
#include "MqttBroker.h"

#include <Poco/Environment.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/NumberParser.h>

#include <thread>

namespace qrn::test {

namespace {

unsigned short freePort()
{
    // Port 0 lets the system pick a free port. The probe closes on return, which leaves the port
    // for mosquitto to bind.
    Poco::Net::ServerSocket probe(Poco::Net::SocketAddress("127.0.0.1", 0));
    return probe.address().port();
}

} // namespace

bool MqttBroker::accepts(unsigned short port)
{
    try
    {
        Poco::Net::StreamSocket socket;
        // The timeout is 0 s plus 200000 microseconds, so one try takes at most about 200 ms.
        socket.connect(Poco::Net::SocketAddress("127.0.0.1", port), Poco::Timespan(0, 200000));
        return true;
    }
    catch (const Poco::Exception&)
    {
        return false;
    }
}

MqttBroker::MqttBroker(bool anonymous)
{
    if (!canRun())
    {
        unsigned port = 0;
        if (Poco::Environment::has("QUARN_TEST_MQTT_PORT") &&
            Poco::NumberParser::tryParseUnsigned(Poco::Environment::get("QUARN_TEST_MQTT_PORT"), port) && port > 0 &&
            port < 65536 && accepts(static_cast<unsigned short>(port)))
            port_ = static_cast<unsigned short>(port);
        else
            why_ = "no mosquitto here and no broker at QUARN_TEST_MQTT_PORT";
        if (!anonymous)
        {
            port_ = 0;
            why_ = "the broker at QUARN_TEST_MQTT_PORT takes anonymous clients";
        }
        return;
    }
    owned_ = true;
    // Chosen before prepare(), because the number is written into the configuration.
    port_ = freePort();
    prepare("listener " + std::to_string(port_) + " 127.0.0.1\nallow_anonymous " + (anonymous ? "true" : "false") +
            "\npersistence false\n");
    launch();
}

void MqttBroker::waitUntilListening()
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!accepts(port_))
    {
        if (std::chrono::steady_clock::now() > deadline)
        {
            // The text is built before port_ is zeroed, as it names the port.
            why_ = "mosquitto did not listen on port " + std::to_string(port_) + " within 30 s";
            port_ = 0;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void MqttBroker::restart()
{
    kill();
    launch();
}

} // namespace qrn::test
