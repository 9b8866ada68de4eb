// The status document's text, written from records made up for it: every
// section and every kind of field (texts that need escaping, null times and
// exits, times before 1970, the largest counts), compared byte for byte with
// the document an operator's scripts have been reading, and parsed back to
// see that each member holds what its record said.
#include "status/StatusDocument.h"

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace qrn {
namespace {

using Json = Poco::JSON::Object::Ptr;
using SystemClock = std::chrono::system_clock;

// 2026-12-25T21:00:00.000Z and times from it.
SystemClock::time_point at(long long millisecondsAfter)
{
    // The constant is the base time in milliseconds since 1970, and a negative argument lies
    // before it: at(-250) is written as 20:59:59.750 on that day. Fixed times keep the expected
    // texts free of the real clock.
    return SystemClock::time_point(std::chrono::milliseconds(1798232400000LL + millisecondsAfter));
}

// The home holds backslashes and quotes so that the host section needs escaping too. With now at
// the base time, a start 3723456 ms earlier is 1 h 2 min 3.456 s before it: 19:57:56.544, and an
// uptime of 3723 s with the fraction dropped.
HostStatusInfo host()
{
    HostStatusInfo self;
    self.pid = 4242;
    self.version = "1.2.3";
    self.listen = "[::1]:8790";
    self.home = "C:\\quarn \"home\"";
    self.started = at(-3723456);
    return self;
}

// A program that runs, one that exited by a signal, one that exited with a
// code and loops, one that cannot be launched, and one that never ran.
std::vector<MSProgramStatus> programs()
{
    // Fields not set below keep the defaults of MSProgramStatus, and the expected document relies
    // on them: an unset since or lastExit is written as null, an unset launchError as a null
    // error.
    std::vector<MSProgramStatus> out(5);
    out[0].name = "alpha";
    out[0].path = "/srv/quarn/microservices/alpha";
    out[0].state = "running";
    out[0].pid = 1001;
    // 65.432 s before now, written as 20:58:54.568 with an uptime of 65 s.
    out[0].since = at(-65432);
    out[0].launches = 1;

    out[1].name = "beta";
    out[1].path = "/srv/quarn/microservices/beta";
    out[1].state = "exited";
    out[1].pid = 1002;
    // Set although the program has exited: since is still written, but the uptime of a program
    // that is not running is 0, not the 10 s that have passed.
    out[1].since = at(-10000);
    out[1].launches = 7;
    // 137 is 128 + 9, the usual code for an end by SIGKILL. The code and the signal's name are
    // separate members of last_exit, and both are written.
    out[1].lastExit = 137;
    out[1].lastExitSignal = "SIGKILL";
    out[1].lastExitAt = at(-1);

    out[2].name = "gamma\tloop";
    out[2].path = "/srv/quarn/microservices/gamma\tloop";
    out[2].state = "running";
    out[2].pid = 1003;
    // One millisecond short of a second, so the uptime must be 0: a writer that rounds to the
    // nearest second would give 1.
    out[2].since = at(-999);
    // The largest 32-bit signed count, to be written in full.
    out[2].launches = 2147483647;
    // No lastExitSignal goes with this code, so last_exit is an object whose signal is null,
    // unlike a program that has not exited, whose whole last_exit is null.
    out[2].lastExit = 3;
    out[2].lastExitAt = at(-1500);
    out[2].crashLooping = true;

    out[3].name = "d\xc3\xa9lta";
    out[3].path = "/srv/quarn/microservices/d\xc3\xa9lta";
    out[3].state = "cannot be launched";
    out[3].since = at(-20);
    out[3].launches = 0;
    // The quotes and the newline at the end must come out as \" and \n within the JSON text.
    out[3].launchError = "not executable: \"/srv/quarn/microservices/d\xc3\xa9lta\"\n";

    // since and lastExit stay at their defaults here, so both are written as null, while the empty
    // path is written as an empty text. A path is not treated as missing.
    out[4].name = "epsilon";
    out[4].path = "";
    out[4].state = "exited";
    return out;
}

// The two records sit at the edges: the highest port and port 0, a negative type, a guid with a
// backslash, and a second report without a time, whose last_report must be null.
std::vector<MSReportStatus> reports()
{
    std::vector<MSReportStatus> out(2);
    out[0].guid = "probe-a";
    out[0].ip = "127.0.0.1";
    out[0].port = 65535;
    out[0].type = 7;
    out[0].lastReport = at(-250);
    out[1].guid = "probe-\\b";
    out[1].ip = "::1";
    out[1].port = 0;
    out[1].type = -1;
    return out;
}

// The first plugin has every count set, the second has only its failed start, so its empty name
// and file must be written as empty texts and its counts as 0.
std::vector<PluginStatus> plugins()
{
    std::vector<PluginStatus> out(2);
    out[0].guid = "probe-a";
    out[0].name = "Probe A";
    out[0].file = "/srv/quarn/plugins/libQuarnPluginProbeA.so";
    out[0].running = true;
    out[0].starts = 3;
    out[0].startFailures = 1;
    // 18446744073709551615, which neither a signed 64-bit number nor a double can hold exactly.
    // Any such step on the way to the text would change its digits.
    out[0].delivered = std::numeric_limits<std::uint64_t>::max();
    out[0].failed = 12;
    out[1].guid = "probe-b";
    out[1].name = "";
    out[1].file = "";
    out[1].startFailed = true;
    return out;
}

// The numbers all differ, so two counters written under each other's names would show in the
// expected text. The filters must keep the order of the record, with "#" last.
MqttStatus mqtt()
{
    MqttStatus out;
    out.configured = true;
    out.connected = false;
    out.broker = "tcp://127.0.0.1:1883";
    out.clientId = "quarn-host";
    out.subscriptions = {{"sensors/+/temp", 2}, {"#", 1}};
    out.published = 10;
    out.received = 20;
    out.connects = 3;
    out.dropped = 4;
    out.shortConnections = 5;
    out.protocolErrors = 6;
    out.stalls = 7;
    out.lastError = "connection refused";
    return out;
}

// Fills every section of the document. The two folder flags differ, as do the two bus counts, so
// that an exchange of either pair is noticed.
StatusSnapshot rich()
{
    StatusSnapshot records;
    records.now = at(0);
    records.programs = programs();
    records.reports = reports();
    records.plugins = plugins();
    records.bus.delivered = 99;
    records.bus.discarded = 1;
    records.microservicesFolder = true;
    records.pluginsFolder = false;
    records.stderrLinesDropped = 17;
    records.mqtt = mqtt();
    return records;
}

// Only now is set, since the uptime is counted up to it. With no mqtt record the document leaves
// that member out altogether, while the lists are still written, as empty arrays.
StatusSnapshot empty()
{
    StatusSnapshot records;
    records.now = at(0);
    return records;
}

// The host started before 1970, with a client that has no broker.
StatusSnapshot emptyWithIdleClient()
{
    StatusSnapshot records;
    records.now = SystemClock::time_point(std::chrono::milliseconds(-1500));
    // A client that is there but has nothing set: the mqtt member is written with false, empty
    // texts and zeros, which differs from having no client and so no member.
    records.mqtt = MqttStatus{};
    return records;
}

// One day and 1 ms before 1970, written as 1969-12-30T23:59:59.999Z. Paired with a now of -1500 ms
// it gives 86400001 - 1500 = 86398501 ms, an uptime of 86398 s. Division that truncates towards
// zero would get such a date wrong, so the milliseconds must be borrowed from the second before.
HostStatusInfo hostBefore1970()
{
    HostStatusInfo self;
    self.started = SystemClock::time_point(std::chrono::milliseconds(-86400000LL - 1));
    return self;
}

// The records are kept by value and the expected text is the whole document, so a new member or a
// changed order of members has to be entered in each case it touches.
struct DocumentCase
{
    const char* name;
    HostStatusInfo host;
    StatusSnapshot records;
    std::string expected;
};

TEST(StatusDocument, IsWrittenByteForByteAsOperatorsRead)
{
    const DocumentCase cases[] = {
        {"every section and field", host(), rich(),
         R"({"host":{"pid":4242,"version":"1.2.3","listen":"[::1]:8790","home":"C:\\quarn \"home\"","started":"2026-12-25T19:57:56.544Z","uptime_s":3723,"stderr_lines_dropped":17},)"
         R"("folders":{"microservices":true,"plugins":false},)"
         R"("microservices":[)"
         R"({"name":"alpha","path":"/srv/quarn/microservices/alpha","state":"running","pid":1001,"since":"2026-12-25T20:58:54.568Z","uptime_s":65,"launches":1,"last_exit":null,"crash_looping":false,"error":null},)"
         R"({"name":"beta","path":"/srv/quarn/microservices/beta","state":"exited","pid":1002,"since":"2026-12-25T20:59:50.000Z","uptime_s":0,"launches":7,"last_exit":{"code":137,"signal":"SIGKILL","at":"2026-12-25T20:59:59.999Z"},"crash_looping":false,"error":null},)"
         R"({"name":"gamma\tloop","path":"/srv/quarn/microservices/gamma\tloop","state":"running","pid":1003,"since":"2026-12-25T20:59:59.001Z","uptime_s":0,"launches":2147483647,"last_exit":{"code":3,"signal":null,"at":"2026-12-25T20:59:58.500Z"},"crash_looping":true,"error":null},)"
         R"({"name":"d)"
         "\xc3"
         "\xa9"
         R"(lta","path":"/srv/quarn/microservices/d)"
         "\xc3"
         "\xa9"
         R"(lta","state":"cannot be launched","pid":0,"since":"2026-12-25T20:59:59.980Z","uptime_s":0,"launches":0,"last_exit":null,"crash_looping":false,"error":"not executable: \"/srv/quarn/microservices/d)"
         "\xc3"
         "\xa9"
         R"(lta\"\n"},)"
         R"({"name":"epsilon","path":"","state":"exited","pid":0,"since":null,"uptime_s":0,"launches":0,"last_exit":null,"crash_looping":false,"error":null}],)"
         R"("reports":[)"
         R"({"guid":"probe-a","ip":"127.0.0.1","port":65535,"type":7,"last_report":"2026-12-25T20:59:59.750Z"},)"
         R"({"guid":"probe-\\b","ip":"::1","port":0,"type":-1,"last_report":null}],)"
         R"("plugins":[)"
         R"({"guid":"probe-a","name":"Probe A","file":"/srv/quarn/plugins/libQuarnPluginProbeA.so","running":true,"start_failed":false,"starts":3,"start_failures":1,"delivered":18446744073709551615,"failed":12},)"
         R"({"guid":"probe-b","name":"","file":"","running":false,"start_failed":true,"starts":0,"start_failures":0,"delivered":0,"failed":0}],)"
         R"("bus":{"delivered":99,"discarded":1},)"
         R"("mqtt":{"configured":true,"connected":false,"broker":"tcp://127.0.0.1:1883","client_id":"quarn-host","subscriptions":[{"filter":"sensors/+/temp","uses":2},{"filter":"#","uses":1}],"published":10,"received":20,"connects":3,"dropped":4,"short_connections":5,"protocol_errors":6,"stalls":7,"last_error":"connection refused"}})"},
        {"nothing to show", host(), empty(),
         R"({"host":{"pid":4242,"version":"1.2.3","listen":"[::1]:8790","home":"C:\\quarn \"home\"","started":"2026-12-25T19:57:56.544Z","uptime_s":3723,"stderr_lines_dropped":0},)"
         R"("folders":{"microservices":false,"plugins":false},)"
         R"("microservices":[],"reports":[],"plugins":[],)"
         R"("bus":{"delivered":0,"discarded":0}})"},
        {"an idle client, before 1970", hostBefore1970(), emptyWithIdleClient(),
         R"({"host":{"pid":0,"version":"","listen":"","home":"","started":"1969-12-30T23:59:59.999Z","uptime_s":86398,"stderr_lines_dropped":0},)"
         R"("folders":{"microservices":false,"plugins":false},)"
         R"("microservices":[],"reports":[],"plugins":[],)"
         R"("bus":{"delivered":0,"discarded":0},)"
         R"("mqtt":{"configured":false,"connected":false,"broker":"","client_id":"","subscriptions":[],"published":0,"received":0,"connects":0,"dropped":0,"short_connections":0,"protocol_errors":0,"stalls":0,"last_error":""}})"},
    };
    for (const DocumentCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.expected, statusDocument(c.host, c.records));
    }
}

