// The plugin message intake and its dispatcher.
#include "PluginHostFixture.h"

#include <quarn/PluginManager.h>

#ifdef __linux__
#include <dirent.h>
#include <sched.h>
#include <sys/types.h>

#include <map>
#endif

namespace qrn::test {
namespace {

class MessageBusTest : public PluginHostTest
{
protected:
    void SetUp() override
    {
        PluginHostTest::SetUp();
        load({"ProbeA", "ProbeB", "ProbeC"});
        ASSERT_NE(0, reportAndWaitStart(guidA, 5001));
        ASSERT_NE(0, reportAndWaitStart(guidB, 5002));
        ASSERT_TRUE(log.waitFor("started plugin, guid: probe-b"));
        log.clear();
    }

    // Events of the deliveries, in order, as "guid text".
    static std::vector<std::string> deliveries()
    {
        std::vector<std::string> out;
        for (const probe::Event& e : probe::eventsOf("", "onMessage"))
            out.push_back(e.guid + " " + e.detail);
        return out;
    }

    static std::size_t indexOf(const std::string& guid, const std::string& call, const std::string& detail)
    {
        const auto all = probe::events();
        for (std::size_t i = 0; i < all.size(); ++i)
            if (all[i].guid == guid && all[i].call == call && all[i].detail == detail)
                return i;
        return all.size();
    }
};

TEST_F(MessageBusTest, RecipientsGetTheExactTextInToOrder)
{
    const std::string text = "{ \"to\" : [\"probe-b\", \"probe-a\"],\n  \"z\": 1, \"a\": [1, 2.50, \"\\u00e9\"] }";
    send(guidA, text);
    sync(guidA);

    const std::vector<std::string> expected = {"probe-b " + text, "probe-a " + text,
                                               "probe-a {\"to\":[\"probe-a\"],\"sync\":1}"};
    EXPECT_EQ(expected, deliveries()) << probe::dump();
    EXPECT_TRUE(log.lines().empty()) << log.dump();
}

// At debug level the sender's side of each message (its size and its
// recipients), at trace level each delivery; nothing at information.
TEST_F(MessageBusTest, DebugAndTraceLinesFollowAMessage)
{
    LogCapture detail(Poco::Message::PRIO_TRACE);
    const std::string text = "{\"to\":[\"probe-b\", 7, \"probe-a\"]}";
    send(guidA, text);
    sync(guidA);
    EXPECT_EQ(1u,
              detail.count("message sent, " + std::to_string(text.size()) + " bytes, to probe-b, (not a guid), probe-a",
                           Poco::Message::PRIO_DEBUG))
        << detail.dump();
    EXPECT_EQ(1u, detail.count("message delivered to probe-b, " + std::to_string(text.size()) + " bytes",
                               Poco::Message::PRIO_TRACE))
        << detail.dump();
    EXPECT_EQ(1u, detail.count("message delivered to probe-a, " + std::to_string(text.size()) + " bytes",
                               Poco::Message::PRIO_TRACE))
        << detail.dump();
}

TEST_F(MessageBusTest, EachElementOfToIsServedOnItsOwn)
{
    struct Row
    {
        std::string to;
        std::vector<std::string> receivers;
        std::size_t errorLines;
        std::string error;
    };
    const std::vector<Row> rows = {
        {R"([null, 42, "probe-b"])", {guidB}, 1, "Bad cast exception"},
        {R"([{"guid":"probe-a"}, ["probe-a"], true, "probe-b"])", {guidB}, 3, "Bad cast exception"},
        {R"(["probe-b", "probe-b", "probe-a"])", {guidB, guidB, guidA}, 0, ""},
        {R"(["nobody", "probe-c", "Probe-B", "probe-b "])", {}, 0, ""},
    };
    int n = 0;
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.to);
        probe::clearEvents();
        log.clear();
        const std::string text = R"({"row":)" + std::to_string(++n) + R"(,"to":)" + row.to + "}";
        send(guidA, text);
        sync(guidA);

        std::vector<std::string> got;
        for (const probe::Event& e : probe::eventsOf("", "onMessage"))
            if (e.detail == text)
                got.push_back(e.guid);
        EXPECT_EQ(row.receivers, got);
        const auto errors = log.find("exception in event callback, error: ", Poco::Message::PRIO_ERROR);
        EXPECT_EQ(row.errorLines, errors.size()) << log.dump();
        for (const LogLine& line : errors)
        {
            EXPECT_NE(std::string::npos, line.text.find(row.error)) << line.text;
            EXPECT_NE(std::string::npos, line.text.find(", message: " + text)) << line.text;
        }
        EXPECT_EQ(row.errorLines, log.lines().size()) << log.dump();
    }
}

