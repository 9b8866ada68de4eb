// quarn-host with --mqtt and the example plugins, against a real broker:
// the pings of one plugin reach the other through the broker, a plugin
// replaced by a new report leaves no subscription of its old object behind,
// and the status shows the client.
#include "FaultSupport.h"

#include "FakeMqttBroker.h"
#include "HttpClient.h"
#include "MqttBroker.h"
#include "TempFolder.h"

#include <Poco/Environment.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Path.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace qrn::test {
namespace {

// The counts of the pings example-pong saw over MQTT, in order.
std::vector<int> mqttPings(const std::string& log)
{
    static const std::regex line(R"(example-pong: MQTT quarn/example/ping: .*"count":([0-9]+))");
    std::vector<int> counts;
    std::istringstream in(log);
    std::string text;
    while (std::getline(in, text))
    {
        std::smatch m;
        if (std::regex_search(text, m, line))
            counts.push_back(std::stoi(m[1]));
    }
    return counts;
}

TEST(MqttHostTest, PluginsTalkThroughTheBrokerAndAReplacedOneIsUnsubscribed)
{
    MqttBroker broker;
    if (!broker.ready())
        GTEST_SKIP() << broker.why();
    TempFolder home;
    home.copy(QUARN_EXAMPLE_SERVICE, "microservices/example-ping" QUARN_EXE_SUFFIX);
    home.copy(QUARN_EXAMPLE_SERVICE, "microservices/example-pong" QUARN_EXE_SUFFIX);
    home.copy(QUARN_LIB_Ping, std::string("plugins/") + Poco::Path(QUARN_LIB_Ping).getFileName());
    home.copy(QUARN_LIB_Pong, std::string("plugins/") + Poco::Path(QUARN_LIB_Pong).getFileName());
    // Credentials from the environment, as an operator gives them; the
    // broker takes anonymous clients and ignores them.
    Poco::Environment::set("QUARN_MQTT_USER", "quarn-test");
    Poco::Environment::set("QUARN_MQTT_PASSWORD", "s3cret-pw");
    HostProcess host(QUARN_HOST,
                     {"--home", home.path(), "--listen", "127.0.0.1:0", "--stop-grace", "0", "--mqtt", broker.url()},
                     home.child("host.log"));
    Poco::Environment::set("QUARN_MQTT_PASSWORD", "");
    ASSERT_TRUE(host.waitFor("MQTT connected to " + broker.url())) << host.log();
    ASSERT_TRUE(host.waitFor("example-pong: starting")) << host.log();
    // Pings published by example-ping, seen by example-pong's subscription.
    ASSERT_TRUE(host.waitFor("example-pong: MQTT quarn/example/ping: ", 3)) << host.log();

    // A new report starts a new example-pong object; the old one is stopped
    // and released, and its subscription with it.
    const std::size_t starts = host.count("example-pong: starting");
    const HttpReply reply =
        httpGet(host.port(), "/index/api/all/report?ip=127.0.0.1&port=5999&type=1&guid=example-pong");
    ASSERT_EQ(200, reply.status) << reply.body;
    ASSERT_TRUE(host.waitFor("example-pong: starting", starts + 1)) << host.log();
    const std::size_t seen = mqttPings(host.log()).size();
    ASSERT_TRUE(host.waitFor("example-pong: MQTT quarn/example/ping: ", seen + 8)) << host.log();

    // Each ping reached one object once: a subscription left behind by the
    // old object would show every later ping twice.
    const std::vector<int> counts = mqttPings(host.log());
    std::multiset<int> each(counts.begin(), counts.end());
    for (int c : counts)
        EXPECT_EQ(1u, each.count(c)) << "ping " << c << " was handled " << each.count(c) << " times\n" << host.log();

    const HttpReply status = httpGet(host.port(), "/index/api/all/status");
    ASSERT_EQ(200, status.status);
    const auto object = Poco::JSON::Parser().parse(status.body).extract<Poco::JSON::Object::Ptr>();
    const auto mqtt = object->getObject("mqtt");
    ASSERT_TRUE(mqtt) << status.body;
    EXPECT_TRUE(mqtt->getValue<bool>("connected"));
    EXPECT_EQ(broker.url(), mqtt->getValue<std::string>("broker"));
    const auto subscriptions = mqtt->getArray("subscriptions");
    ASSERT_EQ(1u, subscriptions->size()) << status.body;
    EXPECT_EQ("quarn/example/ping", subscriptions->getObject(0)->getValue<std::string>("filter"));
    EXPECT_EQ(1, subscriptions->getObject(0)->getValue<int>("uses")) << status.body;
    // A broker that behaves: nothing it did was held against it.
    for (const char* count : {"short_connections", "protocol_errors", "stalls"})
        EXPECT_EQ(0, mqtt->getValue<int>(count)) << count << " in " << status.body;
    EXPECT_EQ("", mqtt->getValue<std::string>("last_error")) << status.body;

    EXPECT_EQ(std::string::npos, status.body.find("s3cret-pw"));

    EXPECT_EQ(0, host.requestStop(exitDeadline)) << host.log();
    EXPECT_EQ(0u, host.count("exception in MQTT handler")) << host.log();
    EXPECT_EQ(0u, host.count("MQTT connection to " + broker.url() + " lost")) << "a clean stop is no loss\n"
                                                                              << host.log();
    EXPECT_EQ(1u, host.count("MQTT broker " + broker.url() + ", as user quarn-test")) << host.log();
    EXPECT_EQ(0u, host.count("s3cret-pw")) << "the password was logged";
}

// A host that holds more connections than select() can watch reconnects to
// a broker that went away: its new socket is numbered past 1,024.
TEST(MqttHostTest, ReconnectsWhileItHoldsMoreConnectionsThanSelectCanWatch)
{
#if defined(_WIN32)
    constexpr std::size_t crowd = 500; // Windows has no such bound: the reconnection alone is tested
#else
    constexpr std::size_t crowd = 1100;
#endif
    if (raiseOwnFileLimit() < crowd + 100)
        GTEST_SKIP() << "this process may not open " << crowd + 100 << " files";
    MqttBroker broker;
    if (!broker.ready())
        GTEST_SKIP() << broker.why();
    if (!broker.owned())
        GTEST_SKIP() << "the broker is not this test's to stop";
    TempFolder home;
    home.copy(QUARN_EXAMPLE_SERVICE, "microservices/example-ping" QUARN_EXE_SUFFIX);
    home.copy(QUARN_EXAMPLE_SERVICE, "microservices/example-pong" QUARN_EXE_SUFFIX);
    home.copy(QUARN_LIB_Ping, std::string("plugins/") + Poco::Path(QUARN_LIB_Ping).getFileName());
    home.copy(QUARN_LIB_Pong, std::string("plugins/") + Poco::Path(QUARN_LIB_Pong).getFileName());
    HostProcess host(QUARN_HOST,
                     {"--home", home.path(), "--listen", "127.0.0.1:0", "--stop-grace", "0", "--mqtt", broker.url()},
                     home.child("host.log"));
    ASSERT_TRUE(host.waitFor("MQTT connected to " + broker.url())) << host.log();
    ASSERT_TRUE(host.waitFor("example-pong: MQTT quarn/example/ping: ")) << host.log();

    // Requests begun and never finished: the host keeps them for 10 s.
    std::vector<std::unique_ptr<Poco::Net::StreamSocket>> held;
    const std::string begun = "GET /index/api/all/status HTTP/1.1\r\n";
    for (std::size_t i = 0; i < crowd; ++i)
    {
        held.push_back(std::make_unique<Poco::Net::StreamSocket>(Poco::Net::SocketAddress("127.0.0.1", host.port())));
        held.back()->sendBytes(begun.data(), static_cast<int>(begun.size()));
    }
    broker.restart();
    ASSERT_TRUE(broker.ready()) << broker.why();
    ASSERT_TRUE(host.waitFor("MQTT connected to " + broker.url(), 2)) << host.log();
    const std::size_t seen = mqttPings(host.log()).size();
    EXPECT_TRUE(host.waitFor("example-pong: MQTT quarn/example/ping: ", seen + 2)) << host.log();
    held.clear();
    EXPECT_EQ(0, host.requestStop(exitDeadline)) << host.log();
}

// A host without --mqtt: the plugins still get a client, which says why it
// cannot publish; the status shows it unconfigured. A broker URL the client
// cannot use ends the host at start-up with the reason.
TEST(MqttHostTest, WithoutABrokerTheClientSaysSoAndABadUrlEndsTheHost)
{
    TempFolder home;
    home.mkdir("microservices");
    home.mkdir("plugins");
    {
        HostProcess host(QUARN_HOST, {"--home", home.path(), "--listen", "127.0.0.1:0"}, home.child("host.log"));
        ASSERT_TRUE(host.waitFor("ready, reports to")) << host.log();
        const HttpReply status = httpGet(host.port(), "/index/api/all/status");
        const auto object = Poco::JSON::Parser().parse(status.body).extract<Poco::JSON::Object::Ptr>();
        const auto mqtt = object->getObject("mqtt");
        ASSERT_TRUE(mqtt) << status.body;
        EXPECT_FALSE(mqtt->getValue<bool>("configured"));
        EXPECT_FALSE(mqtt->getValue<bool>("connected"));
        EXPECT_EQ(0, host.requestStop(exitDeadline)) << host.log();
    }
    HostProcess bad(QUARN_HOST, {"--home", home.path(), "--listen", "127.0.0.1:0", "--mqtt", "http://x"},
                    home.child("bad.log"));
    EXPECT_EQ(1, bad.waitExit(exitDeadline)) << bad.log();
    EXPECT_EQ(1u, bad.count("only tcp:// and mqtt:// are supported")) << bad.log();
}

#ifndef _WIN32
// The whole of a file, bytes as they are; empty when it cannot be read.
// Only /proc is read so, which Windows has not.
std::string fileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}
#endif

