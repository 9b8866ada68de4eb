// The host's MQTT client against brokers that break the protocol, drop
// every connection, take no acknowledgement or hand the session to another
// client with the same id: each is bounded, said in a line and counted in
// the status.
#include "FakeMqttBroker.h"
#include "LogCapture.h"
#include "MqttBroker.h"
#include <quarn/MqttClient.h>

#include <Poco/Exception.h>
#include <Poco/Process.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

namespace qrn::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

MqttSettings quick(const std::string& url)
{
    MqttSettings s;
    s.url = url;
    s.clientId = "hostile-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed());
    s.minRetry = 100ms;
    s.maxRetry = 400ms;
    s.keepAlive = 5s;
    return s;
}

// What a flooding broker managed to send on each connection before the
// connection ended or took no more.
struct Floods
{
    std::mutex mutex;
    std::vector<std::size_t> sent;
    void add(std::size_t n)
    {
        std::lock_guard<std::mutex> lock(mutex);
        sent.push_back(n);
    }
    std::vector<std::size_t> all()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return sent;
    }
};

// A broker that sends QoS 2 messages, which the client never subscribes
// to, and never releases them: the library would keep every one. The
// client ends each such connection at its first, before it reads on.
TEST(MqttHostileBroker, QosTwoMessagesEndTheConnectionAtOnce)
{
    LogCapture log{Poco::Message::PRIO_DEBUG};
    constexpr std::size_t flood = 50000; // of 1 KiB each: more than the sockets' buffers hold
    Floods floods;
    FakeMqttBroker broker([&](Poco::Net::StreamSocket& peer, const FakeMqttBroker::Connect&,
                              const std::atomic<bool>& ending) {
        peer.setSendTimeout(Poco::Timespan(2, 0));
        const std::string payload(1024, 'q');
        std::size_t i = 0;
        try
        {
            for (; i < flood && !ending; ++i)
                FakeMqttBroker::sendAll(peer, FakeMqttBroker::publishPacket("quarn/q2", payload, 2,
                                                                            static_cast<std::uint16_t>(i % 65535 + 1)));
        }
        catch (const Poco::Exception&)
        {
        }
        floods.add(i);
    });
    MqttClient client;
    MqttSubscription s = client.subscribe("quarn/#", [](const std::string&, const std::string&) {});
    client.connect(quick(broker.url()));
    // Twice: the connection after the first is made on a renewed client
    // and ended the same way.
    ASSERT_TRUE(eventually([&] { return client.status().protocolErrors >= 2; }, 30s)) << log.dump();
    const MqttStatus st = client.status();
    EXPECT_EQ(0u, st.received);
    EXPECT_NE(std::string::npos, st.lastError.find("sent a QoS 2 message (on quarn/q2)")) << st.lastError;
    EXPECT_EQ(0u, st.shortConnections) << "a connection the client ended is no connection the broker ended";
    EXPECT_EQ(1u, log.count("MQTT connection to " + broker.url() +
                                " lost: the broker broke the protocol: it sent "
                                "a QoS 2 message (on quarn/q2) to a client that subscribes at QoS 0 and 1 only",
                            Poco::Message::PRIO_WARNING))
        << log.dump();
    for (const std::size_t sent : floods.all())
        EXPECT_LT(sent, flood) << "the client read the whole flood on one connection";
}

// A broker that accepts each connection and drops it at once: the
// connections do not settle, so each counts as a failed attempt and the
// back-off grows as it does for a broker that refuses.
TEST(MqttHostileBroker, ABrokerThatDropsEachConnectionIsRetriedWithBackOff)
{
    LogCapture log{Poco::Message::PRIO_DEBUG};
    FakeMqttBroker broker([](Poco::Net::StreamSocket&, const FakeMqttBroker::Connect&, const std::atomic<bool>&) {});
    MqttClient client;
    const auto start = Clock::now();
    client.connect(quick(broker.url()));
    // Six connections wait at least 100 + 200 + 400 + 400 + 400 ms between
    // them; without the back-off they take milliseconds.
    ASSERT_TRUE(eventually([&] { return broker.connectCount() >= 6; }, 30s)) << log.dump();
    const auto took = Clock::now() - start;
    EXPECT_GE(took, 1400ms) << broker.connectCount() << " connections in "
                            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    ASSERT_TRUE(eventually([&] { return client.status().shortConnections >= 5; }, 10s)) << log.dump();
    const MqttStatus st = client.status();
    EXPECT_EQ("the broker went away", st.lastError);
    // One warning for the lot; the others are counted, at debug level.
    EXPECT_EQ(1u, log.count("MQTT connection to " + broker.url() + " lost", Poco::Message::PRIO_WARNING)) << log.dump();
    const auto lines = log.find("MQTT connection to " + broker.url() + " lost", Poco::Message::PRIO_WARNING);
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(std::string::npos, lines.front().text.find("does another use " + st.clientId + "?"))
        << lines.front().text;
    EXPECT_NE(std::string::npos, lines.front().text.find("next attempt in 100 ms")) << lines.front().text;
}

