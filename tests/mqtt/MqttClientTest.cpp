// The host's MQTT client against a real broker.
#include "MqttBroker.h"

#include "LogCapture.h"
#include <quarn/MqttClient.h>

#include <Poco/Exception.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/String.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace qrn::test {
namespace {

using namespace std::chrono_literals;

MqttSettings at(const std::string& url)
{
    MqttSettings s;
    s.url = url;
    return s;
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds deadline = 15s)
{
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!condition())
    {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// What a subscription's handler received, in order.
struct Inbox
{
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> messages;

    MqttClient::Handler handler()
    {
        return [this](const std::string& topic, const std::string& payload) {
            std::lock_guard<std::mutex> lock(mutex);
            messages.emplace_back(topic, payload);
        };
    }
    std::size_t size()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return messages.size();
    }
    bool has(const std::string& topic, const std::string& payload)
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& m : messages)
            if (m.first == topic && m.second == payload)
                return true;
        return false;
    }
};

class MqttClientTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!broker.ready())
            GTEST_SKIP() << broker.why();
    }

    MqttSettings settings(const std::string& id)
    {
        MqttSettings s;
        s.url = broker.url();
        s.clientId = id + "-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed());
        s.minRetry = 100ms;
        s.maxRetry = 400ms;
        return s;
    }

    // Subscribes and waits until a message through the broker arrives:
    // the broker has taken the subscription.
    MqttSubscription subscribed(MqttClient& client, const std::string& filter, Inbox& inbox,
                                const std::string& probeTopic)
    {
        MqttSubscription s = client.subscribe(filter, inbox.handler(), 1);
        EXPECT_TRUE(waitUntil([&] {
            broker.publish(probeTopic, "probe");
            return inbox.has(probeTopic, "probe");
        })) << "the subscription to "
            << filter << " never took effect";
        return s;
    }

    LogCapture log{Poco::Message::PRIO_DEBUG};
    MqttBroker broker;
};

TEST(MqttClientAlone, WithoutABrokerItSaysSoAndKeepsSubscriptions)
{
    MqttClient client;
    EXPECT_FALSE(client.configured());
    EXPECT_FALSE(client.connected());
    try
    {
        client.publish("quarn/x", "1");
        FAIL() << "published without a broker";
    }
    catch (const Poco::IllegalStateException& e)
    {
        EXPECT_NE(std::string::npos, e.displayText().find("--mqtt")) << e.displayText();
    }
    Inbox inbox;
    MqttSubscription s = client.subscribe("quarn/#", inbox.handler());
    EXPECT_TRUE(s.active());
    const MqttStatus st = client.status();
    EXPECT_FALSE(st.configured);
    ASSERT_EQ(1u, st.subscriptions.size());
    EXPECT_EQ("quarn/#", st.subscriptions[0].first);
    s.cancel();
    EXPECT_FALSE(s.active());
    EXPECT_TRUE(client.status().subscriptions.empty());
}

TEST(MqttClientAlone, BadArgumentsAreRefusedWithTheReason)
{
    MqttClient client;
    struct Row
    {
        const char* name;
        std::function<void()> call;
        const char* says;
    };
    const Row rows[] = {
        {"wildcard topic", [&] { client.publish("a/+", "x"); }, "wildcard"},
        {"empty topic", [&] { client.publish("", "x"); }, "empty topic"},
        {"payload too big", [&] { client.publish("a", std::string(MqttClient::maxPayload + 1, 'x')); }, "bytes"},
        {"QoS 2", [&] { client.publish("a", "x", 2); }, "QoS 2"},
        {"# inside", [&] { (void)client.subscribe("a/#/b", [](const std::string&, const std::string&) {}); },
         "before its last level"},
        {"+ in a level", [&] { (void)client.subscribe("a+", [](const std::string&, const std::string&) {}); },
         "inside a level"},
        {"no handler", [&] { (void)client.subscribe("a", nullptr); }, "no handler"},
        {"https URL", [&] { client.connect(at("https://127.0.0.1:1")); }, "only tcp://"},
        {"credentials in the URL", [&] { client.connect(at("tcp://u:secret@127.0.0.1:1883")); }, "must not hold"},
        {"no host", [&] { client.connect(at("tcp://:1883")); }, "host"},
        {"keep-alive under 5 s",
         [&] {
             MqttSettings s = at("tcp://127.0.0.1:1883");
             s.keepAlive = std::chrono::seconds(2);
             client.connect(s);
         },
         "keep-alive"},
        {"password without a user",
         [&] {
             MqttSettings s = at("tcp://127.0.0.1:1883");
             s.password = "secret";
             client.connect(s);
         },
         "needs a user"},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        try
        {
            row.call();
            ADD_FAILURE() << "accepted";
        }
        catch (const Poco::InvalidArgumentException& e)
        {
            EXPECT_NE(std::string::npos, e.displayText().find(row.says)) << e.displayText();
            EXPECT_EQ(std::string::npos, e.displayText().find("secret"));
        }
    }
    EXPECT_FALSE(client.configured());
}

