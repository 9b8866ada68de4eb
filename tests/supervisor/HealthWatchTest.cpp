// The health watch on real programs: the supervisor of the test process with
// launch tokens and its report route on a loopback server, and health_ms as
// the microservice that reports once, reports while a gate file exists, and
// listens without ever answering or answers HTTP. What the watch makes of
// it shows in the status, the lines, the listener the plugin host would
// set, and the program's launches.
#include "SupervisorTestSupport.h"

#include <quarn/Folders.h>
#include <quarn/ThreadPool.h>
#include <quarn/WebApiBasic.h>

#include <Poco/Environment.h>
#include <Poco/File.h>

#include <algorithm>
#include <fstream>
#include <mutex>

namespace qrn::test {
namespace {

class HealthWatchTest : public SupervisorTest
{
protected:
    static void SetUpTestSuite()
    {
        // One server for the test process: each test runs in a process of
        // its own.
        auto api = WebApiBasic::instance();
        api->start("127.0.0.1", 0);
        Poco::Environment::set("QUARN_REPORT_URL",
                               "http://127.0.0.1:" + std::to_string(api->port()) + "/index/api/all/report");
    }

    static void TearDownTestSuite()
    {
        // Before the process exits: on Windows a server or pool thread left
        // running keeps it from exiting.
        WebApiBasic::instance()->stop();
        ThreadPool::defaultPool().stop();
    }

    void SetUp() override
    {
        SupervisorTest::SetUp();
        guid = "health-" + token;
    }

    /// health_ms in the programs' folder as `prefix`, with a settings file
    /// of `settings` and its environment (guid, `env` after it).
    std::string addProgram(const std::string& prefix, const std::string& settings, const std::string& env = "",
                           const std::string& ownGuid = "")
    {
        const std::string program = home->copy(QUARN_HEALTH_MS, "microservices/" + nameOf(prefix));
        std::ofstream(program + ".toml", std::ios::binary | std::ios::trunc)
            << "env = { HEALTH_MS_GUID = \"" << (ownGuid.empty() ? guid : ownGuid) << "\"" << env << " }\n"
            << settings;
        return program;
    }

    void startWithTokens(bool tokens = true)
    {
        manager().setLaunchTokens(tokens);
        MSManagerTestPeer::setResponsivenessListener(manager(), [this](const MSResponsivenessChange& change) {
            std::lock_guard<std::mutex> lock(changesMutex);
            changes.push_back(change);
        });
        manager().start("127.0.0.1", WebApiBasic::instance()->port());
    }

    MSProgramStatus statusOf(const std::string& program)
    {
        for (const MSProgramStatus& one : manager().programStatus())
            if (one.path == program)
                return one;
        return {};
    }

    bool healthBecomes(const std::string& program, const std::string& health)
    {
        return eventually([&] { return statusOf(program).health == health; });
    }

    std::vector<MSResponsivenessChange> changesSoFar()
    {
        std::lock_guard<std::mutex> lock(changesMutex);
        return changes;
    }

