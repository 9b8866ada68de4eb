// Starting plugins on microservice reports, over HTTP and from notifications
// posted as the supervisor posts them.
#include "PluginHostFixture.h"

#include <quarn/HostStatus.h>
#include <quarn/MSNotification.h>
#include <quarn/NotificationCenter.h>
#include "base/LogText.h"
#include <quarn/MSManager.h>
#include "MSManagerTestPeer.h"
#include <quarn/PluginManager.h>

#include <Poco/AutoPtr.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/NotificationCenter.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <iostream>
#include <iterator>

namespace qrn::test {
namespace {

class PluginStarterTest : public PluginHostTest
{
protected:
    std::string started(unsigned short port, const std::string& ip = "127.0.0.1") const
    {
        return "start " + ip + " " + std::to_string(port) + " " + pointerText(api().get()) + " " +
               pointerText(mqtt().get());
    }
};

// Carries the name of a report but is not one.
class LookAlike : public Poco::Notification
{
public:
    std::string name() const override { return "MSNotification"; }
};

TEST_F(PluginStarterTest, ProbeCallsComeInOrderWithTheirArguments)
{
    load({"ProbeA"});
    const int object = reportAndWaitStart(guidA, 5001);
    ASSERT_NE(0, object) << log.dump();
    const std::string text = R"({"to":["probe-a"], "text":"h\u00e9llo  world" })";
    send(guidA, text);
    ASSERT_TRUE(probe::waitForDetail(guidA, "onMessage", text));
    PluginUnLoadAll();

    const std::vector<std::string> expected = {"factory probe-a",   "setMessageCallback set", started(5001),
                                               "onMessage " + text, "onMessage-done " + text, "stop",
                                               "destroyed"};
    EXPECT_EQ(expected, callsOf(guidA, object)) << probe::dump();
    EXPECT_TRUE(log.waitFor("started plugin, guid: probe-a"));
    EXPECT_EQ(1u, log.count("starting plugin, guid: probe-a", Poco::Message::PRIO_INFORMATION));
}

TEST_F(PluginStarterTest, SecondReportStopsTheFirstObjectAndStartsANewOne)
{
    load({"ProbeA"});
    const int first = reportAndWaitStart(guidA, 5001);
    ASSERT_NE(0, first);
    const int second = reportAndWaitStart(guidA, 5002);
    ASSERT_NE(0, second);
    ASSERT_NE(first, second);
    sync(guidA);
    PluginUnLoadAll();

    const std::vector<std::string> firstCalls = {"factory probe-a", "setMessageCallback set", started(5001), "stop",
                                                 "destroyed"};
    EXPECT_EQ(firstCalls, callsOf(guidA, first)) << probe::dump();
    const auto secondCalls = callsOf(guidA, second);
    ASSERT_GE(secondCalls.size(), 3u);
    EXPECT_EQ("factory probe-a", secondCalls[0]);
    EXPECT_EQ(started(5002), secondCalls[2]);
    EXPECT_EQ("stop", secondCalls[secondCalls.size() - 2]);

    // The first object's stop came before the second was made.
    std::vector<std::string> order;
    for (const probe::Event& e : probe::eventsOf(guidA))
        if (e.call == "stop" || e.call == "factory")
            order.push_back(e.call + " " + std::to_string(e.object));
    const std::vector<std::string> expectedOrder = {"factory " + std::to_string(first), "stop " + std::to_string(first),
                                                    "factory " + std::to_string(second),
                                                    "stop " + std::to_string(second)};
    EXPECT_EQ(expectedOrder, order);
}

TEST_F(PluginStarterTest, PluginGetsTheSupervisorsAddressNotTheNotifications)
{
    load({"ProbeA"});
    ASSERT_NE(0, reportAndWaitStart(guidA, 5001));

    // A notification with other values, for a guid the supervisor knows.
    post(guidA, "10.9.8.7", 6001);

    const auto starts = probe::eventsOf(guidA, "start");
    ASSERT_EQ(2u, starts.size());
    EXPECT_EQ(started(5001).substr(6), starts[1].detail);
    EXPECT_EQ(0u, log.count("10.9.8.7")) << log.dump();
}

TEST_F(PluginStarterTest, PortMustBeAbove1024)
{
    load({"ProbeA"});
    struct Row
    {
        unsigned short port;
        bool starts;
    };
    for (const Row& row : {Row{0, false}, Row{1024, false}, Row{1025, true}, Row{65535, true}})
    {
        SCOPED_TRACE(row.port);
        log.clear();
        const std::size_t before = probe::eventsOf(guidA, "start").size();
        report(guidA, row.port);
        if (row.starts)
        {
            ASSERT_TRUE(probe::waitFor(guidA, "start", before + 1)) << log.dump();
            EXPECT_EQ(started(row.port).substr(6), probe::eventsOf(guidA, "start").back().detail);
            EXPECT_TRUE(log.waitFor("started plugin, guid: probe-a"));
        }
        else
        {
            const std::string line = "report recieved port invalid: " + std::to_string(row.port);
            ASSERT_TRUE(log.waitFor(line, 1, Poco::Message::PRIO_ERROR)) << log.dump();
            EXPECT_EQ(before, probe::eventsOf(guidA, "start").size());
        }
    }
}

TEST_F(PluginStarterTest, IncompleteNotificationsAreRejected)
{
    load({"ProbeA"});
    struct Row
    {
        std::string guid;
        std::string ip;
        std::string line;
    };
    const std::vector<Row> rows = {
        {"", "127.0.0.1", "report recieved guid is empty"},
        {guidA, "", "report recieved ip is empty"},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.line);
        log.clear();
        post(row.guid, row.ip, 5001);
        ASSERT_EQ(1u, log.lines().size()) << log.dump();
        EXPECT_EQ(row.line, log.lines()[0].text);
        EXPECT_EQ(Poco::Message::PRIO_ERROR, log.lines()[0].priority);
    }
    EXPECT_TRUE(probe::eventsOf(guidA, "factory").empty());
}

TEST_F(PluginStarterTest, ReportsThatFindNoPluginChangeNothing)
{
    // ProbeQuiet is loaded but no microservice ever reports its guid over
    // HTTP in this process, so the supervisor does not know it.
    probe::setFault(guidB, "load", "skip");
    load({"ProbeA", "ProbeB", "ProbeQuiet"});
    const int running = reportAndWaitStart(guidA, 5001);
    ASSERT_NE(0, running);
    struct Row
    {
        std::string name;
        std::function<void()> act;
        std::string line;
    };
    const std::vector<Row> rows = {
        {"unknown guid", [this] { report("nobody-knows-me", 5003, "127.0.0.2"); },
         "report recieved plugin not found for guid, guid: nobody-knows-me, ip: 127.0.0.2, port: 5003"},
        {"filed guid without factory", [this] { report(guidB, 5004); }, "plugin_ptr is null, guid: probe-b"},
        // Posted by anyone, with texts no report could carry: the line
        // carries 256 bytes of each.
        {"unknown guid and ip of 1000 bytes", [this] { post(std::string(1000, 'g'), std::string(1000, 'i'), 5006); },
         "report recieved plugin not found for guid, guid: " + std::string(256, 'g') +
             "...(cut, 1000 bytes), ip: " + std::string(256, 'i') + "...(cut, 1000 bytes), port: 5006"},
        // Last: its lookup line is counted below.
        {"guid the supervisor does not know", [this] { post(guidQuiet, "127.0.0.1", 5005); },
         "ms is null, guid: probe-quiet"},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        log.clear();
        row.act();
        ASSERT_TRUE(log.waitFor(row.line, 1, Poco::Message::PRIO_ERROR)) << log.dump();
    }
    EXPECT_EQ(1u, log.count("guid 'probe-quiet' not exist", Poco::Message::PRIO_ERROR));
    EXPECT_TRUE(probe::eventsOf(guidB, "factory").empty());
    EXPECT_TRUE(probe::eventsOf(guidQuiet, "factory").empty());
    // The running plugin was not touched.
    EXPECT_EQ(1u, probe::eventsOf("", "factory").size()) << probe::dump();
    EXPECT_TRUE(probe::eventsOf(guidA, "stop").empty());
}

// A flood of one kind of line, as any local process can cause by reporting
// in a loop (for ever new guids, or with a port no plugin may get): the
// first lines of each second come through as they always did, the rest are
// held back and counted in the next line that goes out.
TEST_F(PluginStarterTest, FloodOfOneKindOfReportLineIsHeldBackWithACount)
{
    probe::setFault(guidB, "load", "skip");
    load({"ProbeB"});
    struct Row
    {
        std::string name;
        std::function<void(int)> post;        // the i-th report of the flood
        std::string part;                     // what every line of the kind holds
        std::function<std::string(int)> line; // the line of the i-th report
    };
    const auto number = [](int i) { return std::to_string(i); };
    const std::vector<Row> rows = {
        {"guid without a plugin, a new one each time",
         [this, number](int i) { post("flood-" + number(i), "127.0.0.1", 5001); },
         "report recieved plugin not found for guid",
         [number](int i) {
             return "report recieved plugin not found for guid, guid: flood-" + number(i) +
                    ", ip: 127.0.0.1, port: 5001";
         }},
        {"port of 1024 or below", [this](int i) { post("flood-port-" + std::to_string(i), "127.0.0.1", 80); },
         "report recieved port invalid", [](int) { return std::string("report recieved port invalid: 80"); }},
        {"empty ip", [this](int i) { post("flood-ip-" + std::to_string(i), "", 5001); }, "report recieved ip is empty",
         [](int) { return std::string("report recieved ip is empty"); }},
        {"empty guid", [this](int) { post("", "127.0.0.1", 5001); }, "report recieved guid is empty",
         [](int) { return std::string("report recieved guid is empty"); }},
        {"filed guid without a factory", [this](int) { post(guidB, "127.0.0.1", 5001); }, "plugin_ptr is null",
         [](int) { return "plugin_ptr is null, guid: " + guidB; }},
    };
    constexpr int flood = 3000;
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        log.clear();
        const auto begin = std::chrono::steady_clock::now();
        for (int i = 0; i < flood; ++i)
            row.post(i);
        const auto took = std::chrono::steady_clock::now() - begin;
        const auto lines = log.find(row.part, Poco::Message::PRIO_ERROR);
        ASSERT_FALSE(lines.empty()) << log.dump();
        // A period of 1 s begins at a line let through, so within `took`
        // at most this many periods began, each with its burst of lines.
        const auto wholeSeconds = std::chrono::duration_cast<std::chrono::seconds>(took).count();
        const std::size_t periods = 1 + static_cast<std::size_t>(wholeSeconds);
        EXPECT_LE(lines.size(), periods * reportLineBurst);
        // The first lines as they always were: no count in them.
        for (std::size_t i = 0; i < std::min<std::size_t>(lines.size(), reportLineBurst); ++i)
            EXPECT_EQ(lines[i].text, row.line(static_cast<int>(i)));

        // A period later, the next one goes out and counts the rest: what
        // the flood held back since its last line (nothing, when a busy
        // machine made the flood slower than the period).
        const std::size_t held = static_cast<std::size_t>(flood) - eventsLogged(log, row.part);
        waitOutLinePeriod();
        row.post(flood);
        const auto after = log.find(row.part, Poco::Message::PRIO_ERROR);
        ASSERT_EQ(after.size(), lines.size() + 1) << log.dump();
        if (held > 0)
            EXPECT_EQ(row.line(flood) + "; " + std::to_string(held) + " more held back since the last such line",
                      after.back().text);
        else
            EXPECT_EQ(row.line(flood), after.back().text);
        EXPECT_EQ(eventsLogged(log, row.part), static_cast<std::size_t>(flood) + 1) << log.dump();
        std::cout << "[ figures  ] " << row.name << ": " << flood << " reports in "
                  << std::chrono::duration<double>(took).count() << " s, " << lines.size() << " line(s)" << std::endl;
    }
    EXPECT_TRUE(probe::eventsOf(guidB, "factory").empty());
}

