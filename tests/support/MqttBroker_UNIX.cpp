/*
 * Runs mosquitto and its clients as child processes, and learns how each ended by waiting for it.
 * A child may be reaped only once, so broker_ is reset after its wait and subscriberEnded_
 * remembers that the subscriber was already collected.
 */
#include "MqttBroker.h"

#include <Poco/File.h>
#include <Poco/Pipe.h>
#include <Poco/PipeStream.h>
#include <Poco/StreamCopier.h>

#include <sstream>
#include <signal.h>
#include <sys/wait.h>

namespace qrn::test {

namespace {

const char* const brokerProgram = "/usr/sbin/mosquitto";

} // namespace

bool MqttBroker::canRun()
{
    return Poco::File(brokerProgram).exists();
}

void MqttBroker::prepare(const std::string& config)
{
    config_ = folder_.write("mosquitto.conf", config);
}

MqttBroker::~MqttBroker()
{
    // subscriberRunning() reaps a subscriber that has ended, so only one still running is killed
    // and waited for here.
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
    waitUntilListening();
}

void MqttBroker::kill()
{
    if (!broker_)
        return;
    Poco::Process::kill(*broker_);
    broker_->wait();
    // With the handle gone, a second kill() or the destructor does nothing, and no signal goes to
    // a pid that has been reaped.
    broker_.reset();
}

void MqttBroker::pause()
{
    if (broker_)
        ::kill(static_cast<pid_t>(broker_->id()), SIGSTOP);
}

void MqttBroker::resume()
{
    if (broker_)
        ::kill(static_cast<pid_t>(broker_->id()), SIGCONT);
}

bool MqttBroker::publish(const std::string& topic, const std::string& payload, int qos) const
{
    // The arguments go to the program without a shell, so topic and payload need no quoting.
    Poco::ProcessHandle h =
        Poco::Process::launch("mosquitto_pub", {"-h", "127.0.0.1", "-p", std::to_string(port_), "-t", topic, "-m",
                                                payload, "-q", std::to_string(qos)});
    return h.wait() == 0;
}

// With bytes = 200000, head passes on that many zero bytes, tr turns each into an x, and -s sends
// the whole input as one message. The shell's exit code is that of the last command in the pipe,
// mosquitto_pub.
bool MqttBroker::publishLarge(const std::string& topic, std::size_t bytes) const
{
    // The topic is the tests' own, with no quote in it.
    Poco::ProcessHandle h =
        Poco::Process::launch("/bin/sh", {"-c", "head -c " + std::to_string(bytes) +
                                                    " /dev/zero | tr '\\0' x | mosquitto_pub -h 127.0.0.1 -p " +
                                                    std::to_string(port_) + " -t '" + topic + "' -s"});
    return h.wait() == 0;
}

void MqttBroker::startSubscriber(const std::string& topic, int count)
{
    subscriberOut_ = std::make_unique<Poco::Pipe>();
    subscriberEnded_ = false;
    subscriber_ = std::make_unique<Poco::ProcessHandle>(
        Poco::Process::launch("mosquitto_sub",
                              {"-h", "127.0.0.1", "-p", std::to_string(port_), "-t", topic, "-C", std::to_string(count),
                               "-W", "30"},
                              nullptr, subscriberOut_.get(), nullptr));
}

bool MqttBroker::subscriberRunning()
{
    if (!subscriber_ || subscriberEnded_)
        return false;
    // Reaped here, as an exited child that is not reaped still "runs".
    int status = 0;
    // WNOHANG makes waitpid return 0 while the child runs. Its pid, or -1 on an error, counts as
    // ended.
    subscriberEnded_ = ::waitpid(static_cast<pid_t>(subscriber_->id()), &status, WNOHANG) != 0;
    return !subscriberEnded_;
}

std::string MqttBroker::collect()
{
    if (!subscriber_)
        return {};
    // A few short lines: they fit in the pipe, so mosquitto_sub ends (after
    // its count, or its own 30 s) without being read.
    if (!subscriberEnded_)
        subscriber_->wait();
    // Without the handle, a further collect() returns empty text and subscriberRunning() returns
    // false.
    subscriber_.reset();
    Poco::PipeInputStream in(*subscriberOut_);
    std::ostringstream all;
    Poco::StreamCopier::copyStream(in, all);
    subscriberOut_.reset();
    return all.str();
}

} // namespace qrn::test