// Both ways through the broker: what an outside client publishes reaches a
// handler, what the host's client publishes reaches an outside subscriber,
// and two subscriptions (two plugins) talk through the broker.
TEST_F(MqttClientTest, MessagesCrossTheBrokerBothWays)
{
    MqttClient client;
    client.connect(settings("both-ways"));
    ASSERT_TRUE(waitUntil([&] { return client.connected(); })) << log.dump();
    EXPECT_EQ(1u, log.count("MQTT connected to " + broker.url(), Poco::Message::PRIO_INFORMATION)) << log.dump();

    Inbox fromOutside;
    MqttSubscription in = subscribed(client, "quarn/in/+", fromOutside, "quarn/in/probe");
    ASSERT_TRUE(broker.publish("quarn/in/a", "hello from outside", 1));
    ASSERT_TRUE(waitUntil([&] { return fromOutside.has("quarn/in/a", "hello from outside"); }));

    // mosquitto_sub tells nobody when it has subscribed: publish until it
    // has taken its one message and ended.
    broker.startSubscriber("quarn/out", 1);
    EXPECT_TRUE(waitUntil([&] {
        client.publish("quarn/out", "hello from the host", 1);
        std::this_thread::sleep_for(100ms);
        return !broker.subscriberRunning();
    }));
    EXPECT_EQ("hello from the host\n", broker.collect());

    // Two subscribers of one client, as two plugins: each gets every match
    // once, and a binary payload arrives whole.
    Inbox first, second;
    MqttSubscription a = subscribed(client, "quarn/ping", first, "quarn/ping");
    MqttSubscription b = client.subscribe("quarn/#", second.handler());
    const std::string binary("\0\x01\xff ping", 8);
    ASSERT_TRUE(waitUntil([&] {
        client.publish("quarn/ping", binary, 1);
        return first.has("quarn/ping", binary) && second.has("quarn/ping", binary);
    }));
    // A handler may publish: a reply from inside a handler arrives.
    Inbox replies;
    MqttSubscription replier = client.subscribe("quarn/ask", [&](const std::string&, const std::string& payload) {
        client.publish("quarn/reply", "re: " + payload, 1);
    });
    MqttSubscription replyWatch = subscribed(client, "quarn/reply", replies, "quarn/reply");
    ASSERT_TRUE(waitUntil([&] {
        broker.publish("quarn/ask", "q1");
        return replies.has("quarn/reply", "re: q1");
    }));

    const MqttStatus st = client.status();
    EXPECT_TRUE(st.connected);
    EXPECT_EQ(broker.url(), st.broker);
    EXPECT_EQ(5u, st.subscriptions.size());
    EXPECT_GE(st.published, 2u);
    EXPECT_EQ(0u, log.count("", Poco::Message::PRIO_WARNING)) << log.dump();
}

