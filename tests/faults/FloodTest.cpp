// Floods: many plugin threads sending at once, many reports over kept-alive
// connections, and an unload in the middle of a message flood. No deadlock
// (each scenario has a deadline that aborts the run), bounded memory, and
// nothing lost that the host accepted.
#include "FaultSupport.h"
#include "FloodControl.h"
#include "PluginHostFixture.h"

#include <quarn/MSManager.h>
#include <quarn/MSNotification.h>
#include <quarn/PluginManager.h>
#include <quarn/ThreadPool.h>

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/NObserver.h>
#include <Poco/NotificationCenter.h>
#include <Poco/Path.h>
#include <Poco/StreamCopier.h>

#include <atomic>
#include <iostream>
#include <map>
#include <sstream>

namespace qrn::test {
namespace {

constexpr int floodThreads = 8;
// What the host may add to its resident memory over the whole flood. The
// queue keeps at most 51 messages of about a hundred bytes; what is measured
// on top of that is allocator slack per sending thread.
constexpr long floodMemoryBoundKiB = 64 * 1024;
// Under Wine the intake runs 70 to 300 times slower than on Linux (measured:
// 2,000 to 10,000 messages a second from eight threads, depending on what
// runs beside it, against 700,000), so the flood there is a twentieth of the
// size, and the deadlines that tell a deadlock from slowness are longer.
#ifdef _WIN32
constexpr int floodMessagesEach = 5000;
constexpr int slowdown = 3;
#else
constexpr int floodMessagesEach = 100000;
constexpr int slowdown = 1;
#endif

class FloodTest : public PluginHostTest
{
protected:
    void SetUp() override
    {
        PluginHostTest::SetUp();
        flood::reset();
    }

    void TearDown() override
    {
        flood::openHold();
        PluginHostTest::TearDown();
        EXPECT_EQ(0, flood::counters().afterStop.load()) << "a call reached a stopped flood plugin";
    }

    void installFlood()
    {
        home->copy(QUARN_LIB_FaultFlood, "plugins/" + Poco::Path(QUARN_LIB_FaultFlood).getFileName());
    }

    /// Starts the flood plugin and waits until its start returned.
    void startFlood()
    {
        const int before = flood::counters().starts;
        report(flood::guid, 5100);
        ASSERT_TRUE(eventually([&] { return flood::counters().starts > before; })) << log.dump();
    }