// Reports for more guids than the supervisor keeps, none of them with a
// plugin, sent over one kept-alive connection: each accepted, never more
// records than the cap.
void reportJunk(unsigned short port, const std::string& stem, std::size_t count)
{
    Poco::Net::HTTPClientSession session("127.0.0.1", port);
    session.setKeepAlive(true);
    session.setTimeout(Poco::Timespan(30, 0));
    std::size_t largest = 0;
    for (std::size_t i = 0; i < count; ++i)
    {
        Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET,
                                       "/index/api/all/report?ip=10.6.6.6&port=6006&type=1&guid=" + stem +
                                           std::to_string(i),
                                       Poco::Net::HTTPMessage::HTTP_1_1);
        request.setKeepAlive(true);
        session.sendRequest(request);
        Poco::Net::HTTPResponse response;
        std::istream& in = session.receiveResponse(response);
        const std::string body(std::istreambuf_iterator<char>(in), {});
        ASSERT_NE(std::string::npos, body.find("\"code\":0")) << stem << i << ": " << body;
        largest = std::max(largest, MSManagerTestPeer::propertyCount(MSManager::instance()));
    }
    EXPECT_LE(largest, MSManager::maxMicroservices);
}

// Junk fills the supervisor's table before and after: a microservice whose
// guid has a plugin filed is accepted, its plugin starts, and its record
// stays; whether it first reports after the junk, or had reported before its
// plugin was loaded (its record was then the oldest of all).
TEST_F(PluginStarterTest, JunkGuidsNeverLockOutTheGuidOfAPlugin)
{
    report(guidA, 5001);
    load({"ProbeA", "ProbeB"});
    const std::size_t junk = MSManager::maxMicroservices + 200;
    reportJunk(api()->port(), "junk-before-", junk);
    EXPECT_TRUE(MSManagerTestPeer::hasProperty(MSManager::instance(), guidA));
    EXPECT_FALSE(MSManagerTestPeer::hasProperty(MSManager::instance(), "junk-before-0"));

    ASSERT_NE(0, reportAndWaitStart(guidB, 5004)) << log.dump();
    const int first = reportAndWaitStart(guidA, 5002);
    ASSERT_NE(0, first) << log.dump();
    const Poco::SharedPtr<MSProperty> record = MSManager::instance().getMSProperty(guidA);
    ASSERT_FALSE(record.isNull());

    reportJunk(api()->port(), "junk-after-", junk);
    EXPECT_TRUE(MSManagerTestPeer::hasProperty(MSManager::instance(), guidA));
    EXPECT_TRUE(MSManagerTestPeer::hasProperty(MSManager::instance(), guidB));
    const int second = reportAndWaitStart(guidA, 5003);
    ASSERT_NE(0, second) << log.dump();
    EXPECT_NE(first, second);
    EXPECT_EQ(started(5003), callsOf(guidA, second).at(2)) << probe::dump();
    // Still the record the plugin host was given.
    EXPECT_EQ(record->address(), std::make_pair(std::string("127.0.0.1"), static_cast<unsigned short>(5003)));
    EXPECT_EQ(0u, log.count("too many microservices")) << log.dump();
}

