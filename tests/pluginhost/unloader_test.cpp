// Unloading: stopping the running plugins, emptying the table, joining the
// dispatcher.
#include "PluginHostFixture.h"

#include <quarn/PluginManager.h>

namespace qrn::test {
namespace {

class PluginUnloaderTest : public PluginHostTest
{};

TEST_F(PluginUnloaderTest, StopsEachRunningObjectOnceAndEmptiesTheTable)
{
    load({"ProbeA", "ProbeB", "ProbeC", "ProbeD"});
    const int a1 = reportAndWaitStart(guidA, 5001);
    const int a2 = reportAndWaitStart(guidA, 5001);
    const int b = reportAndWaitStart(guidB, 5002);
    const int d = reportAndWaitStart(guidD, 5004);
    ASSERT_TRUE(a1 && a2 && b && d);
    sync(guidA);
    const std::size_t stopsBefore = probe::eventsOf("", "stop").size();
    ASSERT_EQ(1u, stopsBefore); // a1's, at the restart
    log.clear();

    PluginUnLoadAll();

    std::map<int, int> stops;
    for (const probe::Event& e : probe::eventsOf("", "stop"))
        ++stops[e.object];
    const std::map<int, int> expected = {{a1, 1}, {a2, 1}, {b, 1}, {d, 1}};
    EXPECT_EQ(expected, stops) << probe::dump();
    // C was filed but never started: nothing was called on it.
    EXPECT_TRUE(probe::eventsOf(guidC, "factory").empty());
    for (const std::string& guid : {guidA, guidB, guidC, guidD})
    {
        SCOPED_TRACE(guid);
        // Every factory went with the table.
        EXPECT_EQ(1u, probe::eventsOf(guid, "factory-released").size());
    }
    EXPECT_TRUE(probe::running().empty());
    EXPECT_TRUE(log.lines().empty()) << log.dump();

    // The table is empty: nothing left to register into, or to start.
    for (const std::string& guid : {guidA, guidB, guidC, guidD})
    {
        SCOPED_TRACE(guid);
        log.clear();
        registerPlugin([] { return std::shared_ptr<PluginBase>(); }, guid.c_str());
        EXPECT_EQ(1u, log.count("plugin not found, guid: " + guid, Poco::Message::PRIO_INFORMATION)) << log.dump();
    }
    report(guidA, 5001);
    EXPECT_TRUE(log.waitFor("report recieved plugin not found for guid, guid: probe-a, ip: 127.0.0.1, port: 5001"));

    // The dispatcher was joined: a new load is not refused.
    log.clear();
    PluginLoadAll();
    EXPECT_EQ(0u, log.count("PluginLoadAll ignored")) << log.dump();
}

TEST_F(PluginUnloaderTest, UnloadWithNothingLoadedDoesNothing)
{
    struct Row
    {
        std::string name;
        std::function<void()> before;
    };
    const std::vector<Row> rows = {
        {"before any load", [] {}},
        {"twice in a row",
         [this] {
             load({"ProbeA"});
             ASSERT_NE(0, reportAndWaitStart(guidA, 5001));
             PluginUnLoadAll();
         }},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        row.before();
        log.clear();
        const std::size_t events = probe::events().size();

        PluginUnLoadAll();

        EXPECT_TRUE(log.lines().empty()) << log.dump();
        EXPECT_EQ(events, probe::events().size()) << probe::dump();
    }
}

TEST_F(PluginUnloaderTest, StopThatThrowsEndsTheVisitButTheDispatcherIsStillJoined)
{
    load({"ProbeA"});
    ASSERT_NE(0, reportAndWaitStart(guidA, 5001));
    probe::setFault(guidA, "stop", "std");
    log.clear();

    PluginUnLoadAll();

    ASSERT_EQ(1u, log.lines().size()) << log.dump();
    EXPECT_EQ(Poco::Message::PRIO_CRITICAL, log.lines()[0].priority);
    EXPECT_EQ("probe fault in stop", log.lines()[0].text);
    // The table was not cleared: the record and its factory are still there.
    EXPECT_TRUE(probe::eventsOf(guidA, "factory-released").empty());
    log.clear();
    registerPlugin([] { return std::shared_ptr<PluginBase>(); }, guidA.c_str());
    EXPECT_EQ(0u, log.count("plugin not found")) << log.dump();
    // The dispatcher was joined all the same.
    PluginLoadAll();
    EXPECT_EQ(0u, log.count("PluginLoadAll ignored")) << log.dump();

    probe::setFault(guidA, "stop", "");
}

} // namespace
} // namespace qrn::test