// The members of `object`, sorted.
std::vector<std::string> membersOf(const Json& object)
{
    std::vector<std::string> names;
    object->getNames(names);
    std::sort(names.begin(), names.end());
    return names;
}

// Takes its list by value, so the caller's table stays in the order it was written. Both sides of
// the comparison are sorted because the order of members is checked by the byte for byte test and
// does not matter here.
std::vector<std::string> sorted(std::vector<std::string> names)
{
    std::sort(names.begin(), names.end());
    return names;
}

// Poco throws when the text is not valid JSON or its top value is not an object, which ends the
// calling test as failed.
Json parse(const std::string& document)
{
    Poco::JSON::Parser parser;
    return parser.parse(document).extract<Json>();
}

TEST(StatusDocument, EachObjectHasItsMembersAndTheirRecordsValues)
{
    const StatusSnapshot records = rich();
    const Json doc = parse(statusDocument(host(), records));

    // One object of the document and the full set of its member names. A missing name fails and so
    // does an extra one, so a member added to the document must be added here too.
    struct Shape
    {
        const char* name;
        Json object;
        std::vector<std::string> members;
    };
    // From here on these names are the parsed arrays and hide the functions that made the records;
    // the records themselves are reached through records.programs and its neighbours.
    const Poco::JSON::Array::Ptr programs = doc->getArray("microservices");
    const Poco::JSON::Array::Ptr reports = doc->getArray("reports");
    const Poco::JSON::Array::Ptr plugins = doc->getArray("plugins");
    const Json mqttObject = doc->getObject("mqtt");
    // A member that is absent or of another type gives a null pointer, and the lines below
    // dereference these, so the test has to stop here.
    ASSERT_TRUE(programs && reports && plugins && mqttObject);
    // The loop further down indexes the array by the record's position, so the two must be equally
    // long before it starts.
    ASSERT_EQ(records.programs.size(), programs->size());
    ASSERT_EQ(records.reports.size(), reports->size());
    ASSERT_EQ(records.plugins.size(), plugins->size());
    // The program taken is number 1, beta, because it has a last exit to look into; alpha's is
    // null and has no members to list.
    const Shape shapes[] = {
        {"document", doc, {"host", "folders", "microservices", "reports", "plugins", "bus", "mqtt"}},
        {"host",
         doc->getObject("host"),
         {"pid", "version", "listen", "home", "started", "uptime_s", "stderr_lines_dropped"}},
        {"folders", doc->getObject("folders"), {"microservices", "plugins"}},
        {"program",
         programs->getObject(1),
         {"name", "path", "state", "pid", "since", "uptime_s", "launches", "last_exit", "crash_looping", "error"}},
        {"last exit", programs->getObject(1)->getObject("last_exit"), {"code", "signal", "at"}},
        {"report", reports->getObject(0), {"guid", "ip", "port", "type", "last_report"}},
        {"plugin",
         plugins->getObject(0),
         {"guid", "name", "file", "running", "start_failed", "starts", "start_failures", "delivered", "failed"}},
        {"bus", doc->getObject("bus"), {"delivered", "discarded"}},
        {"mqtt",
         mqttObject,
         {"configured", "connected", "broker", "client_id", "subscriptions", "published", "received", "connects",
          "dropped", "short_connections", "protocol_errors", "stalls", "last_error"}},
        {"subscription", mqttObject->getArray("subscriptions")->getObject(0), {"filter", "uses"}},
    };
    for (const Shape& s : shapes)
    {
        SCOPED_TRACE(s.name);
        ASSERT_TRUE(s.object);
        EXPECT_EQ(sorted(s.members), membersOf(s.object));
    }

    // Texts come back as they were, whatever they hold; what is missing is
    // null, not an empty text or a zero time.
    for (std::size_t i = 0; i < records.programs.size(); ++i)
    {
        const MSProgramStatus& record = records.programs[i];
        SCOPED_TRACE(record.name);
        const Json p = programs->getObject(static_cast<unsigned>(i));
        EXPECT_EQ(record.name, p->getValue<std::string>("name"));
        EXPECT_EQ(record.path, p->getValue<std::string>("path"));
        EXPECT_EQ(record.state, p->getValue<std::string>("state"));
        EXPECT_EQ(record.pid, p->getValue<long>("pid"));
        EXPECT_EQ(record.launches, p->getValue<int>("launches"));
        EXPECT_EQ(record.crashLooping, p->getValue<bool>("crash_looping"));
        // since at the epoch, its default value, means that no time is known. The comparison holds
        // in both directions: epsilon must have null and the other four must not.
        EXPECT_EQ(record.since.time_since_epoch().count() == 0, p->isNull("since"));
        // -1 stands for no exit so far. It must not reach the document as a code, where it would
        // read like a real one.
        EXPECT_EQ(record.lastExit == -1, p->isNull("last_exit"));
        if (record.lastExit != -1)
        {
            const Json exit = p->getObject("last_exit");
            EXPECT_EQ(record.lastExit, exit->getValue<int>("code"));
            // An exit by code has no signal name, and the member must then be null and not an
            // empty text. The value is read only when there is one, since Poco cannot turn null
            // into a string.
            EXPECT_EQ(record.lastExitSignal.empty(), exit->isNull("signal"));
            if (!record.lastExitSignal.empty())
            {
                EXPECT_EQ(record.lastExitSignal, exit->getValue<std::string>("signal"));
            }
        }
        EXPECT_EQ(record.launchError.empty(), p->isNull("error"));
        if (!record.launchError.empty())
        {
            EXPECT_EQ(record.launchError, p->getValue<std::string>("error"));
        }
    }
    EXPECT_EQ(std::string("probe-\\b"), reports->getObject(1)->getValue<std::string>("guid"));
    EXPECT_TRUE(reports->getObject(1)->isNull("last_report"));
    EXPECT_EQ(host().home, doc->getObject("host")->getValue<std::string>("home"));
    // The largest count is written whole, not as a double.
    EXPECT_EQ(std::numeric_limits<std::uint64_t>::max(), plugins->getObject(0)->getValue<std::uint64_t>("delivered"));
}