TEST_F(PluginStarterTest, NotificationOfAnotherClassUnderTheSameNameIsIgnored)
{
    load({"ProbeA"});
    log.clear();
    NotificationCenter::defaultCenter().postNotification(Poco::AutoPtr<Poco::Notification>(new LookAlike));
    EXPECT_TRUE(log.lines().empty()) << log.dump();
    EXPECT_TRUE(probe::eventsOf(guidA, "factory").empty());
}

TEST_F(PluginStarterTest, FailuresWhileRestartingLeaveTheRecordAsSaid)
{
    load({"ProbeA", "ProbeB"});
    ASSERT_NE(0, reportAndWaitStart(guidB, 5009));
    struct Row
    {
        std::string point;
        std::string kind;
        std::string line;
        Poco::Message::Priority priority;
        bool firstStopped;  // the first object had its stop called
        bool newObjectRuns; // a new object is in the record and gets messages
        bool startedLine;   // "started plugin" was logged
        std::size_t made;   // factory calls that returned (an object or null)
    };
    const std::vector<Row> rows = {
        {"stop", "poco", "Illegal state: probe fault in stop", Poco::Message::PRIO_CRITICAL, false, false, false, 0},
        {"stop", "std", "probe fault in stop", Poco::Message::PRIO_CRITICAL, false, false, false, 0},
        {"factory", "null", "plugin factory returned no object, plugin not started, guid: probe-a",
         Poco::Message::PRIO_ERROR, true, false, false, 1},
        {"factory", "poco", "Illegal state: probe fault in factory", Poco::Message::PRIO_CRITICAL, true, false, false,
         0},
        {"factory", "std", "probe fault in factory", Poco::Message::PRIO_CRITICAL, true, false, false, 0},
        {"setMessageCallback", "std", "probe fault in setMessageCallback", Poco::Message::PRIO_CRITICAL, true, true,
         false, 1},
        {"start", "poco", "Illegal state: probe fault in start", Poco::Message::PRIO_CRITICAL, true, true, false, 1},
        {"start", "int", "unknown exception while starting plugin, guid: probe-a", Poco::Message::PRIO_CRITICAL, true,
         true, false, 1},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.point + " " + row.kind);
        probe::setFault(guidA, row.point, "");
        const int first = reportAndWaitStart(guidA, 5001);
        ASSERT_NE(0, first) << log.dump();
        ASSERT_TRUE(log.waitFor("started plugin, guid: probe-a"));
        log.clear();
        const std::size_t factoriesBefore = probe::eventsOf(guidA, "factory").size();

        probe::setFault(guidA, row.point, row.kind);
        report(guidA, 5002);
        ASSERT_TRUE(log.waitFor(row.line, 1, row.priority)) << log.dump();
        probe::setFault(guidA, row.point, "");

        EXPECT_EQ(row.firstStopped, !probe::eventsOf(guidA, "stop").empty() &&
                                        probe::eventsOf(guidA, "stop").back().object == first &&
                                        !probe::eventsOf(guidA, "destroyed").empty() &&
                                        probe::eventsOf(guidA, "destroyed").back().object == first);
        EXPECT_EQ(row.startedLine ? 1u : 0u, log.count("started plugin, guid: probe-a"));
        const std::size_t factoriesAfter = probe::eventsOf(guidA, "factory").size();
        EXPECT_EQ(factoriesBefore + row.made, factoriesAfter);

        // Who gets a message now: B, as a marker, always; A only if the
        // record holds an object, the old one when its stop failed.
        const std::string text = R"({"to":["probe-a","probe-b"],"row":")" + row.point + row.kind + "\"}";
        send(guidB, text);
        ASSERT_TRUE(probe::waitForDetail(guidB, "onMessage", text));
        const auto toA = probe::eventsOf(guidA, "onMessage");
        const bool aGotIt = !toA.empty() && toA.back().detail == text;
        const bool expectA = row.point == "stop" || row.newObjectRuns;
        EXPECT_EQ(expectA, aGotIt) << probe::dump();
        if (aGotIt && row.point == "stop")
        {
            EXPECT_EQ(first, toA.back().object);
        }
        if (aGotIt && row.newObjectRuns)
        {
            EXPECT_NE(first, toA.back().object);
        }
    }
}