TEST_F(MqttClientTest, ReconnectsAfterTheBrokerWentAwayAndSubscribesAgain)
{
    if (!broker.owned())
        GTEST_SKIP() << "the broker is not this test's to stop";
    MqttClient client;
    client.connect(settings("reconnect"));
    ASSERT_TRUE(waitUntil([&] { return client.connected(); })) << log.dump();
    Inbox inbox;
    MqttSubscription s = subscribed(client, "quarn/device/#", inbox, "quarn/device/probe");

    broker.kill();
    ASSERT_TRUE(waitUntil([&] { return !client.connected(); }, 60s)) << "the loss was never noticed";
    ASSERT_TRUE(log.waitFor("MQTT connection to " + broker.url() + " lost", 1, Poco::Message::PRIO_WARNING));
    try
    {
        client.publish("quarn/device/x", "while down");
        ADD_FAILURE() << "published while disconnected";
    }
    catch (const Poco::IllegalStateException& e)
    {
        EXPECT_NE(std::string::npos, e.displayText().find("not connected")) << e.displayText();
    }
    // Attempts fail while the broker is down: one warning for the outage.
    std::this_thread::sleep_for(1s);
    broker.restart();
    ASSERT_TRUE(broker.ready()) << broker.why();
    ASSERT_TRUE(waitUntil([&] { return client.connected(); })) << log.dump();
    EXPECT_LE(log.count("MQTT cannot connect to", Poco::Message::PRIO_WARNING), 1u) << log.dump();
    EXPECT_EQ(2u, log.count("MQTT connected to", Poco::Message::PRIO_INFORMATION)) << log.dump();
    EXPECT_EQ(2u, client.status().connects);

    // The subscription works again without being made again.
    ASSERT_TRUE(waitUntil([&] {
        broker.publish("quarn/device/after", "back");
        return inbox.has("quarn/device/after", "back");
    })) << log.dump();
}

// A broker that stops reading: what waits for it is bounded, publish says
// so, and once it reads again the client goes on over the same connection.
TEST_F(MqttClientTest, ABrokerThatStopsReadingBoundsWhatWaitsForIt)
{
    if (!broker.owned())
        GTEST_SKIP() << "the broker is not this test's to stop";
    MqttClient client;
    client.connect(settings("stalled"));
    ASSERT_TRUE(waitUntil([&] { return client.connected(); })) << log.dump();
    broker.pause();
    const std::string payload(1000, 'p');
    std::size_t accepted = 0;
    std::string refusal;
    // The socket's buffers take some megabytes before anything waits.
    for (std::size_t i = 0; i < 100000 && refusal.empty(); ++i)
    {
        try
        {
            client.publish("quarn/stalled", payload);
            ++accepted;
        }
        catch (const Poco::IOException& e)
        {
            refusal = e.displayText();
        }
    }
    broker.resume();
    ASSERT_FALSE(refusal.empty()) << accepted << " messages taken while the broker read nothing";
    EXPECT_NE(std::string::npos, refusal.find(std::to_string(MqttClient::maxUnsentMessages) + " messages")) << refusal;
    EXPECT_TRUE(waitUntil([&] {
        try
        {
            client.publish("quarn/stalled", "again");
            return true;
        }
        catch (const Poco::IOException&)
        {
            return false;
        }
    })) << log.dump();
    EXPECT_TRUE(client.connected());
    EXPECT_EQ(1u, client.status().connects);
}

// Nothing listens where the broker should be: the system's reason, which
// the library's read would lose when it closes the socket.
TEST(MqttClientRefused, NothingListeningIsSaidInTheSystemsWords)
{
    LogCapture log{Poco::Message::PRIO_DEBUG};
    unsigned short port = 0;
    {
        Poco::Net::ServerSocket probe(Poco::Net::SocketAddress("127.0.0.1", 0));
        port = probe.address().port();
    }
    MqttClient client;
    client.connect(at("tcp://127.0.0.1:" + std::to_string(port)));
    ASSERT_TRUE(log.waitFor("MQTT cannot connect to", 1, Poco::Message::PRIO_WARNING)) << log.dump();
    const std::string line = log.find("MQTT cannot connect to", Poco::Message::PRIO_WARNING).front().text;
    EXPECT_NE(std::string::npos, Poco::toLower(line).find("refused")) << line;
    EXPECT_FALSE(client.connected());
}