    std::string guid;
    std::mutex changesMutex;
    std::vector<MSResponsivenessChange> changes;
};

// A program that reports once and then never again: its lease lapses, it is
// unresponsive (one warning, the status, the listener with its guid), and
// after its lapses it is restarted gracefully: a new process, a second launch.
TEST_F(HealthWatchTest, ALapsedLeaseMarksItUnresponsiveAndRestartsItAfterItsLapses)
{
    const std::string program = addProgram("lease", "[report]\nlease = 1.0\nlapses = 3\n");
    startWithTokens();
    ASSERT_TRUE(eventually([&] { return !statusOf(program).guids.empty(); })) << log->dump();
    // A launch slower to report than its lapses (a cold Wine prefix) is
    // restarted before: the launch that reported is the one watched here.
    const MSProgramStatus reported = statusOf(program);
    ASSERT_TRUE(healthBecomes(program, "unresponsive")) << log->dump();
    EXPECT_TRUE(log->waitFor("microservice " + fileName(program) + " unresponsive: no report for")) << log->dump();
    ASSERT_TRUE(eventually([&] { return statusOf(program).launches > reported.launches; })) << log->dump();
    EXPECT_NE(statusOf(program).pid, reported.pid);
    EXPECT_GE(log->count("restarted gracefully after 3 lapses"), 1u) << log->dump();
    EXPECT_TRUE(log->waitFor("microservice " + fileName(program) + " relaunched after its graceful restart"))
        << log->dump();
    // Told with the guid its launch holds.
    const std::vector<MSResponsivenessChange> told = changesSoFar();
    const auto withGuid = std::find_if(told.begin(), told.end(), [&](const MSResponsivenessChange& change) {
        return !change.responsive && change.guids == std::vector<std::string>{guid};
    });
    ASSERT_NE(withGuid, told.end());
    EXPECT_EQ(withGuid->program, fileName(program));
    EXPECT_GE(withGuid->lapses, 1);
    EXPECT_NE(withGuid->reason.find("no report for"), std::string::npos) << withGuid->reason;
    // The new launch starts over: it reported once, and is watched again.
    EXPECT_TRUE(eventually([&] {
        const MSProgramStatus now = statusOf(program);
        return now.launches >= 2 && now.health == "unresponsive" && now.lapses >= 1 &&
               now.healthDetail.find("no report for") != std::string::npos;
    })) << log->dump();
}

// A lease that is renewed after it lapsed flips the program back: the
// listener hears both, and a program never restarted for its lapses
// (lapses = 0) keeps its process.
TEST_F(HealthWatchTest, ARenewedLeaseMakesItResponsiveAgain)
{
    const std::string gate = homePath + "/gate";
    std::ofstream(gate) << "open";
    const std::string program =
        addProgram("renew", "[report]\nlease = 2.0\nlapses = 0\n", ", HEALTH_MS_GATE = '" + gate + "'");
    startWithTokens();
    ASSERT_TRUE(healthBecomes(program, "responsive")) << log->dump();
    const long pid = statusOf(program).pid;
    Poco::File(gate).remove();
    ASSERT_TRUE(healthBecomes(program, "unresponsive")) << log->dump();
    std::ofstream(gate) << "open";
    ASSERT_TRUE(healthBecomes(program, "responsive")) << log->dump();
    EXPECT_TRUE(log->waitFor("microservice " + fileName(program) + " responsive again")) << log->dump();
    const std::vector<MSResponsivenessChange> told = changesSoFar();
    ASSERT_GE(told.size(), 2u);
    EXPECT_FALSE(told[0].responsive);
    EXPECT_TRUE(told[1].responsive);
    EXPECT_EQ(told[1].guids, std::vector<std::string>{guid});
    EXPECT_EQ(told[1].lapses, 0);
    EXPECT_EQ(told[1].reason, "");
    const MSProgramStatus now = statusOf(program);
    EXPECT_EQ(now.pid, pid) << "lapses = 0 never restarts it";
    EXPECT_EQ(now.launches, 1);
    EXPECT_EQ(now.healthDetail, "");
}

// An HTTP probe of a program that listens and never answers fails at its
// timeout, makes it unresponsive after its failures and restarts it.
TEST_F(HealthWatchTest, AnHttpProbeOfAHungProgramFailsAndRestartsIt)
{
    const std::string program =
        addProgram("hung", "[probe]\nkind = \"http\"\npath = \"/health\"\nperiod = 0.5\ntimeout = 0.5\nfailures = 2\n");
    startWithTokens();
    ASSERT_TRUE(eventually([&] { return !statusOf(program).guids.empty(); })) << log->dump();
    const MSProgramStatus reported = statusOf(program);
    ASSERT_TRUE(log->waitFor("microservice " + fileName(program) + " unresponsive: http probe of 127.0.0.1:"))
        << log->dump();
    const std::vector<LogLine> lines = log->find("unresponsive: http probe");
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines[0].text.find("failed 2 times: no status line within 500 ms"), std::string::npos) << lines[0].text;
    ASSERT_TRUE(eventually([&] { return statusOf(program).launches > reported.launches; })) << log->dump();
    EXPECT_NE(statusOf(program).pid, reported.pid);
}

// A probe that passes: the program is responsive and keeps its process.
TEST_F(HealthWatchTest, APassingProbeMakesItResponsive)
{
    struct Row
    {
        const char* kind;
        const char* serve;
        std::string program;
    };
    std::vector<Row> rows = {{"tcp", "hang", ""}, {"http", "http", ""}};
    for (Row& row : rows)
        row.program = addProgram(std::string("pass-") + row.kind,
                                 std::string("[probe]\nkind = \"") + row.kind +
                                     "\"\nperiod = 0.5\ntimeout = 5.0\nfailures = 3\nsuccesses = 2\n",
                                 std::string(", HEALTH_MS_SERVE = \"") + row.serve + "\"", guid + "-" + row.kind);
    startWithTokens();
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.kind);
        ASSERT_TRUE(healthBecomes(row.program, "responsive")) << log->dump();
        const MSProgramStatus now = statusOf(row.program);
        EXPECT_EQ(now.launches, 1);
        EXPECT_EQ(now.healthDetail, "");
    }
    EXPECT_EQ(log->count("unresponsive"), 0u) << log->dump();
}

// Without launch tokens no report is known as the program's: its lease is
// not watched, and it says so once.
TEST_F(HealthWatchTest, WithoutLaunchTokensALeaseIsNotWatchedAndSaysSoOnce)
{
    const std::string program = addProgram("untokened", "[report]\nlease = 0.5\nlapses = 1\n");
    startWithTokens(false);
    ASSERT_TRUE(log->waitFor("microservice " + fileName(program) + " has a lease or probe that is not watched"))
        << log->dump();
    // Past several lease periods: still nothing said or done of its health.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_EQ(log->count("that is not watched"), 1u) << log->dump();
    const MSProgramStatus now = statusOf(program);
    EXPECT_EQ(now.health, "");
    EXPECT_EQ(now.launches, 1);
    EXPECT_EQ(log->count("unresponsive"), 0u) << log->dump();
}

// A program without a lease or probe has no health, and a supervisor without
// any runs no health thread.
TEST_F(HealthWatchTest, NothingIsWatchedByDefault)
{
    const std::string program = addProgram("plain", "");
    startWithTokens();
    ASSERT_TRUE(eventually([&] { return !statusOf(program).guids.empty(); })) << log->dump();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_EQ(statusOf(program).health, "");
    EXPECT_FALSE(MSManagerTestPeer::hasHealthThread(manager()));
    manager().setDefaultLease(std::chrono::seconds(30), 3);
    EXPECT_TRUE(eventually([&] { return MSManagerTestPeer::hasHealthThread(manager()); }))
        << "a default lease watches every program";
    EXPECT_TRUE(eventually([&] { return statusOf(program).health == "responsive"; })) << log->dump();
}

} // namespace
} // namespace qrn::test