/// A plugin's entry in the host's status document.
Poco::JSON::Object::Ptr statusOf(const std::string& guid)
{
    Poco::JSON::Parser parser;
    const auto status = parser.parse(statusJson(HostStatusInfo())).extract<Poco::JSON::Object::Ptr>();
    const Poco::JSON::Array::Ptr plugins = status->getArray("plugins");
    for (std::size_t i = 0; plugins && i < plugins->size(); ++i)
    {
        const Poco::JSON::Object::Ptr plugin = plugins->getObject(static_cast<unsigned>(i));
        if (plugin->getValue<std::string>("guid") == guid)
            return plugin;
    }
    return nullptr;
}

// The status tells of each failed restart what the record holds: an object
// that gets messages is running and counted as a start, whether or not its
// start succeeded, and says whether it did; without an object, nothing runs.
// One row has the plugin's own thread send before start() throws, so that
// the failed object is seen at work while the status is read.
TEST_F(PluginStarterTest, StatusSaysWhetherThePluginGetsMessagesAndHowItsStartWent)
{
    load({"ProbeA", "ProbeB"});
    ASSERT_NE(0, reportAndWaitStart(guidB, 5009));
    struct Row
    {
        std::string point;
        std::string kind;
        std::string line;
        bool running;     // an object is in the record and gets messages
        bool startFailed; // and its setMessageCallback or start threw
        int starts;       // starts counted by this report
        int startFailures;
    };
    const std::vector<Row> rows = {
        {"start", "", "started plugin, guid: probe-a", true, false, 1, 0},
        {"start", "std", "probe fault in start", true, true, 1, 1},
        {"start-late", "std", "probe fault in start", true, true, 1, 1},
        {"start-late", "int", "unknown exception while starting plugin, guid: probe-a", true, true, 1, 1},
        {"setMessageCallback", "poco", "Illegal state: probe fault in setMessageCallback", true, true, 1, 1},
        {"factory", "std", "probe fault in factory", false, false, 0, 0},
        {"factory", "null", "plugin factory returned no object, plugin not started, guid: probe-a", false, false, 0, 0},
        // The old object stays, as started as it was.
        {"stop", "std", "probe fault in stop", true, false, 0, 0},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.point + " " + row.kind);
        const int first = reportAndWaitStart(guidA, 5001);
        ASSERT_NE(0, first) << log.dump();
        const auto before = statusOf(guidA);
        ASSERT_TRUE(before);
        EXPECT_TRUE(before->getValue<bool>("running"));
        EXPECT_FALSE(before->getValue<bool>("start_failed"));
        log.clear();

        const bool chatter = row.point == "start-late";
        if (chatter)
            probe::setChatter(guidA, {guidB}, std::chrono::milliseconds(20));
        probe::setFault(guidA, row.point, row.kind);
        report(guidA, 5002);
        ASSERT_TRUE(log.waitFor(row.line)) << log.dump();
        probe::setFault(guidA, row.point, "");
        probe::setChatter(guidA, {}, std::chrono::microseconds(0));

        const auto after = statusOf(guidA);
        ASSERT_TRUE(after);
        EXPECT_EQ(row.running, after->getValue<bool>("running"));
        EXPECT_EQ(row.startFailed, after->getValue<bool>("start_failed"));
        EXPECT_EQ(before->getValue<int>("starts") + row.starts, after->getValue<int>("starts"));
        EXPECT_EQ(before->getValue<int>("start_failures") + row.startFailures, after->getValue<int>("start_failures"));

        if (chatter)
        {
            // What the failed object's thread sent reached its peer.
            const int failed = probe::eventsOf(guidA, "start").back().object;
            ASSERT_NE(first, failed);
            const std::string from = "\"from\":\"probe-a#" + std::to_string(failed) + "\"";
            EXPECT_TRUE(eventually([&] {
                for (const std::string& text : received(guidB))
                    if (text.find(from) != std::string::npos)
                        return true;
                return false;
            })) << probe::dump();
        }

        // And the status agrees with the delivery: B, as a marker, always
        // gets the message; A exactly when it is shown running.
        const std::string text = R"({"to":["probe-a","probe-b"],"status-row":")" + row.point + row.kind + "\"}";
        send(guidB, text);
        ASSERT_TRUE(probe::waitForDetail(guidB, "onMessage", text));
        const auto toA = probe::eventsOf(guidA, "onMessage");
        EXPECT_EQ(row.running, !toA.empty() && toA.back().detail == text) << probe::dump();
    }
}