TEST_F(MessageBusTest, TextsThatAreNotQueued)
{
    struct Row
    {
        std::string text;
        std::size_t criticalLines;
    };
    const std::vector<Row> rows = {
        {"not json {\"to\":[\"probe-b\"]}", 1},
        {"{\"to\":[\"probe-b\"]", 1},
        {"[{\"to\":[\"probe-b\"]}]", 1},
        {"\"probe-b\"", 1},
        {"42", 1},
        {"{}", 0},
        {"{\"To\":[\"probe-b\"]}", 0},
        {"{\"to\":\"probe-b\"}", 0},
        {"{\"to\":7}", 0},
        {"{\"to\":null}", 0},
        {"{\"to\":{\"probe-b\":1}}", 0},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.text);
        probe::clearEvents();
        log.clear();
        send(guidA, row.text);
        EXPECT_EQ(row.criticalLines, log.count("", Poco::Message::PRIO_CRITICAL)) << log.dump();
        EXPECT_EQ(row.criticalLines, log.lines().size()) << log.dump();
        // The marker comes after it in the queue: had it been queued, B would
        // have had it first.
        sync(guidB);
        ASSERT_EQ(1u, received(guidB).size()) << probe::dump();
        EXPECT_TRUE(received(guidA).empty());
    }
}

TEST_F(MessageBusTest, EmptyToIsQueuedAndReachesNobody)
{
    const std::string text = R"({"to":[],"x":1})";
    send(guidA, text);
    sync(guidA);
    EXPECT_EQ(std::vector<std::string>{"probe-a {\"to\":[\"probe-a\"],\"sync\":1}"}, deliveries());
    EXPECT_TRUE(log.lines().empty()) << log.dump();
}

TEST_F(MessageBusTest, RecipientThatThrowsCostsOnlyItself)
{
    struct Row
    {
        std::string kind;
        std::string error;
    };
    for (const Row& row : {Row{"poco", "Illegal state: probe fault in onMessage"},
                           Row{"std", "probe fault in onMessage"}, Row{"int", "unknown exception"}})
    {
        SCOPED_TRACE(row.kind);
        probe::clearEvents();
        log.clear();
        const std::string text =
            R"({"to":["probe-a","probe-b"],"cmd":"throw","who":"probe-a","kind":")" + row.kind + "\"}";
        send(guidB, text);
        ASSERT_TRUE(probe::waitForDetail(guidB, "onMessage", text));
        ASSERT_EQ(1u, log.lines().size()) << log.dump();
        EXPECT_EQ(Poco::Message::PRIO_ERROR, log.lines()[0].priority);
        EXPECT_EQ("exception in event callback, error: " + row.error + ", message: " + text, log.lines()[0].text);
        // The thrower still gets the next message.
        sync(guidA);
    }
}

TEST_F(MessageBusTest, MessageSentFromInsideOnMessageComesInALaterBatch)
{
    const std::string inner = R"({"to":["probe-b"],"inner":true})";
    const std::string outer = R"({"to":["probe-a","probe-b"],"cmd":"send","who":"probe-a","text":")" +
                              std::string(R"({\"to\":[\"probe-b\"],\"inner\":true})") + "\"}";
    send(guidB, outer);
    ASSERT_TRUE(probe::waitForDetail(guidB, "onMessage", inner)) << probe::dump();

    // A's send returned at once, while A's onMessage was still running; B
    // got the outer message before the inner one, and the inner one only
    // after A's onMessage had returned.
    const std::size_t sent = indexOf(guidA, "sent", inner);
    const std::size_t aDone = indexOf(guidA, "onMessage-done", outer);
    const std::size_t bOuter = indexOf(guidB, "onMessage", outer);
    const std::size_t bInner = indexOf(guidB, "onMessage", inner);
    const std::size_t end = probe::events().size();
    ASSERT_LT(sent, end);
    ASSERT_LT(bInner, end);
    EXPECT_LT(sent, aDone);
    EXPECT_LT(aDone, bOuter);
    EXPECT_LT(bOuter, bInner);
    EXPECT_TRUE(log.lines().empty()) << log.dump();
}