// One message over the handlers' whole inbox, from another client of the
// broker, while a handler is held: it is dropped alone, and the messages
// waiting before and after it are all delivered.
TEST_F(MqttClientTest, AMessageOverTheInboxIsDroppedAloneAndTakesNoOtherWithIt)
{
    MqttClient client;
    client.connect(settings("oversize"));
    ASSERT_TRUE(waitUntil([&] { return client.connected(); })) << log.dump();
    std::mutex gate;
    Inbox inbox;
    std::atomic<int> calls{0};
    const MqttClient::Handler record = inbox.handler();
    MqttSubscription s = client.subscribe("quarn/big/#", [&](const std::string& topic, const std::string& payload) {
        ++calls;
        std::lock_guard<std::mutex> pass(gate);
        record(topic, payload);
    });
    // After the subscription: the gate opens first however the test ends.
    std::unique_lock<std::mutex> held(gate);
    ASSERT_TRUE(waitUntil([&] {
        broker.publish("quarn/big/probe", "probe");
        std::this_thread::sleep_for(50ms);
        return calls > 0;
    }));
    const std::uint64_t before = client.status().received;
    ASSERT_TRUE(broker.publish("quarn/big/small", "waiting before"));
    ASSERT_TRUE(broker.publishLarge("quarn/big/huge", 17 * 1024 * 1024));
    ASSERT_TRUE(broker.publish("quarn/big/small", "waiting after"));
    ASSERT_TRUE(waitUntil([&] { return client.status().received >= before + 3; }, 30s)) << log.dump();
    held.unlock();
    ASSERT_TRUE(waitUntil([&] { return inbox.has("quarn/big/small", "waiting after"); })) << log.dump();
    EXPECT_TRUE(inbox.has("quarn/big/small", "waiting before"));
    EXPECT_EQ(1u, client.status().dropped);
    EXPECT_EQ(1u, log.count("MQTT message on quarn/big/huge dropped: 17825792 bytes", Poco::Message::PRIO_WARNING))
        << log.dump();
    EXPECT_EQ(0u, log.count("MQTT handlers fall behind")) << log.dump();
    EXPECT_TRUE(client.connected());
}

// A broker that refuses the client: the reason once, then attempts after
// the back-off at debug level, and a client that says it is not connected.
TEST(MqttClientRefused, TheReasonIsLoggedOnceAndTheClientKeepsTrying)
{
    LogCapture log{Poco::Message::PRIO_DEBUG};
    MqttBroker broker(false);
    if (!broker.ready())
        GTEST_SKIP() << broker.why();
    MqttClient client;
    MqttSettings s = at(broker.url());
    s.minRetry = 100ms;
    s.maxRetry = 200ms;
    client.connect(s);
    EXPECT_TRUE(log.waitFor("MQTT cannot connect to " + broker.url() +
                                ": Connection Refused: not authorised; next attempt in 100 ms",
                            1, Poco::Message::PRIO_WARNING))
        << log.dump();
    EXPECT_TRUE(log.waitFor("MQTT cannot connect to " + broker.url() +
                                ": Connection Refused: not authorised; next attempt in 200 ms",
                            2, Poco::Message::PRIO_DEBUG))
        << log.dump();
    EXPECT_EQ(1u, log.count("MQTT cannot connect to", Poco::Message::PRIO_WARNING)) << log.dump();
    EXPECT_FALSE(client.connected());
    EXPECT_EQ(0u, client.status().connects);
    EXPECT_THROW(client.publish("quarn/x", "1"), Poco::IllegalStateException);
}

// A handler that throws costs only itself; an ended subscription is never
// called again, and ending it waits for a call in progress, so that an
// object released right after holds no handler that still runs.
TEST_F(MqttClientTest, HandlersThatThrowOrEndAreKeptApart)
{
    MqttClient client;
    client.connect(settings("handlers"));
    ASSERT_TRUE(waitUntil([&] { return client.connected(); })) << log.dump();

    MqttSubscription thrower = client.subscribe("quarn/h", [](const std::string&, const std::string&) {
        throw std::runtime_error("handler broke");
    });
    Inbox inbox;
    MqttSubscription good = subscribed(client, "quarn/h", inbox, "quarn/h");
    EXPECT_TRUE(log.waitFor("exception in MQTT handler of quarn/h, error: handler broke", 1, Poco::Message::PRIO_ERROR))
        << log.dump();

    // A slow handler is running when its subscription is ended from here.
    std::mutex m;
    std::condition_variable cv;
    bool inside = false;
    std::atomic<int> calls{0};
    std::atomic<bool> returned{false};
    MqttSubscription slow = client.subscribe("quarn/slow", [&](const std::string&, const std::string&) {
        ++calls;
        {
            std::lock_guard<std::mutex> lock(m);
            inside = true;
        }
        cv.notify_all();
        std::this_thread::sleep_for(300ms);
        returned = true;
    });
    ASSERT_TRUE(waitUntil([&] {
        broker.publish("quarn/slow", "1");
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, 200ms, [&] { return inside; });
    }));
    slow.cancel();
    EXPECT_TRUE(returned) << "cancel returned while the handler still ran";
    EXPECT_FALSE(slow.active());
    const int before = calls;
    broker.publish("quarn/slow", "2");
    // The good subscription, made earlier, sees a later message: the slow
    // one had its chance to be called too.
    ASSERT_TRUE(broker.publish("quarn/h", "after"));
    ASSERT_TRUE(waitUntil([&] { return inbox.has("quarn/h", "after"); }));
    EXPECT_EQ(before, calls.load());

    // A subscription ended from inside its own handler.
    // (The handle is guarded: what orders its assignment before the
    // handler's call is the broker, which no race detector sees.)
    std::atomic<int> selfCalls{0};
    std::mutex selfMutex;
    MqttSubscription self;
    MqttSubscription made = client.subscribe("quarn/self", [&](const std::string&, const std::string&) {
        ++selfCalls;
        std::lock_guard<std::mutex> lock(selfMutex);
        self.cancel();
    });
    {
        std::lock_guard<std::mutex> lock(selfMutex);
        self = std::move(made);
    }
    ASSERT_TRUE(waitUntil([&] {
        broker.publish("quarn/self", "x");
        return selfCalls > 0;
    }));
    EXPECT_TRUE(waitUntil([&] {
        std::lock_guard<std::mutex> lock(selfMutex);
        return !self.active();
    }));
    broker.publish("quarn/self", "y");
    ASSERT_TRUE(broker.publish("quarn/h", "last"));
    ASSERT_TRUE(waitUntil([&] { return inbox.has("quarn/h", "last"); }));
    EXPECT_EQ(1, selfCalls.load());
}