// The password reaches the broker, from the environment or from a file,
// and is nowhere another process of the machine can read it: not in the
// host's environment as the system shows it (/proc/PID/environ, which
// `ps e` prints) nor on its command line.
TEST(MqttHostTest, ThePasswordReachesTheBrokerAndNoOtherProcess)
{
    TempFolder home;
    home.mkdir("microservices");
    home.mkdir("plugins");
    const std::string secret = "secret-xyz";
    const std::string privateFile = home.write("private.pw", secret + "\n");
    const std::string sharedFile = home.write("shared.pw", secret + "\r\n");
#ifndef _WIN32
    ::chmod(privateFile.c_str(), 0600);
    ::chmod(sharedFile.c_str(), 0644);
#endif
    struct Row
    {
        const char* name;
        std::string password;     // QUARN_MQTT_PASSWORD
        std::string passwordFile; // QUARN_MQTT_PASSWORD_FILE
        bool warned;              // of a file others may read
    };
    const Row rows[] = {
        {"from the environment", secret, "", false},
        {"from a file of its owner's", "", privateFile, false},
#ifndef _WIN32
        {"from a file others may read", "", sharedFile, true},
#endif
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        FakeMqttBroker broker(
            [](Poco::Net::StreamSocket&, const FakeMqttBroker::Connect&, const std::atomic<bool>& ending) {
                while (!ending)
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
            });
        Poco::Environment::set("QUARN_MQTT_USER", "quarn-test");
        Poco::Environment::set("QUARN_MQTT_PASSWORD", row.password);
        Poco::Environment::set("QUARN_MQTT_PASSWORD_FILE", row.passwordFile);
        HostProcess host(QUARN_HOST,
                         {"--home", home.path(), "--listen", "127.0.0.1:0", "--stop-grace", "0", "--mqtt",
                          broker.url()},
                         home.child("host.log"));
        Poco::Environment::set("QUARN_MQTT_USER", "");
        Poco::Environment::set("QUARN_MQTT_PASSWORD", "");
        Poco::Environment::set("QUARN_MQTT_PASSWORD_FILE", "");
        ASSERT_TRUE(host.waitFor("MQTT connected to " + broker.url())) << host.log();
        ASSERT_TRUE(host.waitFor("ready, reports to")) << host.log();
        const auto connects = broker.connects();
        ASSERT_FALSE(connects.empty());
        EXPECT_EQ("quarn-test", connects.front().user);
        EXPECT_TRUE(connects.front().hasPassword);
        EXPECT_EQ(secret, connects.front().password);
#ifndef _WIN32
        const std::string proc = "/proc/" + std::to_string(host.pid());
        const std::string environment = fileBytes(proc + "/environ");
        ASSERT_NE(std::string::npos, environment.find("QUARN_MQTT_USER=")) << "the environment was not read";
        EXPECT_EQ(std::string::npos, environment.find(secret)) << "the password is in " << proc << "/environ";
        EXPECT_EQ(std::string::npos, fileBytes(proc + "/cmdline").find(secret));
#endif
        EXPECT_EQ(row.warned ? 1u : 0u, host.count("MQTT password file " + row.passwordFile +
                                                   " may be read by others than its owner (mode 0644)"))
            << host.log();
        EXPECT_EQ(0, host.requestStop(exitDeadline)) << host.log();
        EXPECT_EQ(0u, host.count(secret)) << "the password was logged";
    }
}

