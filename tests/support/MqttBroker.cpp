#include "MqttBroker.h"

#include <Poco/Environment.h>
#include <Poco/File.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/NumberParser.h>
#include <Poco/Pipe.h>
#include <Poco/PipeStream.h>
#include <Poco/StreamCopier.h>

#include <sstream>

#ifndef _WIN32
#include <sys/wait.h>
#endif
#include <thread>

namespace qrn::test {

namespace {

const char* const brokerProgram = "/usr/sbin/mosquitto";

unsigned short freePort()
{
    Poco::Net::ServerSocket probe(Poco::Net::SocketAddress("127.0.0.1", 0));
    return probe.address().port();
}

bool accepts(unsigned short port)
{
    try
    {
        Poco::Net::StreamSocket socket;
        socket.connect(Poco::Net::SocketAddress("127.0.0.1", port), Poco::Timespan(0, 200000));
        return true;
    }
    catch (const Poco::Exception&)
    {
        return false;
    }
}

} // namespace

MqttBroker::MqttBroker()
{
#ifdef _WIN32
    const bool canRun = false;
#else
    const bool canRun = Poco::File(brokerProgram).exists();
#endif
    if (!canRun)
    {
        unsigned port = 0;
        if (Poco::Environment::has("QUARN_TEST_MQTT_PORT") &&
            Poco::NumberParser::tryParseUnsigned(Poco::Environment::get("QUARN_TEST_MQTT_PORT"), port) &&
            port > 0 && port < 65536 && accepts(static_cast<unsigned short>(port)))
            port_ = static_cast<unsigned short>(port);
        else
            why_ = "no mosquitto here and no broker at QUARN_TEST_MQTT_PORT";
        return;
    }
    owned_ = true;
    const unsigned short port = freePort();
    config_ = folder_.write("mosquitto.conf", "listener " + std::to_string(port) +
                                                  " 127.0.0.1\nallow_anonymous true\npersistence false\n");
    port_ = port;
    launch();
}

MqttBroker::~MqttBroker()
{
    if (subscriber_ && subscriberRunning())
    {
        Poco::Process::kill(*subscriber_);
        subscriber_->wait();
    }
    if (broker_)
        kill();
}

void MqttBroker::launch()
{
    broker_ = std::make_unique<Poco::ProcessHandle>(
        Poco::Process::launch(brokerProgram, {"-c", config_}, folder_.path(), nullptr, nullptr, nullptr));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!accepts(port_))
    {
        if (std::chrono::steady_clock::now() > deadline)
        {
            why_ = "mosquitto did not listen on port " + std::to_string(port_) + " within 10 s";
            port_ = 0;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void MqttBroker::kill()
{
    if (!broker_)
        return;
    Poco::Process::kill(*broker_);
    broker_->wait();
    broker_.reset();
}

void MqttBroker::restart()
{
    kill();
    launch();
}

bool MqttBroker::publish(const std::string& topic, const std::string& payload, int qos) const
{
    Poco::ProcessHandle h = Poco::Process::launch(
        "mosquitto_pub", {"-h", "127.0.0.1", "-p", std::to_string(port_), "-t", topic, "-m", payload, "-q",
                          std::to_string(qos)});
    return h.wait() == 0;
}

void MqttBroker::startSubscriber(const std::string& topic, int count)
{
    subscriberOut_ = std::make_unique<Poco::Pipe>();
    subscriberEnded_ = false;
    subscriber_ = std::make_unique<Poco::ProcessHandle>(Poco::Process::launch(
        "mosquitto_sub", {"-h", "127.0.0.1", "-p", std::to_string(port_), "-t", topic, "-C", std::to_string(count),
                          "-W", "10"},
        nullptr, subscriberOut_.get(), nullptr));
}

bool MqttBroker::subscriberRunning()
{
    if (!subscriber_ || subscriberEnded_)
        return false;
#ifndef _WIN32
    // Reaped here, as an exited child that is not reaped still "runs".
    int status = 0;
    subscriberEnded_ = ::waitpid(static_cast<pid_t>(subscriber_->id()), &status, WNOHANG) != 0;
#endif
    return !subscriberEnded_;
}

std::string MqttBroker::collect()
{
    if (!subscriber_)
        return {};
    // A few short lines: they fit in the pipe, so mosquitto_sub ends (after
    // its count, or its own 10 s) without being read.
    if (!subscriberEnded_)
        subscriber_->wait();
    subscriber_.reset();
    Poco::PipeInputStream in(*subscriberOut_);
    std::ostringstream all;
    Poco::StreamCopier::copyStream(in, all);
    subscriberOut_.reset();
    return all.str();
}

} // namespace qrn::test