// Another client of the broker floods a handler that cannot keep up: the
// messages past the inbox's bound are dropped, oldest first, with one
// warning; the client keeps what it holds and goes on.
TEST_F(MqttClientTest, AFloodPastTheInboxIsDroppedOldestFirstAndTheClientGoesOn)
{
    MqttClient client;
    client.connect(settings("flooded"));
    MqttClient sender;
    sender.connect(settings("flooder"));
    ASSERT_TRUE(waitUntil([&] { return client.connected() && sender.connected(); })) << log.dump();

    std::mutex gate;
    std::mutex gotMutex;
    std::vector<std::string> got;
    std::atomic<int> calls{0};
    MqttSubscription s = client.subscribe("quarn/flood", [&](const std::string&, const std::string& payload) {
        ++calls;
        std::lock_guard<std::mutex> pass(gate);
        std::lock_guard<std::mutex> lock(gotMutex);
        got.push_back(payload);
    });
    // Taken after the subscription, so that however the test ends the gate
    // opens before the subscription's end waits for the held handler.
    std::unique_lock<std::mutex> held(gate);
    // The handler is held inside its first call.
    ASSERT_TRUE(waitUntil([&] {
        sender.publish("quarn/flood", "first");
        std::this_thread::sleep_for(50ms);
        return calls > 0;
    }));
    const std::uint64_t before = client.status().received;
    constexpr int flood = 12000;
    for (int i = 0; i < flood; ++i)
    {
        // The sender may hold as many unsent as it may on a loaded machine.
        for (int tries = 0;; ++tries)
        {
            try
            {
                sender.publish("quarn/flood", std::to_string(i));
                break;
            }
            catch (const Poco::IOException&)
            {
                ASSERT_LT(tries, 10000) << "the sender never took message " << i;
                std::this_thread::sleep_for(1ms);
            }
        }
    }
    ASSERT_TRUE(waitUntil([&] { return client.status().received >= before + flood; }, 60s))
        << client.status().received - before << " of " << flood << " arrived";
    const std::uint64_t dropped = client.status().dropped;
    EXPECT_GT(dropped, 0u);
    EXPECT_LE(dropped, static_cast<std::uint64_t>(flood));
    EXPECT_EQ(1u, log.count("MQTT handlers fall behind", Poco::Message::PRIO_WARNING)) << log.dump();

    held.unlock();
    ASSERT_TRUE(waitUntil(
        [&] {
            std::lock_guard<std::mutex> lock(gotMutex);
            return !got.empty() && got.back() == std::to_string(flood - 1);
        },
        60s));
    std::lock_guard<std::mutex> lock(gotMutex);
    // The oldest went: the first of the flood is gone, the newest is there.
    EXPECT_EQ(got.end(), std::find(got.begin(), got.end(), "0"));
    EXPECT_TRUE(client.connected());
}

} // namespace
} // namespace qrn::test