// A password given twice, or in a file that cannot be read, ends the host
// at start-up with the reason, and the password in neither case.
TEST(MqttHostTest, APasswordGivenTwiceOrUnreadableEndsTheHost)
{
    TempFolder home;
    home.mkdir("microservices");
    home.mkdir("plugins");
    const std::string file = home.write("pw", "secret-xyz");
    struct Row
    {
        const char* name;
        std::string password;
        std::string passwordFile;
        std::string says;
    };
    const Row rows[] = {
        {"both", "secret-xyz", file, "give the MQTT password in QUARN_MQTT_PASSWORD or in the file"},
        {"no such file", "", home.child("missing.pw"), "cannot read " + home.child("missing.pw")},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        Poco::Environment::set("QUARN_MQTT_USER", "quarn-test");
        Poco::Environment::set("QUARN_MQTT_PASSWORD", row.password);
        Poco::Environment::set("QUARN_MQTT_PASSWORD_FILE", row.passwordFile);
        HostProcess host(QUARN_HOST, {"--home", home.path(), "--listen", "127.0.0.1:0", "--mqtt", "tcp://127.0.0.1:1"},
                         home.child("host.log"));
        Poco::Environment::set("QUARN_MQTT_USER", "");
        Poco::Environment::set("QUARN_MQTT_PASSWORD", "");
        Poco::Environment::set("QUARN_MQTT_PASSWORD_FILE", "");
        EXPECT_EQ(1, host.waitExit(exitDeadline)) << host.log();
        EXPECT_EQ(1u, host.count(row.says)) << host.log();
        EXPECT_EQ(0u, host.count("secret-xyz")) << host.log();
    }
}

} // namespace
} // namespace qrn::test