// While the dispatcher is held inside A's onMessage, 52 messages come in for
// B. The 52nd finds 51 waiting and discards them. The held message still
// reaches its other recipient; whatever else its batch held is abandoned;
// the 52nd is delivered next.
TEST_F(MessageBusTest, OverflowDiscardsTheWaitingMessagesAndAbandonsTheBatch)
{
    struct Row
    {
        std::string name;
        bool heldMessageHasFollowers;
    };
    for (const Row& row : {Row{"held message last of its batch", false}, Row{"held message with followers", true}})
    {
        SCOPED_TRACE(row.name);
        probe::clearEvents();
        log.clear();
        const std::string held =
            R"({"to":["probe-a","probe-b"],"cmd":"block","who":"probe-a","row":")" + row.name + "\"}";
        std::vector<std::string> followers;
        if (row.heldMessageHasFollowers)
        {
            // Hold the dispatcher once first, so that the held message and
            // its followers wait together and form one batch.
            const std::string first = R"({"to":["probe-a"],"cmd":"block","who":"probe-a"})";
            send(guidB, first);
            ASSERT_TRUE(probe::waitFor(guidA, "blocked", 1));
            send(guidB, held);
            for (int i = 0; i < 3; ++i)
            {
                followers.push_back(R"({"to":["probe-b"],"follower":)" + std::to_string(i) + "}");
                send(guidB, followers.back());
            }
            probe::gateRelease();
            ASSERT_TRUE(probe::waitFor(guidA, "blocked", 2));
        }
        else
        {
            send(guidB, held);
            ASSERT_TRUE(probe::waitFor(guidA, "blocked", 1));
        }
        std::vector<std::string> flood;
        for (int i = 1; i <= 52; ++i)
        {
            flood.push_back(R"({"to":["probe-b"],"seq":)" + std::to_string(i) + "}");
            send(guidA, flood.back());
        }
        probe::gateRelease();
        sync(guidB);

        // Nothing of the flood but its last message, and none of the
        // followers, reached B; the marker came after.
        const auto got = received(guidB);
        ASSERT_EQ(3u, got.size()) << probe::dump();
        EXPECT_EQ(held, got[0]);
        EXPECT_EQ(flood.back(), got[1]);
        EXPECT_NE(std::string::npos, got[2].find("\"sync\":"));
        EXPECT_TRUE(log.lines().empty()) << log.dump();
    }
}

#ifdef __linux__
// Binds every thread of this process, the dispatcher among them, to the
// core the calling thread runs on; gives each its own cores back at the end.
class AllThreadsOnOneCore
{
public:
    AllThreadsOnOneCore()
    {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(::sched_getcpu(), &one);
        DIR* tasks = ::opendir("/proc/self/task");
        if (!tasks)
            return;
        while (const dirent* entry = ::readdir(tasks))
        {
            const pid_t tid = static_cast<pid_t>(std::atoi(entry->d_name));
            cpu_set_t own;
            if (tid <= 0 || ::sched_getaffinity(tid, sizeof own, &own) != 0)
                continue;
            if (::sched_setaffinity(tid, sizeof one, &one) == 0)
                saved_[tid] = own;
        }
        ::closedir(tasks);
    }
    ~AllThreadsOnOneCore()
    {
        for (const auto& [tid, own] : saved_)
            ::sched_setaffinity(tid, sizeof own, &own);
    }
    std::size_t bound() const { return saved_.size(); }

private:
    std::map<pid_t, cpu_set_t> saved_;
};

// On one core the dispatcher runs only when a sender lets it. How much a
// sender in a loop loses there depends on what else the core runs, so the
// figure is the bench's (pluginhost_bench --producer-core C
// --dispatcher-core C); what holds on any machine is that every message is
// either delivered, in the order sent, or counted as discarded.
TEST_F(MessageBusTest, SenderOnTheDispatchersCoreDeliversInOrderOrCounts)
{
    constexpr int count = 5000;
    const auto intake = probe::sender(guidA);
    ASSERT_TRUE(intake);
    const MessageBusCounts before = PluginBusCounts();
    {
        const AllThreadsOnOneCore oneCore;
        ASSERT_GT(oneCore.bound(), 1u);
        for (int i = 0; i < count; ++i)
            intake(R"({"to":["probe-b"],"seq":)" + std::to_string(i) + "}");
        sync(guidB);
    }
    const std::uint64_t lost = PluginBusCounts().discarded - before.discarded;
    const auto got = received(guidB);
    ASSERT_EQ(static_cast<std::size_t>(count) + 1 - lost, got.size());
    int previous = -1;
    for (std::size_t i = 0; i + 1 < got.size(); ++i)
    {
        const std::size_t at = got[i].find("\"seq\":");
        ASSERT_NE(std::string::npos, at) << got[i];
        const int seq = std::atoi(got[i].c_str() + at + 6);
        EXPECT_LT(previous, seq) << "delivered out of order";
        previous = seq;
    }
}
#endif

} // namespace
} // namespace qrn::test
