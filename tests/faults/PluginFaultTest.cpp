// Plugins that throw from each of their calls: the host logs the failure,
// leaves the plugin's record as its contract says, and goes on serving the
// other plugins and the report route.
#include "FaultSupport.h"
#include "PluginHostFixture.h"

#include <quarn/PluginManager.h>

namespace qrn::test {
namespace {

class PluginFaultTest : public PluginHostTest
{
protected:
    /// The healthy neighbour still restarts on a report and still gets
    /// messages; the report route still answers (report() checks the reply).
    void expectNeighbourServed(const std::string& tag)
    {
        const int object = reportAndWaitStart(guidB, 5002);
        ASSERT_NE(0, object) << log.dump();
        const std::string text = R"({"to":["probe-b"],"check":")" + tag + "\"}";
        send(guidB, text);
        ASSERT_TRUE(probe::waitForDetail(guidB, "onMessage", text)) << probe::dump();
        EXPECT_EQ(object, probe::eventsOf(guidB, "onMessage").back().object);
    }
};

TEST_F(PluginFaultTest, EachThrowingCallCostsOnlyItsOwnPlugin)
{
    load({"ProbeA", "ProbeB"});
    ASSERT_NE(0, reportAndWaitStart(guidB, 5002));

    enum Object
    {
        None, // the record holds no object
        Old,  // the object that ran before the report
        New   // the object made for the report
    };
    struct Row
    {
        std::string point;
        std::string kind;
        std::string line;
        Poco::Message::Priority priority;
        Object runs; // which object of A gets the next message
        bool oldStopCalled;
        bool oldReleased;
    };
    const std::vector<Row> rows = {
        {"factory", "std", "probe fault in factory", Poco::Message::PRIO_CRITICAL, None, true, true},
        {"factory", "poco", "Illegal state: probe fault in factory", Poco::Message::PRIO_CRITICAL, None, true, true},
        {"setMessageCallback", "std", "probe fault in setMessageCallback", Poco::Message::PRIO_CRITICAL, New, true,
         true},
        {"start", "std", "probe fault in start", Poco::Message::PRIO_CRITICAL, New, true, true},
        {"start", "poco", "Illegal state: probe fault in start", Poco::Message::PRIO_CRITICAL, New, true, true},
        {"stop", "std", "probe fault in stop", Poco::Message::PRIO_CRITICAL, Old, true, false},
        {"stop", "poco", "Illegal state: probe fault in stop", Poco::Message::PRIO_CRITICAL, Old, true, false},
        {"onMessage", "std", "", Poco::Message::PRIO_ERROR, Old, false, false},
        {"onMessage", "poco", "", Poco::Message::PRIO_ERROR, Old, false, false},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.point + " throws " + row.kind);
        probe::setFault(guidA, row.point, "");
        const int old = reportAndWaitStart(guidA, 5001);
        ASSERT_NE(0, old) << log.dump();
        ASSERT_TRUE(log.waitFor("started plugin, guid: probe-a"));
        log.clear();
        const std::size_t factoriesBefore = probe::eventsOf(guidA, "factory").size();

        if (row.point == "onMessage")
        {
            // A throws while B, the next recipient, waits for the same text.
            const std::string text =
                R"({"to":["probe-a","probe-b"],"cmd":"throw","who":"probe-a","kind":")" + row.kind + "\"}";
            send(guidB, text);
            ASSERT_TRUE(probe::waitForDetail(guidB, "onMessage", text)) << probe::dump();
            const std::string what =
                row.kind == "poco" ? "Illegal state: probe fault in onMessage" : "probe fault in onMessage";
            const auto lines = log.find("exception in event callback", row.priority);
            ASSERT_EQ(1u, lines.size()) << log.dump();
            EXPECT_EQ("exception in event callback, error: " + what + ", message: " + text, lines[0].text);
        }
        else
        {
            probe::setFault(guidA, row.point, row.kind);
            report(guidA, 5001);
            ASSERT_TRUE(log.waitFor(row.line, 1, row.priority)) << log.dump();
            probe::setFault(guidA, row.point, "");
            EXPECT_EQ(0u, log.count("started plugin, guid: probe-a")) << log.dump();
        }

        // What the old object went through.
        const auto stops = probe::eventsOf(guidA, "stop");
        EXPECT_EQ(row.oldStopCalled, !stops.empty() && stops.back().object == old);
        const auto destroyed = probe::eventsOf(guidA, "destroyed");
        EXPECT_EQ(row.oldReleased, !destroyed.empty() && destroyed.back().object == old);
        // Whether a new object was made.
        const std::size_t made = probe::eventsOf(guidA, "factory").size() - factoriesBefore;
        EXPECT_EQ(row.runs == New ? 1u : 0u, made);

        // Who of A gets the next message.
        const std::string probeText = R"({"to":["probe-a","probe-b"],"after":")" + row.point + row.kind + "\"}";
        send(guidB, probeText);
        ASSERT_TRUE(probe::waitForDetail(guidB, "onMessage", probeText));
        const auto toA = probe::eventsOf(guidA, "onMessage");
        const bool aGotIt = !toA.empty() && toA.back().detail == probeText;
        EXPECT_EQ(row.runs != None, aGotIt) << probe::dump();
        if (aGotIt)
        {
            EXPECT_EQ(row.runs == Old, toA.back().object == old);
        }

        expectNeighbourServed(row.point + row.kind);
    }
}

// Every running plugin fails its stop at unload. The first one visited is
// logged at critical level, the records after it are not visited at all, and
// the dispatcher is joined all the same: a new load is not refused.
TEST_F(PluginFaultTest, StopThatThrowsAtUnloadEndsTheVisitButStillJoinsTheDispatcher)
{
    const std::vector<std::string> guids = {guidA, guidB, guidC, guidD};
    load({"ProbeA", "ProbeB", "ProbeC", "ProbeD"});
    std::vector<int> objects;
    for (std::size_t i = 0; i < guids.size(); ++i)
        objects.push_back(reportAndWaitStart(guids[i], static_cast<unsigned short>(5001 + i)));
    for (const int object : objects)
        ASSERT_NE(0, object) << log.dump();
    sync(guidA);
    for (const std::string& guid : guids)
        probe::setFault(guid, "stop", "std");
    log.clear();

    {
        Watchdog watchdog(std::chrono::seconds(30), "unload with failing stops", [this] { return log.dump(); });
        PluginUnLoadAll();
    }

    ASSERT_EQ(1u, log.lines().size()) << log.dump();
    EXPECT_EQ(Poco::Message::PRIO_CRITICAL, log.lines()[0].priority);
    EXPECT_EQ("probe fault in stop", log.lines()[0].text);
    EXPECT_EQ(1u, probe::eventsOf("", "stop").size()) << probe::dump();
    EXPECT_TRUE(probe::eventsOf("", "destroyed").empty()) << "the table was not cleared";

    for (const std::string& guid : guids)
        probe::setFault(guid, "stop", "");
    log.clear();
    PluginLoadAll();
    EXPECT_EQ(0u, log.count("PluginLoadAll ignored")) << log.dump();
    // The fresh load replaced the records; their old objects went with them.
    EXPECT_EQ(guids.size(), probe::eventsOf("", "destroyed").size()) << probe::dump();
    // And the host serves reports and messages again.
    ASSERT_NE(0, reportAndWaitStart(guidC, 5003)) << log.dump();
    sync(guidC);
}

} // namespace
} // namespace qrn::test