    /// Sends a marker as the flood plugin until one is delivered: everything
    /// queued before it has then been dealt with. Returns the markers sent.
    int drainFlood()
    {
        const long long before = flood::counters().markers;
        auto send = flood::sender();
        EXPECT_TRUE(send);
        int sent = 0;
        // A marker may itself be discarded by the bound; one that is not
        // comes through within moments.
        const bool through = send && eventually(
                                         [&] {
                                             send("{\"to\":[\"" + flood::guid + "\"],\"marker\":1}");
                                             ++sent;
                                             return eventually([&] { return flood::counters().markers > before; },
                                                               std::chrono::milliseconds(500));
                                         },
                                         std::chrono::seconds(30));
        EXPECT_TRUE(through) << "no marker delivered";
        return sent;
    }
};

// Eight plugin threads send 100,000 messages each (5,000 under Wine), as fast
// as they can, to a plugin that the dispatcher serves. Every sender finishes,
// the host's memory stays bounded, and every message delivered was one that
// was sent.
TEST_F(FloodTest, EightThreadsOfAHundredThousandMessagesEach)
{
    installFlood();
    PluginLoadAll();
    // Logging every line would measure the log capture, not the host.
    LogCapture quiet(Poco::Message::PRIO_ERROR);
    const long rssBefore = residentKiB();
    flood::configure(floodThreads, floodMessagesEach);
    const auto begin = std::chrono::steady_clock::now();
    {
        Watchdog watchdog(std::chrono::seconds(90) * slowdown, "message flood", [] {
            return "sent " + std::to_string(flood::counters().sent) + ", delivered " +
                   std::to_string(flood::counters().delivered) + "\n";
        });
        startFlood();
        ASSERT_TRUE(eventually([] { return flood::counters().sendersDone == floodThreads; },
                               std::chrono::seconds(80) * slowdown))
            << "senders done: " << flood::counters().sendersDone << ", sent " << flood::counters().sent;
        const auto sentIn = std::chrono::steady_clock::now() - begin;
        const int markers = drainFlood();
        const double seconds = std::chrono::duration<double>(sentIn).count();
        const long long sent = flood::counters().sent;
        const long long delivered = flood::counters().delivered;
        const long rssAfter = residentKiB();
        RecordProperty("messages_per_second", std::to_string(static_cast<double>(sent) / seconds));
        RecordProperty("delivered", std::to_string(delivered));
        RecordProperty("rss_growth_kib", std::to_string(rssAfter - rssBefore));
        std::cout << "[ figures  ] " << sent << " messages sent in " << seconds << " s ("
                  << static_cast<long long>(static_cast<double>(sent) / seconds) << "/s), " << delivered
                  << " delivered, the rest discarded by the bound; VmRSS " << rssBefore << " -> " << rssAfter
                  << " KiB, peak " << peakResidentKiB() << " KiB" << std::endl;

        EXPECT_EQ(static_cast<long long>(floodThreads) * floodMessagesEach, sent);
        // No more than was sent, and the markers.
        EXPECT_LE(delivered, sent + markers);
        EXPECT_GT(delivered, 0);
        if (residentMemoryMeaningful)
        {
            EXPECT_LT(rssAfter - rssBefore, floodMemoryBoundKiB);
        }
    }
    EXPECT_TRUE(quiet.lines().empty()) << quiet.dump();
}

// The dispatcher is held inside an onMessage while 80,000 messages come in.
// However many are sent, at most 51 wait: when it is let go, the dispatcher
// delivers no more than those, and the memory did not grow with the flood.
TEST_F(FloodTest, HeldDispatcherNeverHasMoreThanFiftyOneWaiting)
{
    installFlood();
    PluginLoadAll();
    startFlood();
    LogCapture quiet(Poco::Message::PRIO_ERROR);
    auto send = flood::sender();
    ASSERT_TRUE(send);

    flood::closeHold();
    send("{\"to\":[\"" + flood::guid + "\"],\"hold\":1}");
    ASSERT_TRUE(eventually([] { return flood::counters().held == 1; })) << "dispatcher never reached the hold";
    const long long deliveredAtHold = flood::counters().delivered;
    const long rssBefore = residentKiB();

    constexpr int threads = 8;
    constexpr int each = 10000;
    {
        Watchdog watchdog(std::chrono::seconds(60), "flood against a held dispatcher");
        std::vector<std::thread> senders;
        for (int t = 0; t < threads; ++t)
            senders.emplace_back([send, t] {
                for (int n = 0; n < each; ++n)
                    send("{\"to\":[\"" + flood::guid + "\"],\"t\":" + std::to_string(t) +
                         ",\"n\":" + std::to_string(n) + "}");
            });
        for (auto& s : senders)
            s.join();
    }
    const long rssHeld = residentKiB();
    EXPECT_EQ(deliveredAtHold, flood::counters().delivered.load());

    flood::openHold();
    // Let the dispatcher deliver what waited, then count. The marker goes
    // in after the waiting messages (or discards them, which only lowers
    // the count).
    const int markers = drainFlood();
    const long long afterHold = flood::counters().delivered - deliveredAtHold;
    RecordProperty("delivered_after_hold", std::to_string(afterHold));
    std::cout << "[ figures  ] " << threads * each << " messages sent while held; " << afterHold << " delivered after ("
              << markers << " marker(s) included); VmRSS " << rssBefore << " -> " << rssHeld << " KiB" << std::endl;
    EXPECT_LE(afterHold, 51 + markers);
    if (residentMemoryMeaningful)
    {
        EXPECT_LT(rssHeld - rssBefore, floodMemoryBoundKiB);
    }
    EXPECT_TRUE(quiet.lines().empty()) << quiet.dump();
}

// 64 clients on kept-alive connections send 10,000 reports in all, for one
// guid. Every one is answered "success"; the reports that arrive while the
// guid's restart is queued or running are folded into the next one, so the
// plugin is restarted once per notification posted (none lost, none
// doubled), at most once per report, and last with the address recorded
// last.
TEST_F(FloodTest, TenThousandReportsOverSixtyFourKeptAliveConnections)
{
    constexpr int clients = 64;
    constexpr int reports = 10000;
    load({"ProbeA"});
    LogCapture quiet(Poco::Message::PRIO_ERROR);

    struct Counter
    {
        std::atomic<int> seen{0};
        void on(const Poco::AutoPtr<MSNotification>&) { ++seen; }
    } counter;
    Poco::NObserver<Counter, MSNotification> observer(counter, &Counter::on);
    Poco::NotificationCenter::defaultCenter().addObserver(observer);

    std::atomic<int> accepted{0};
    std::atomic<int> reconnects{0};
    std::atomic<int> failures{0};
    const auto begin = std::chrono::steady_clock::now();
    {
        Watchdog watchdog(std::chrono::seconds(120), "report flood");
        std::vector<std::thread> threads;
        for (int c = 0; c < clients; ++c)
            threads.emplace_back([&, c] {
                const int mine = reports / clients + (c < reports % clients ? 1 : 0);
                Poco::Net::HTTPClientSession session("127.0.0.1", api()->port());
                session.setKeepAlive(true);
                session.setTimeout(Poco::Timespan(30, 0));
                const std::string uri =
                    "/index/api/all/report?" +
                    formOf({{"ip", "127.0.0.1"}, {"port", std::to_string(5001 + c)}, {"type", "1"}, {"guid", guidA}});
                for (int k = 0; k < mine; ++k)
                {
                    try
                    {
                        Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, uri,
                                                       Poco::Net::HTTPMessage::HTTP_1_1);
                        request.setKeepAlive(true);
                        session.sendRequest(request);
                        Poco::Net::HTTPResponse response;
                        std::istream& in = session.receiveResponse(response);
                        std::ostringstream body;
                        Poco::StreamCopier::copyStream(in, body);
                        if (response.getStatus() == 200 && body.str().find("\"code\":0") != std::string::npos)
                            ++accepted;
                        else
                            ++failures;
                        if (!response.getKeepAlive())
                            ++reconnects;
                    }
                    catch (const Poco::Exception&)
                    {
                        ++failures;
                    }
                }
            });
        for (auto& t : threads)
            t.join();
        const double answered = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();

        ASSERT_EQ(reports, accepted.load()) << failures << " failed";
        // Runs every queued report job to its end: each posts its
        // notification, and the plugin host starts the plugin in that post.
        ThreadPool::defaultPool().stop();
        const double started = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        std::cout << "[ figures  ] " << reports << " reports over " << clients << " connections answered in "
                  << answered << " s (" << static_cast<int>(reports / answered) << "/s), " << counter.seen.load()
                  << " plugin starts, all done after " << started << " s; " << reconnects
                  << " replies closed the connection" << std::endl;
        RecordProperty("reports_per_second", std::to_string(reports / answered));
    }
    Poco::NotificationCenter::defaultCenter().removeObserver(observer);
    const std::size_t posted = static_cast<std::size_t>(counter.seen.load());
    EXPECT_GE(posted, 1u);
    EXPECT_LE(posted, static_cast<std::size_t>(reports));
    const auto starts = probe::eventsOf(guidA, "start");
    EXPECT_EQ(posted, starts.size());
    EXPECT_EQ(posted, probe::eventsOf(guidA, "factory").size());
    // Each start but the last stopped the object before it.
    EXPECT_EQ(posted - 1, probe::eventsOf(guidA, "stop").size());
    const Poco::SharedPtr<MSProperty> recorded = MSManager::instance().getMSProperty(guidA);
    ASSERT_FALSE(recorded.isNull());
    ASSERT_FALSE(starts.empty());
    EXPECT_EQ(0u, starts.back().detail.find("127.0.0.1 " + std::to_string(recorded->getPort()) + " "))
        << starts.back().detail;
    EXPECT_EQ(0u, reconnects.load());
    EXPECT_TRUE(quiet.lines().empty()) << quiet.dump();
}

// Four plugins chatter to each other from their own threads, and the test
// sends through their intake from eight more, when the plugins are
// unloaded. The unload returns, every object was stopped once and then
// released, and no call reached an object after its stop (the probes journal
// that as a VIOLATION, which the fixture checks).
TEST_F(FloodTest, UnloadInTheMiddleOfAMessageFlood)
{
    const std::vector<std::string> guids = {guidA, guidB, guidC, guidD};
    chatterAmong(guids, std::chrono::microseconds(200));
    load({"ProbeA", "ProbeB", "ProbeC", "ProbeD"});
    std::map<std::string, int> objects;
    for (std::size_t i = 0; i < guids.size(); ++i)
    {
        objects[guids[i]] = reportAndWaitStart(guids[i], static_cast<unsigned short>(5001 + i));
        ASSERT_NE(0, objects[guids[i]]);
    }
    LogCapture quiet(Poco::Message::PRIO_ERROR);

    std::atomic<bool> sending{true};
    std::atomic<long> sentByTest{0};
    std::vector<std::function<void(std::string)>> intakes;
    for (const std::string& guid : guids)
    {
        intakes.push_back(probe::sender(guid));
        ASSERT_TRUE(intakes.back());
    }
    std::vector<std::thread> senders;
    // Stopped and joined on every way out, a failed assertion included.
    struct Joiner
    {
        std::atomic<bool>& sending;
        std::vector<std::thread>& threads;
        ~Joiner()
        {
            sending = false;
            for (auto& t : threads)
                if (t.joinable())
                    t.join();
        }
    } joiner{sending, senders};
    for (int t = 0; t < 8; ++t)
    {
        auto send = intakes[static_cast<std::size_t>(t) % intakes.size()];
        senders.emplace_back([&, send, t] {
            const std::string to = R"({"to":["probe-a","probe-b","probe-c","probe-d"],"test":)" + std::to_string(t);
            for (long n = 0; sending && n < 5000000; ++n)
            {
                send(to + ",\"n\":" + std::to_string(n) + "}");
                ++sentByTest;
            }
        });
    }
    // In the middle: deliveries are going on.
    ASSERT_TRUE(probe::waitFor("", "onMessage", 1000, std::chrono::seconds(30) * slowdown))
        << "the flood did not get going";

    const auto begin = std::chrono::steady_clock::now();
    {
        Watchdog watchdog(std::chrono::seconds(30), "unload during a message flood", [] { return probe::dump(); });
        PluginUnLoadAll();
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
    // The intake goes on working with nothing loaded.
    const long sentAtUnload = sentByTest;
    EXPECT_TRUE(eventually([&] { return sentByTest > sentAtUnload + 1000; }));
    sending = false;
    for (auto& s : senders)
        s.join();
    senders.clear();

    const auto all = probe::events();
    std::cout << "[ figures  ] unload took " << took.count() << " ms with " << sentByTest
              << " messages sent by the test, " << probe::eventsOf("", "onMessage").size() << " deliveries"
              << std::endl;
    RecordProperty("unload_ms", static_cast<int>(took.count()));
    for (const std::string& guid : guids)
    {
        SCOPED_TRACE(guid);
        const int object = objects[guid];
        std::size_t stops = 0;
        bool destroyed = false;
        for (const probe::Event& e : all)
        {
            if (e.guid != guid || e.object != object)
                continue;
            if (e.call == "stop")
                ++stops;
            else if (e.call == "destroyed")
                destroyed = true;
            else if (stops > 0)
                ADD_FAILURE() << e.call << " after stop";
        }
        EXPECT_EQ(1u, stops);
        EXPECT_TRUE(destroyed);
    }
    EXPECT_TRUE(probe::eventsOf("", "VIOLATION").empty()) << probe::dump();
    EXPECT_TRUE(probe::running().empty());
    EXPECT_TRUE(quiet.lines().empty()) << quiet.dump();
}

} // namespace
} // namespace qrn::test