// A program with a settings file shows the file and what it sets, names and
// values escaped; one waiting out its back-off, when it is due. A program
// without either is written as before they existed (the cases above).
TEST(StatusDocument, ShowsSettingsAndTheNextLaunchOfTheProgramsThatHaveThem)
{
    StatusSnapshot records = empty();
    // Sized before the references below are taken; adding a program later could move the records
    // and leave those references dangling.
    records.programs.resize(2);
    MSProgramStatus& set = records.programs[0];
    set.name = "ping";
    set.path = "/srv/quarn/microservices/ping";
    set.state = "exited";
    set.pid = 77;
    set.launches = 4;
    set.settingsFile = "/srv/quarn/microservices/ping.toml";
    // The keys are not in alphabetical order, and the expected text has them in this one, so the
    // record's order is kept. Each value is written as a text, whatever it looks like: "2" stays a
    // string, and so does the list of args, with its quotes escaped.
    set.settings = {{"args", "[\"--port\", \"9000\"]"}, {"restart.delay", "2"}, {"env.\"odd\"\tkey", "a\\b"}};
    set.nextLaunchAt = at(12345);
    MSProgramStatus& stopped = records.programs[1];
    stopped.name = "pong";
    stopped.path = "/srv/quarn/microservices/pong";
    stopped.state = "stopped";
    // A settings file that sets nothing: the document shows the file with an empty settings
    // object, and no next_launch_at since no launch is due.
    stopped.settingsFile = "/srv/quarn/microservices/pong.toml";
    const std::string document = statusDocument(host(), records);
    // One unbroken piece, from the opening of the microservices array to its end, so it also fixes
    // where the extra members stand, after error, and that nothing comes between the two programs.
    const std::string expected =
        R"("microservices":[)"
        R"({"name":"ping","path":"/srv/quarn/microservices/ping","state":"exited","pid":77,"since":null,"uptime_s":0,"launches":4,"last_exit":null,"crash_looping":false,"error":null,)"
        R"("settings_file":"/srv/quarn/microservices/ping.toml","settings":{"args":"[\"--port\", \"9000\"]","restart.delay":"2","env.\"odd\"\tkey":"a\\b"},"next_launch_at":"2026-12-25T21:00:12.345Z"},)"
        R"({"name":"pong","path":"/srv/quarn/microservices/pong","state":"stopped","pid":0,"since":null,"uptime_s":0,"launches":0,"last_exit":null,"crash_looping":false,"error":null,)"
        R"("settings_file":"/srv/quarn/microservices/pong.toml","settings":{}}],)";
    EXPECT_NE(std::string::npos, document.find(expected)) << document;

    const Json ping = parse(document)->getArray("microservices")->getObject(0);
    const Json settings = ping->getObject("settings");
    ASSERT_TRUE(settings);
    // The escaped text alone could still be wrong for a reader, so each key and value is looked up
    // after parsing. The key with quotes and a tab must be found under its original spelling.
    for (const auto& [key, value] : set.settings)
    {
        SCOPED_TRACE(key);
        EXPECT_EQ(value, settings->getValue<std::string>(key));
    }
}

