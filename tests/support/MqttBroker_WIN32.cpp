/*
 * Drives the Unix programs through shell commands and learns their results from files in a folder
 * that both sides can reach. Paths inside a command are Unix ones, while those this program opens
 * itself go through windowsPath(). Each command that is waited for writes its result to a file
 * with a new number, so a wait cannot be satisfied by an earlier run.
 */
#include "MqttBroker.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/FileStream.h>
#include <Poco/Process.h>
#include <Poco/String.h>

#include <atomic>
#include <thread>

namespace qrn::test {

namespace {

// Wine maps the Unix root to Z: and starts a Unix program as such; it cannot
// wait for one, so every program reports through a file it writes last.
// Programs are named by their paths: the PATH a Unix process gets from Wine
// is the Windows one.
const char* const shell = "/bin/sh";

// For example, "/tmp/a" becomes "Z:\tmp\a".
std::string windowsPath(const std::string& unixPath)
{
    return "Z:" + Poco::replace(unixPath, "/", "\\");
}

// Inside single quotes the shell takes everything literally except the quote itself, so each one
// closes the text, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string quoted(const std::string& text)
{
    return "'" + Poco::replace(text, "'", "'\\''") + "'";
}

void runShell(const std::string& command)
{
    Poco::Process::launch(shell, {"-c", command});
}

bool waitForFile(const std::string& path, std::chrono::seconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!Poco::File(path).exists())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Every line gets a newline, even a last one that had none, so an exit code of 0 reads as "0\n",
// which is what the publish calls compare with.
std::string fileText(const std::string& path)
{
    Poco::FileInputStream in(path);
    std::string all, line;
    while (std::getline(in, line))
        all += line + "\n";
    return all;
}

} // namespace

bool MqttBroker::canRun()
{
    return Poco::File(windowsPath("/usr/sbin/mosquitto")).exists() &&
           Poco::File(windowsPath("/usr/bin/mosquitto_pub")).exists() && Poco::File(windowsPath(shell)).exists();
}

void MqttBroker::prepare(const std::string& config)
{
    static std::atomic<int> brokers{0};
    // The process id keeps test programs apart, and the counter keeps apart the brokers within one
    // of them.
    unixFolder_ = "/tmp/quarn-test-mqtt-" + std::to_string(Poco::Process::id()) + "-" + std::to_string(++brokers);
    windowsFolder_ = windowsPath(unixFolder_);
    Poco::File(windowsFolder_).createDirectories();
    Poco::FileOutputStream out(windowsFolder_ + "\\mosquitto.conf");
    out << config;
    // Closed before launch(), so that mosquitto finds the whole text in the file.
    out.close();
    config_ = unixFolder_ + "/mosquitto.conf";
}

MqttBroker::~MqttBroker()
{
    if (owned_)
        kill();
    // A subscriber still running ends by its own -W bound.
    try
    {
        // The name is empty when prepare() did not run, and then there is no folder to remove.
        if (!windowsFolder_.empty())
            Poco::File(windowsFolder_).remove(true);
    }
    catch (const Poco::Exception&)
    {
    }
}

void MqttBroker::launch()
{
    // exec: the pid the shell writes is the broker's.
    runShell("echo $$ > " + quoted(unixFolder_ + "/broker.pid") + "; exec /usr/sbin/mosquitto -c " + quoted(config_) +
             " 2>/dev/null");
    waitUntilListening();
}

void MqttBroker::signal(const std::string& name)
{
    const std::string done = unixFolder_ + "/signal-" + std::to_string(++runs_);
    runShell("read pid < " + quoted(unixFolder_ + "/broker.pid") + "; kill -" + name + " $pid; echo $? > " +
             quoted(done));
    waitForFile(windowsPath(done), std::chrono::seconds(30));
}

void MqttBroker::kill()
{
    if (port_ == 0 || !accepts(port_))
        return;
    signal("9");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The broker is no child that could be waited for; a refused connection is the sign that it
    // has gone.
    while (accepts(port_) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

void MqttBroker::pause()
{
    if (owned_)
        signal("STOP");
}

void MqttBroker::resume()
{
    if (owned_)
        signal("CONT");
}

bool MqttBroker::publish(const std::string& topic, const std::string& payload, int qos) const
{
    // const: the run counter is only for file names.
    static std::atomic<int> runs{0};
    const std::string rc = unixFolder_ + "/publish-" + std::to_string(++runs);
    // The code is written under a temporary name and then renamed, so once the awaited file exists
    // it already holds the code.
    runShell("/usr/bin/mosquitto_pub -h 127.0.0.1 -p " + std::to_string(port_) + " -t " + quoted(topic) + " -m " +
             quoted(payload) + " -q " + std::to_string(qos) + "; echo $? > " + quoted(rc + ".tmp") + " && /bin/mv " +
             quoted(rc + ".tmp") + " " + quoted(rc));
    return waitForFile(windowsPath(rc), std::chrono::seconds(30)) && fileText(windowsPath(rc)) == "0\n";
}

bool MqttBroker::publishLarge(const std::string& topic, std::size_t bytes) const
{
    static std::atomic<int> runs{0};
    const std::string rc = unixFolder_ + "/publish-large-" + std::to_string(++runs);
    // The code stored is that of mosquitto_pub, the last command in the pipe.
    runShell("/usr/bin/head -c " + std::to_string(bytes) +
             " /dev/zero | /usr/bin/tr '\\0' x | /usr/bin/mosquitto_pub -h 127.0.0.1 -p " + std::to_string(port_) +
             " -t " + quoted(topic) + " -s; echo $? > " + quoted(rc + ".tmp") + " && /bin/mv " + quoted(rc + ".tmp") +
             " " + quoted(rc));
    return waitForFile(windowsPath(rc), std::chrono::seconds(30)) && fileText(windowsPath(rc)) == "0\n";
}

void MqttBroker::startSubscriber(const std::string& topic, int count)
{
    // Both names share one number. The .done file is written after mosquitto_sub has ended, so by
    // then the .out file is complete.
    const std::string base = unixFolder_ + "/subscriber-" + std::to_string(++runs_);
    subscriberOutput_ = windowsPath(base + ".out");
    subscriberDone_ = windowsPath(base + ".done");
    runShell("/usr/bin/mosquitto_sub -h 127.0.0.1 -p " + std::to_string(port_) + " -t " + quoted(topic) + " -C " +
             std::to_string(count) + " -W 30 > " + quoted(base + ".out") + " 2>/dev/null; echo $? > " +
             quoted(base + ".done"));
}

bool MqttBroker::subscriberRunning()
{
    return !subscriberDone_.empty() && !Poco::File(subscriberDone_).exists();
}

std::string MqttBroker::collect()
{
    if (subscriberDone_.empty())
        return {};
    // Past its own -W bound, and Wine's shell to start it.
    waitForFile(subscriberDone_, std::chrono::seconds(45));
    std::string all = fileText(subscriberOutput_);
    // Forgetting the name makes a second collect() return empty text until another subscriber is
    // started.
    subscriberDone_.clear();
    return all;
}

} // namespace qrn::test