// A broker that sends QoS 1 messages and never reads what the client
// sends back: the client stops reading once its acknowledgements wait, so
// TCP holds the broker back, and ends the connection after a keep-alive
// period without progress.
TEST(MqttHostileBroker, ABrokerThatTakesNoAcknowledgementIsHeldBackAndDropped)
{
    LogCapture log{Poco::Message::PRIO_INFORMATION};
    // Messages of 7 bytes, each asking for an acknowledgement of 4, sent
    // for as long as they are taken. A client that kept the waiting
    // acknowledgements itself would read on at full speed; one that reads
    // only while they go out reads nothing once the sockets' buffers are
    // full, and ends the connection after a keep-alive period of that.
    constexpr std::size_t chunk = 1000;
    constexpr std::size_t flood = 20000000;
    std::atomic<bool> floodEnded{false};
    FakeMqttBroker broker(
        [&](Poco::Net::StreamSocket& peer, const FakeMqttBroker::Connect&, const std::atomic<bool>& ending) {
            if (floodEnded)
            {
                // The one connection under test is over: the next ones
                // are held, quiet, so that nothing else ends them soon.
                while (!ending)
                    std::this_thread::sleep_for(50ms);
                return;
            }
            peer.setSendTimeout(Poco::Timespan(1, 0));
            std::uint16_t mid = 1;
            std::string packets;
            std::size_t offset = 0;
            try
            {
                for (std::size_t sent = 0; sent < flood && !ending;)
                {
                    if (offset == packets.size())
                    {
                        packets.clear();
                        offset = 0;
                        for (std::size_t i = 0; i < chunk; ++i, mid = static_cast<std::uint16_t>(mid % 65535 + 1))
                            packets += FakeMqttBroker::publishPacket("q", "", 1, mid);
                        sent += chunk;
                    }
                    // Held back, it tries again, as a broker would.
                    offset += FakeMqttBroker::sendSome(peer, packets.data() + offset, packets.size() - offset);
                }
            }
            catch (const Poco::Exception&)
            {
                // The client ended the connection.
            }
            floodEnded = true;
        },
        4096);
    MqttClient client;
    client.connect(quick(broker.url()));
    // What the client had read, as time went by, until it ended the
    // connection.
    struct Sample
    {
        Clock::time_point at;
        std::uint64_t received;
    };
    std::vector<Sample> samples;
    const auto deadline = Clock::now() + 120s; // the whole test takes about 36 s under Wine
    while (client.status().stalls == 0 && Clock::now() < deadline)
    {
        samples.push_back({Clock::now(), client.status().received});
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_GE(client.status().stalls, 1u) << log.dump();
    ASSERT_FALSE(samples.empty());
    EXPECT_GT(samples.back().received, 0u);
    // The connection ended after 5 s in which the broker took nothing: in
    // the last two seconds before it the client read at most the odd
    // message as the socket took a little (a busy machine only makes that
    // fewer), where a client that reads on takes the flood at full speed.
    constexpr std::uint64_t trickle = 1000;
    for (const Sample& sample : samples)
    {
        if (samples.back().at - sample.at <= 2s)
        {
            EXPECT_LE(samples.back().received - sample.received, trickle)
                << "the client read on while its acknowledgements waited";
        }
    }
    const MqttStatus st = client.status();
    EXPECT_NE(std::string::npos, st.lastError.find("the broker took nothing the host sent for 5 s")) << st.lastError;
    EXPECT_EQ(1u, log.count("MQTT connection to " + broker.url() +
                                " lost: the broker took nothing the host sent "
                                "for 5 s",
                            Poco::Message::PRIO_WARNING))
        << log.dump();
}

// Two clients with one id, as two hosts given the same one: the broker
// hands the session to each in turn, ending the other's connection. Each
// takes it back only after its back-off, and says so once.
TEST(MqttHostileBroker, TwoClientsWithOneIdTakeTheSessionOnlyAfterTheBackOff)
{
    LogCapture log{Poco::Message::PRIO_DEBUG};
    MqttBroker broker;
    if (!broker.ready())
        GTEST_SKIP() << broker.why();
    MqttClient first, second;
    const MqttSettings settings = quick(broker.url());
    const auto start = Clock::now();
    first.connect(settings);
    second.connect(settings);
    const auto connects = [&] { return first.status().connects + second.status().connects; };
    // Eight connections: one of the two made four, waiting at least
    // 100 + 200 + 400 ms between them.
    ASSERT_TRUE(eventually([&] { return connects() >= 8; }, 60s)) << log.dump();
    const auto took = Clock::now() - start;
    EXPECT_GE(took, 700ms) << connects() << " connections in "
                           << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    EXPECT_GE(first.status().shortConnections + second.status().shortConnections, 5u);
    EXPECT_LE(log.count("MQTT connection to " + broker.url() + " lost", Poco::Message::PRIO_WARNING), 2u) << log.dump();
    EXPECT_GE(log.count("does another use " + settings.clientId + "?", Poco::Message::PRIO_WARNING), 1u) << log.dump();
}

// Without an id of their own, clients get one each, even in one process
// (as hosts that are each process 1 of their containers), that every
// broker takes.
TEST(MqttHostileBroker, ClientsWithoutAnIdGetDifferentOnesThatEveryBrokerTakes)
{
    MqttSettings s;
    s.url = "tcp://127.0.0.1:1";
    MqttClient first, second;
    first.connect(s);
    second.connect(s);
    const std::string a = first.status().clientId;
    const std::string b = second.status().clientId;
    EXPECT_NE(a, b);
    for (const std::string& id : {a, b})
    {
        SCOPED_TRACE(id);
        EXPECT_LE(id.size(), 23u);
        EXPECT_TRUE(std::regex_match(id, std::regex("quarn-[a-z0-9-]+")));
        EXPECT_NE(std::string::npos, id.find("-" + std::to_string(Poco::Process::id()) + "-"));
    }
}

} // namespace
} // namespace qrn::test