TEST_F(PluginStarterTest, SecondInstallApiReplacesTheFirstSubscription)
{
    load({"ProbeA"});
    const std::size_t pocoObservers = Poco::NotificationCenter::defaultCenter().countObservers();
    auto otherMqtt = std::make_shared<MqttClient>();

    PluginInstallApi(api(), otherMqtt);

    EXPECT_EQ(pocoObservers, Poco::NotificationCenter::defaultCenter().countObservers());
    EXPECT_EQ(1u, NotificationCenter::defaultCenter().observerCount());
    const int object = reportAndWaitStart(guidA, 5001);
    ASSERT_NE(0, object);
    sync(guidA);
    EXPECT_EQ(1u, probe::eventsOf(guidA, "factory").size()) << probe::dump();
    EXPECT_EQ(1u, probe::eventsOf(guidA, "start").size());
    EXPECT_EQ("127.0.0.1 5001 " + pointerText(api().get()) + " " + pointerText(otherMqtt.get()),
              probe::eventsOf(guidA, "start")[0].detail);

    // Later reports of the suite use the shared client again.
    PluginInstallApi(api(), mqtt());
    EXPECT_EQ(pocoObservers, Poco::NotificationCenter::defaultCenter().countObservers());
}

} // namespace
} // namespace qrn::test
