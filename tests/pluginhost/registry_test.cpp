// registerPlugin and unregisterPlugin, called as a plugin library would.
#include "PluginHostFixture.h"

#include <quarn/PluginManager.h>

#include <atomic>

namespace qrn::test {
namespace {

// A plugin object made by the test itself, to tell its factory apart from
// the probe's.
class TestPlugin : public PluginBase
{
public:
    void setMessageCallback(std::function<void(std::string)>) override {}
    void start(std::shared_ptr<WebApiBasic>, std::shared_ptr<MqttClient>, std::string, unsigned short port) override
    {
        // Journalled under a guid of its own, so a start shows which factory made the object; the
        // port tells one start from another.
        probe::record("test-plugin", 0, "start", std::to_string(port));
    }
    void stop() override { probe::record("test-plugin", 0, "stop"); }
    void onMessage(std::string) override {}
};

// Makes a new object at each call, as the probe's factory does.
PluginFactory testFactory()
{
    return [] { return std::make_shared<TestPlugin>(); };
}

class PluginRegistryTest : public PluginHostTest
{
protected:
    // Checks the priority of each line on the way. The expectation is not fatal, so a line of
    // another priority is still returned and shows up in the caller's comparison.
    std::vector<std::string> texts() const
    {
        std::vector<std::string> out;
        for (const LogLine& l : log.lines())
        {
            EXPECT_EQ(Poco::Message::PRIO_INFORMATION, l.priority) << l.text;
            out.push_back(l.text);
        }
        return out;
    }
};

TEST_F(PluginRegistryTest, RegisterLogsEachRejectedGuid)
{
    load({"ProbeA"});
    const char* const nullGuid = nullptr;
    struct Row
    {
        std::string name;
        const char* guid;
        std::vector<std::string> lines;
    };
    // Lines are listed in the order they are expected. A guid that is neither null nor empty is
    // logged twice before the lookup, and only the third line tells a rejected guid from an
    // accepted one.
    const std::vector<Row> rows = {
        {"null guid", nullGuid, {"plugin regist, guid is null"}},
        {"empty guid", "", {"plugin regist, guid: ", "plugin regist, guid is empty"}},
        {"unknown guid",
         "no-such-plugin",
         {"plugin regist, guid: no-such-plugin", "plugin regist, guid: no-such-plugin",
          "plugin not found, guid: no-such-plugin"}},
        {"guid differing in case",
         "PROBE-A",
         {"plugin regist, guid: PROBE-A", "plugin regist, guid: PROBE-A", "plugin not found, guid: PROBE-A"}},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        // The comparison below covers the whole log, so lines from loading or from the row before
        // must be gone.
        log.clear();
        registerPlugin(testFactory(), row.guid);
        EXPECT_EQ(row.lines, texts());
    }
    // The probe's own factory is still the one filed.
    const int object = reportAndWaitStart(guidA, 5001);
    EXPECT_NE(0, object);
    // Had one of the rejected calls replaced the factory, the start would have been journalled
    // here.
    EXPECT_TRUE(probe::eventsOf("test-plugin").empty());
}

TEST_F(PluginRegistryTest, SecondRegistrationReplacesTheFactoryFromTheNextStartOn)
{
    load({"ProbeA"});
    const int running = reportAndWaitStart(guidA, 5001);
    ASSERT_NE(0, running);
    log.clear();

    // All copies of the probe's factory share one token, so the single "factory-released" event
    // checked below means that the last copy is gone.
    registerPlugin(testFactory(), guidA.c_str());

    EXPECT_EQ((std::vector<std::string>{"plugin regist, guid: probe-a", "plugin regist, guid: probe-a"}), texts());
    // The probe's factory is released; its running object is not touched.
    EXPECT_EQ(1u, probe::eventsOf(guidA, "factory-released").size());
    EXPECT_TRUE(probe::eventsOf(guidA, "stop").empty());
    sync(guidA);
    // Events keep their order, so back() is the latest message, and its object number shows that
    // the old object received it.
    EXPECT_EQ(running, probe::eventsOf(guidA, "onMessage").back().object);

    // A port other than 5001, so that the detail checked below can only come from this report.
    report(guidA, 5007);
    ASSERT_TRUE(probe::waitFor("test-plugin", "start", 1)) << log.dump();
    EXPECT_EQ("5007", probe::eventsOf("test-plugin", "start")[0].detail);
    // The probe object was stopped for the restart, and no probe object
    // was made.
    ASSERT_EQ(1u, probe::eventsOf(guidA, "stop").size());
    EXPECT_EQ(running, probe::eventsOf(guidA, "stop")[0].object);
    // The one factory event is from the first start; a second would mean the replaced factory was
    // still in use.
    EXPECT_EQ(1u, probe::eventsOf(guidA, "factory").size());
}

// Registering an empty factory still replaces the probe's. The next report then ends in an error
// line, with no fallback to the factory filed before.
TEST_F(PluginRegistryTest, EmptyFactoryCountsAsNone)
{
    load({"ProbeA"});
    registerPlugin(PluginFactory(), guidA.c_str());
    log.clear();
    report(guidA, 5001);
    EXPECT_TRUE(log.waitFor("plugin_ptr is null, guid: probe-a", 1, Poco::Message::PRIO_ERROR)) << log.dump();
    EXPECT_TRUE(probe::eventsOf(guidA, "factory").empty());
}

TEST_F(PluginRegistryTest, UnregisterIgnoresWhatIsNotFiled)
{
    load({"ProbeA"});
    log.clear();
    // A typed null pointer: a bare nullptr in the braced list below would have another type than
    // the strings, and the list's element type could not be deduced.
    const char* const nullGuid = nullptr;
    for (const char* guid : {nullGuid, "", "no-such-plugin", "PROBE-A"})
    {
        SCOPED_TRACE(guid ? guid : "(null)");
        unregisterPlugin(guid);
        // Unlike registerPlugin, which logs a line for each of these guids, unregisterPlugin is
        // expected to stay silent.
        EXPECT_TRUE(log.lines().empty()) << log.dump();
    }
    // The factory's token is still held, so the record was not dropped; the start below shows that
    // it also still works.
    EXPECT_TRUE(probe::eventsOf(guidA, "factory-released").empty());
    EXPECT_NE(0, reportAndWaitStart(guidA, 5001));
}

TEST_F(PluginRegistryTest, UnregisterRemovesTheRecordWithoutStoppingItsObject)
{
    // ProbeB is needed later as a sender, once ProbeA is gone.
    load({"ProbeA", "ProbeB"});
    const int object = reportAndWaitStart(guidA, 5001);
    ASSERT_NE(0, object);
    // Waits for the start's own log line before clearing; if it came later, it would break the
    // check for an empty log below.
    ASSERT_TRUE(log.waitFor("started plugin, guid: probe-a"));
    log.clear();

    unregisterPlugin(guidA.c_str());

    EXPECT_TRUE(log.lines().empty()) << log.dump();
    const std::vector<std::string> calls = callsOf(guidA, object);
    // Fatal on purpose: back() on an empty vector is undefined.
    ASSERT_FALSE(calls.empty());
    // The object goes through its destructor alone, which journals "destroyed"; the next check
    // confirms that no stop came before it.
    EXPECT_EQ("destroyed", calls.back());
    EXPECT_TRUE(probe::eventsOf(guidA, "stop").empty());
    EXPECT_EQ(1u, probe::eventsOf(guidA, "factory-released").size());

    report(guidA, 5001);
    EXPECT_TRUE(log.waitFor("report recieved plugin not found for guid, guid: probe-a, ip: 127.0.0.1, port: 5001"));
    log.clear();
    // A valid factory does not bring the guid back: registering fills a record that exists, and
    // unregistering removed it.
    registerPlugin(testFactory(), guidA.c_str());
    EXPECT_EQ(1u, log.count("plugin not found, guid: probe-a"));
    // Messages for it now reach nobody, and nothing is logged.
    ASSERT_NE(0, reportAndWaitStart(guidB, 5002));
    log.clear();
    send(guidB, R"({"to":["probe-a"]})");
    sync(guidB);
    EXPECT_TRUE(log.lines().empty()) << log.dump();
}

// The host calls a plugin must not make from inside one of its own calls
// (they need the table lock its thread holds) are refused on that thread
// with an error line, where they used to deadlock the host; the plugin goes
// on running and receiving.
TEST_F(PluginRegistryTest, HostCallsFromInsideAPluginCallAreRefusedNotDeadlocked)
{
    load({"ProbeA"});
    const int object = reportAndWaitStart(guidA, 5001);
    ASSERT_NE(0, object);
    struct Row
    {
        const char* call;
        const char* line;
    };
    // The first two calls share one general line, while the other three name themselves.
    const Row rows[] = {
        {"registerPlugin", "plugin host called from inside a plugin call"},
        {"unregisterPlugin", "plugin host called from inside a plugin call"},
        {"PluginLoadAll", "PluginLoadAll called from inside a plugin call, ignored"},
        {"PluginUnLoadAll", "PluginUnLoadAll called from inside a plugin call, ignored"},
        {"PluginInstallApi", "PluginInstallApi called from inside a plugin call, ignored"},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.call);
        // Needed for each row: the first two expect the same text, so a line left from the first
        // would satisfy the second.
        log.clear();
        // "to" addresses the message to the probe, while "cmd", "who" and "call" are read by its
        // act(). The probe thus makes the host call on the thread that is delivering the message.
        send(guidA, std::string(R"({"to":["probe-a"],"cmd":"reenter","who":"probe-a","call":")") + row.call + "\"}");
        // "reentered" is journalled after the host call has returned, so a call that deadlocks
        // never produces it and the wait runs out instead.
        ASSERT_TRUE(
            eventually([&] { return probe::eventsOf(guidA, "reentered").size() > 0 && log.count(row.line) > 0; },
                       std::chrono::seconds(20)))
            << "the call did not come back\n"
            << log.dump();
        EXPECT_EQ(1u, log.count(row.line, Poco::Message::PRIO_ERROR)) << log.dump();
        // Drops this row's "reentered" event so that the next row waits for its own. A full reset
        // would also forget the probe's sender and running state.
        probe::clearEvents();
    }
    // Still the running object, still served.
    sync(guidA);
    EXPECT_TRUE(probe::eventsOf(guidA, "stop").empty());
    EXPECT_NE(0, reportAndWaitStart(guidA, 5001));
}

} // namespace
} // namespace qrn::test