// With bindings, each program shows the guids its launch holds, each
// report its program and the plugin filed under its guid, and each plugin
// its ABI version (null where there is none); a lease's or a probe's view, a critical mark and a start order
// show on the programs that have them, with or without bindings. Without
// bindings the guids, programs and plugins are left out.
TEST(StatusDocument, ShowsWhatBindsProgramsGuidsAndPluginsAndHowEachProgramIsWatched)
{
    StatusSnapshot records = empty();
    // Set to its final size before the references below are taken, as they would not survive a
    // later growth of the vector.
    records.programs.resize(3);
    MSProgramStatus& watched = records.programs[0];
    watched.name = "api";
    watched.path = "/srv/quarn/microservices/api";
    watched.state = "running";
    watched.pid = 501;
    watched.since = at(-4000);
    watched.launches = 2;
    // The second guid holds quotes, which must be escaped in the program's list as well as in the
    // report filed under it.
    watched.guids = {"guid-a", "guid-\"b\""};
    watched.health = "unresponsive";
    watched.lapses = 2;
    watched.healthDetail = "no report for 30 s";
    watched.critical = true;
    MSProgramStatus& waiting = records.programs[1];
    waiting.name = "reader";
    waiting.path = "/srv/quarn/microservices/reader";
    waiting.state = "waiting";
    // Two names, so that the order and the separator of the list show. This program has a health
    // but no lapses and no detail, which come out as 0 and null: the three members are written
    // together once there is a health.
    waiting.waitingFor = {"api", "bridge"};
    waiting.health = "starting";
    // Nothing here is watched, critical or ordered, so of the optional members only guids is
    // written, as an empty list, and that only with bindings.
    MSProgramStatus& plain = records.programs[2];
    plain.name = "plain";
    plain.path = "/srv/quarn/microservices/plain";
    plain.state = "running";
    plain.pid = 503;
    plain.since = at(-1000);
    plain.launches = 1;
    // A report names its program itself, while its plugin is found by comparing guids. The three
    // cover the combinations: guid-a has both, the quoted guid has a program but no plugin, guid-c
    // has a plugin but no program.
    records.reports.resize(3);
    records.reports[0].guid = "guid-a";
    records.reports[0].ip = "127.0.0.1";
    records.reports[0].port = 9000;
    records.reports[0].program = "api";
    records.reports[1].guid = "guid-\"b\"";
    records.reports[1].ip = "127.0.0.1";
    records.reports[1].port = 9001;
    records.reports[1].program = "api";
    // Reported with the shared token: no program holds it.
    records.reports[2].guid = "guid-c";
    records.reports[2].ip = "::1";
    records.reports[2].port = 9002;
    records.plugins.resize(2);
    records.plugins[0].guid = "guid-a";
    records.plugins[0].name = "Plugin \"A\"";
    // The second plugin leaves abiVersion unset, and its member must then be null. It must not be
    // left out, as it is without bindings.
    records.plugins[0].abiVersion = 7;
    records.plugins[1].guid = "guid-c";
    records.plugins[1].name = "Plugin C";

    HostStatusInfo bound = host();
    // The only difference between this host and the one used further down, so whatever appears or
    // disappears between the two documents comes from this flag.
    bound.bindings = true;
    const std::string document = statusDocument(bound, records);
    // Each entry is looked for on its own. The plugin entries start at start_failures because the
    // members before it are covered by the full document above; their endings, a comma and a
    // closing bracket, tell the first plugin from the last.
    const std::string expected[] = {
        R"({"name":"api","path":"/srv/quarn/microservices/api","state":"running","pid":501,"since":"2026-12-25T20:59:56.000Z","uptime_s":4,"launches":2,"last_exit":null,"crash_looping":false,"error":null,)"
        R"("health":"unresponsive","lapses":2,"health_detail":"no report for 30 s","critical":true,"guids":["guid-a","guid-\"b\""]},)",
        R"({"name":"reader","path":"/srv/quarn/microservices/reader","state":"waiting","pid":0,"since":null,"uptime_s":0,"launches":0,"last_exit":null,"crash_looping":false,"error":null,)"
        R"("health":"starting","lapses":0,"health_detail":null,"waiting_for":["api","bridge"],"guids":[]},)",
        R"({"name":"plain","path":"/srv/quarn/microservices/plain","state":"running","pid":503,"since":"2026-12-25T20:59:59.000Z","uptime_s":1,"launches":1,"last_exit":null,"crash_looping":false,"error":null,"guids":[]}],)",
        R"("reports":[)"
        R"({"guid":"guid-a","ip":"127.0.0.1","port":9000,"type":0,"last_report":null,"program":"api","plugin":"Plugin \"A\""},)"
        R"({"guid":"guid-\"b\"","ip":"127.0.0.1","port":9001,"type":0,"last_report":null,"program":"api","plugin":null},)"
        R"({"guid":"guid-c","ip":"::1","port":9002,"type":0,"last_report":null,"program":null,"plugin":"Plugin C"}],)",
        R"("start_failures":0,"delivered":0,"failed":0,"abi_version":7},)",
        R"("start_failures":0,"delivered":0,"failed":0,"abi_version":null}],)",
    };
    for (const std::string& part : expected)
    {
        EXPECT_NE(std::string::npos, document.find(part)) << part << "\nin\n" << document;
    }
    const Json parsed = parse(document);
    const Poco::JSON::Array::Ptr programs = parsed->getArray("microservices");
    ASSERT_TRUE(programs);
    const Poco::JSON::Array::Ptr guids = programs->getObject(0)->getArray("guids");
    // Two guids are required before the second is read by its index.
    ASSERT_TRUE(guids && guids->size() == 2);
    EXPECT_EQ(watched.guids[1], guids->getElement<std::string>(1));
    // The plugin's name, not its guid, is what the report shows, and its quotes must come back
    // after parsing.
    EXPECT_EQ(records.plugins[0].name, parsed->getArray("reports")->getObject(0)->getValue<std::string>("plugin"));

    // Without bindings: what a lease, a probe, a critical mark or an order
    // says is still shown; guids, programs and plugins are not.
    const Json unbound = parse(statusDocument(host(), records));
    const Json api = unbound->getArray("microservices")->getObject(0);
    EXPECT_EQ("unresponsive", api->getValue<std::string>("health"));
    EXPECT_TRUE(api->getValue<bool>("critical"));
    EXPECT_TRUE(unbound->getArray("microservices")->getObject(1)->has("waiting_for"));
    // Still absent for a program that is not watched: dropping the bindings must not bring in a
    // health with an empty value.
    EXPECT_FALSE(unbound->getArray("microservices")->getObject(2)->has("health"));
    for (std::size_t i = 0; i < records.programs.size(); ++i)
    {
        EXPECT_FALSE(unbound->getArray("microservices")->getObject(static_cast<unsigned>(i))->has("guids"));
    }
    for (std::size_t i = 0; i < records.reports.size(); ++i)
    {
        const Json report = unbound->getArray("reports")->getObject(static_cast<unsigned>(i));
        // Neither name may be there, not even as null. Null means that bindings are on and nothing
        // was found for the guid.
        EXPECT_FALSE(report->has("program") || report->has("plugin")) << i;
    }
    // Checked on the plugin whose record does have a version, so the member is missing because of
    // the host's flag and not for want of a value.
    EXPECT_FALSE(unbound->getArray("plugins")->getObject(0)->has("abi_version"));
}

TEST(StatusDocument, HasNoMqttMemberWithoutAClient)
{
    StatusSnapshot records = rich();
    // Everything else stays filled in, so only the missing client can account for the missing
    // member. The bus is checked after it because it stands just before mqtt and must not go with
    // it.
    records.mqtt.reset();
    const Json doc = parse(statusDocument(host(), records));
    EXPECT_FALSE(doc->has("mqtt"));
    EXPECT_TRUE(doc->has("bus"));
}

} // namespace
} // namespace qrn
