// The start order, critical programs and the supervisor's readiness on a
// running supervisor with its report route on loopback: a program waits
// for the programs it starts after until they have reported (with their
// launch's token), or run when they never report or no launch tokens are
// given; its timeout launches it anyway with a warning; a cycle is one
// error line and everything launches; an operator's start does not wait and
// the host's stop ends the wait; a relaunch restarts only the programs that
// ask for it; a critical program's failure calls the handler once; and the
// ready answer follows the critical program an operator stops and starts.
//
// The programs waited for are launch_probe copies that write down their
// environment, so the test reports in their name with the token it reads
// there; the others are ms_probe copies, whose record files show each
// launch.
#include "FaultSupport.h"
#include "SupervisorTestSupport.h"

#include "HttpClient.h"

#include <quarn/MSManager.h>
#include <quarn/ThreadPool.h>
#include <quarn/WebApiBasic.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qrn::test {
namespace {

const std::string reportRoute = "/index/api/all/report";
using Outcome = MSControlReply::Outcome;

class StartOrderTest : public ServedSupervisorTest
{
protected:
    /// A program that writes its environment to PATH.env and waits, with
    /// `settings` as its settings file (its env is set here).
    std::string addReporter(const std::string& prefix, const std::string& settings = std::string())
    {
        const std::string name = nameOf(prefix);
        const std::string path = home->copy(QUARN_LAUNCH_PROBE, "microservices/" + name);
        std::string out = path + ".env";
        std::replace(out.begin(), out.end(), '\\', '/');
        home->write("microservices/" + name + ".toml",
                    "env = { LAUNCH_PROBE_OUT = \"" + out + "\", LAUNCH_PROBE_WAIT = \"1\" }\n" + settings);
        return path;
    }

    /// A probe that sleeps until ended, with `settings` as its settings file.
    std::string addSleeper(const std::string& prefix, const std::string& settings, const char* behaviour = "sleep")
    {
        const std::string path = addProbe(nameOf(prefix), behaviour);
        home->write("microservices/" + nameOf(prefix) + ".toml", settings);
        return path;
    }

    /// The QUARN_REPORT_TOKEN the program's process was launched with.
    static std::string tokenOf(const std::string& program)
    {
        std::string token;
        const bool found = eventually([&] {
            std::ifstream in(program + ".env");
            std::string line;
            while (std::getline(in, line))
            {
                if (!line.empty() && line.back() == '\r')
                    line.pop_back();
                const std::string key = "env=QUARN_REPORT_TOKEN=";
                if (line.compare(0, key.size(), key) == 0)
                    token = line.substr(key.size());
            }
            return !token.empty();
        });
        EXPECT_TRUE(found) << "no token from " << program;
        return token;
    }

    void startSupervisor(bool launchTokens)
    {
        manager().setLaunchTokens(launchTokens);
        manager().start("127.0.0.1", port);
    }

    /// The reply's "msg" of a report of `guid` with `token`.
    std::string report(const std::string& guid, const std::string& token)
    {
        const HttpReply reply =
            httpGet(port, reportRoute + "?ip=127.0.0.1&port=9000&type=1&guid=" + guid + "&token=" + token);
        const std::string key = "\"msg\":\"";
        const std::size_t at = reply.body.find(key);
        if (reply.status != 200 || at == std::string::npos)
            return "HTTP " + std::to_string(reply.status) + ": " + reply.body;
        return reply.body.substr(at + key.size(), reply.body.find('"', at + key.size()) - at - key.size());
    }

    std::optional<MSProgramStatus> program(const std::string& path)
    {
        for (MSProgramStatus& st : manager().programStatus())
            if (st.path == path)
                return st;
        return std::nullopt;
    }

    std::string stateOf(const std::string& path)
    {
        const std::optional<MSProgramStatus> st = program(path);
        return st ? st->state : "(not listed)";
    }

    bool becomes(const std::string& path, const std::string& state,
                 std::chrono::milliseconds deadline = std::chrono::seconds(30))
    {
        return eventually([&] { return stateOf(path) == state; }, deadline);
    }

    /// A few rounds of the start order's thread: what has not moved by then
    /// waits (the thread looks every 200 ms).
    static void someRounds() { std::this_thread::sleep_for(std::chrono::milliseconds(1500)); }

    std::string reasonsOf(const MSHealth& health) const
    {
        std::string text;
        for (const std::string& reason : health.reasons)
            text += reason + "\n";
        return text;
    }
};

TEST_F(StartOrderTest, ADependentLaunchesOnlyOnceItsDependencyHasReported)
{
    const std::string db = addReporter("a-db");
    const std::string api = addSleeper("b-api", "start = { after = [\"" + fileName(db) + "\"], timeout = 120 }\n");
    startSupervisor(true);
    ASSERT_TRUE(becomes(db, "running")) << log->dump();
    const std::string dbToken = tokenOf(db);

    // It runs, and has not reported: the dependent waits.
    someRounds();
    std::optional<MSProgramStatus> st = program(api);
    ASSERT_TRUE(st);
    EXPECT_EQ("waiting", st->state);
    EXPECT_EQ(std::vector<std::string>{fileName(db)}, st->waitingFor);
    EXPECT_EQ(0, st->pid);
    EXPECT_TRUE(readRecord(api).empty()) << "launched before its dependency reported";
    EXPECT_EQ(1u, log->count("microservice " + fileName(api) + " waits for: " + fileName(db) + " (at most 120 s)"))
        << log->dump();
    MSHealth health = manager().health();
    EXPECT_TRUE(health.live) << reasonsOf(health);
    EXPECT_FALSE(health.ready);
    EXPECT_NE(reasonsOf(health).find("microservice " + fileName(api) + " waits for its start order: " + fileName(db)),
              std::string::npos)
        << reasonsOf(health);

    // A report with another token is not the dependency's.
    EXPECT_EQ("token invalid", report("guid-" + token, std::string(64, '0')));
    someRounds();
    EXPECT_EQ("waiting", stateOf(api));

    ASSERT_EQ("success", report("guid-" + token, dbToken));
    ASSERT_TRUE(becomes(api, "running")) << log->dump();
    EXPECT_TRUE(waitForStarts(api, 1));
    st = program(api);
    ASSERT_TRUE(st);
    EXPECT_TRUE(st->waitingFor.empty());
    EXPECT_EQ(0u, log->count("without waiting longer")) << log->dump();
    EXPECT_TRUE(eventually([&] { return manager().health().ready; })) << reasonsOf(manager().health());
}

TEST_F(StartOrderTest, ADependencyThatNeverReportsHoldsItUntilItsTimeout)
{
    // db never reports; bus says it never does, and is up once it runs.
    const std::string db = addReporter("a-db");
    const std::string bus = addReporter("a-bus", "report.expected = false\n");
    const std::string api =
        addSleeper("b-api", "[start]\nafter = [\"" + fileName(db) + "\", \"" + fileName(bus) + "\"]\ntimeout = 3\n");
    startSupervisor(true);
    ASSERT_TRUE(becomes(bus, "running")) << log->dump();
    ASSERT_TRUE(log->waitFor("microservice " + fileName(api) +
                                 " launched after 3 s without waiting longer for: " + fileName(db),
                             1, Poco::Message::PRIO_WARNING))
        << log->dump();
    EXPECT_TRUE(becomes(api, "running")) << log->dump();
    EXPECT_TRUE(waitForStarts(api, 1));
    EXPECT_EQ(1u, log->count("without waiting longer for")) << log->dump();
    EXPECT_EQ(0u, log->count("without waiting longer for: " + fileName(db) + ", ")) << "bus was up: " << log->dump();
}

// Running is enough where no report can be told apart, or none is expected.
TEST_F(StartOrderTest, RunningIsEnoughForOneThatDoesNotReportOrWithoutLaunchTokens)
{
    const struct
    {
        const char* name;
        bool tokens;
        const char* dependencySettings;
    } rows[] = {
        {"it never reports", true, "report.expected = false\n"},
        {"no launch tokens", false, ""},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.name);
        freshHome();
        const std::string db = addReporter("a-db", row.dependencySettings);
        const std::string api = addSleeper("b-api", "start.after = [\"" + fileName(db) + "\"]\nstart.timeout = 120\n");
        startSupervisor(row.tokens);
        EXPECT_TRUE(becomes(db, "running")) << log->dump();
        EXPECT_TRUE(becomes(api, "running")) << log->dump();
        EXPECT_TRUE(waitForStarts(api, 1));
        EXPECT_EQ(0u, log->count("without waiting longer")) << log->dump();
    }
}

TEST_F(StartOrderTest, ACycleIsOneErrorLineAndEveryProgramLaunches)
{
    const std::string a = nameOf("a"), b = nameOf("b"), c = nameOf("c");
    const std::string pathA = addSleeper("a", "start.after = [\"" + b + "\"]\n");
    const std::string pathB = addSleeper("b", "start.after = [\"" + a + "\"]\n");
    const std::string pathC = addSleeper("c", "start.after = [\"" + a + "\", \"nothing-" + token + "\"]\n");
    startSupervisor(false);
    for (const std::string& path : {pathA, pathB, pathC})
        EXPECT_TRUE(becomes(path, "running")) << path << "\n" << log->dump();
    EXPECT_EQ(1u, log->count("start order of microservices has a cycle: " + a + " -> " + b + " -> " + a +
                                 "; launched in listed order",
                             Poco::Message::PRIO_ERROR))
        << log->dump();
    EXPECT_EQ(1u, log->count("start order of microservice " + c + ": no microservice named nothing-" + token +
                                 ", not waited for",
                             Poco::Message::PRIO_WARNING))
        << log->dump();
    EXPECT_EQ(1u, log->count("has a cycle")) << log->dump();
}

TEST_F(StartOrderTest, AnOperatorsStartDoesNotWaitAndTheHostsStopEndsTheWait)
{
    const std::string db = addReporter("a-db");
    const std::string api = addSleeper("b-api", "start = { after = [\"" + fileName(db) + "\"], timeout = 120 }\n");
    const std::string web = addSleeper("c-web", "start = { after = [\"" + fileName(db) + "\"], timeout = 120 }\n");
    startSupervisor(true);
    ASSERT_TRUE(becomes(api, "waiting")) << log->dump();
    ASSERT_TRUE(becomes(web, "waiting")) << log->dump();

    const MSControlReply started = manager().startProgram(fileName(api));
    EXPECT_EQ(Outcome::done, started.outcome) << started.text;
    EXPECT_EQ("running", stateOf(api));
    EXPECT_TRUE(waitForStarts(api, 1));

    // One an operator stops stays stopped when its order is met.
    const MSControlReply stopped = manager().stopProgram(fileName(web));
    EXPECT_EQ(Outcome::done, stopped.outcome) << stopped.text;
    EXPECT_EQ("stopped", stateOf(web));
    ASSERT_EQ("success", report("guid-" + token, tokenOf(db)));
    someRounds();
    EXPECT_EQ("stopped", stateOf(web));
    EXPECT_TRUE(readRecord(web).empty());

    // The host's stop ends what still waits: nothing launches after it.
    freshHome();
    const std::string db2 = addReporter("a-db");
    const std::string api2 = addSleeper("b-api", "start = { after = [\"" + fileName(db2) + "\"], timeout = 3 }\n");
    startSupervisor(true);
    ASSERT_TRUE(becomes(api2, "waiting")) << log->dump();
    manager().stop();
    EXPECT_EQ("(not listed)", stateOf(api2));
    std::this_thread::sleep_for(std::chrono::seconds(4));
    EXPECT_TRUE(readRecord(api2).empty()) << "launched after the host's stop";
    EXPECT_EQ(0u, log->count("without waiting longer")) << log->dump();
}

TEST_F(StartOrderTest, ARelaunchRestartsOnlyTheProgramsThatRestartWithIt)
{
    const std::string db = addSleeper("a-db", "");
    const std::string with =
        addSleeper("b-with", "stop.grace = 20\nstart = { after = [\"" + fileName(db) + "\"], restart_with = true }\n");
    const std::string alone = addSleeper("c-alone", "start.after = [\"" + fileName(db) + "\"]\n");
    startSupervisor(false);
    for (const std::string& path : {db, with, alone})
        ASSERT_TRUE(becomes(path, "running")) << path << "\n" << log->dump();
    ASSERT_TRUE(waitForStarts(with, 1));
    ASSERT_TRUE(waitForStarts(alone, 1));

    const MSControlReply restarted = manager().restartProgram(fileName(db));
    ASSERT_EQ(Outcome::done, restarted.outcome) << restarted.text;
    EXPECT_TRUE(waitForStarts(with, 2, std::chrono::seconds(30))) << log->dump();
    EXPECT_TRUE(log->waitFor("microservice " + fileName(with) + " restarts: " + fileName(db) +
                             ", which it starts after, was relaunched"))
        << log->dump();
#ifndef _WIN32
    // Gracefully: asked to end first (Windows has no signal to ask with).
    EXPECT_EQ(1u, eventsOf(with, "term").size()) << log->dump();
#endif
    EXPECT_TRUE(becomes(with, "running")) << log->dump();
    someRounds();
    EXPECT_EQ(1u, eventsOf(alone, "start").size()) << "restarted without restart_with";
    EXPECT_EQ(2u, eventsOf(with, "start").size()) << "restarted more than once for one relaunch";
}

TEST_F(StartOrderTest, ACriticalFailureCallsTheHandlerOnce)
{
    std::mutex mutex;
    std::vector<std::string> told;
    manager().setCriticalFailureHandler([&](const std::string& name) {
        std::lock_guard<std::mutex> lock(mutex);
        told.push_back(name);
    });
    const std::string critical =
        addSleeper("a-core", "critical = true\n[restart]\nlimit = 2\nlimit_window = 600\n", "exit 3");
    const std::string other = addSleeper("b-other", "[restart]\nlimit = 2\nlimit_window = 600\n", "exit 3");
    startSupervisor(false);
    ASSERT_TRUE(becomes(critical, "failed")) << log->dump();
    ASSERT_TRUE(becomes(other, "failed")) << log->dump();
    EXPECT_TRUE(
        log->waitFor("microservice " + fileName(critical) + " is critical and failed: the host cannot do without it", 1,
                     Poco::Message::PRIO_CRITICAL))
        << log->dump();
    EXPECT_EQ(1u, log->count("is critical and failed")) << log->dump();
    {
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(std::vector<std::string>{fileName(critical)}, told);
    }
    const std::optional<MSProgramStatus> st = program(critical);
    ASSERT_TRUE(st);
    EXPECT_TRUE(st->critical);
    EXPECT_FALSE(program(other)->critical);

    // Started and failed again: the handler was told once already.
    ASSERT_EQ(Outcome::done, manager().startProgram(fileName(critical)).outcome);
    ASSERT_TRUE(log->waitFor("is critical and failed", 2)) << log->dump();
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(1u, told.size());
}

TEST_F(StartOrderTest, ReadyFollowsACriticalProgramStoppedAndStarted)
{
    EXPECT_FALSE(manager().health().live) << "live before start";
    const std::string core = addSleeper("a-core", "critical = true\n");
    const std::string plain = addSleeper("b-plain", "");
    startSupervisor(false);
    ASSERT_TRUE(becomes(core, "running")) << log->dump();
    ASSERT_TRUE(eventually([&] { return manager().health().ready; })) << reasonsOf(manager().health());

    // A program that is not critical changes nothing.
    ASSERT_EQ(Outcome::done, manager().stopProgram(fileName(plain)).outcome);
    MSHealth health = manager().health();
    EXPECT_TRUE(health.ready) << reasonsOf(health);

    ASSERT_EQ(Outcome::done, manager().stopProgram(fileName(core)).outcome);
    health = manager().health();
    EXPECT_TRUE(health.live) << reasonsOf(health);
    EXPECT_FALSE(health.ready);
    EXPECT_EQ(std::vector<std::string>{"microservice " + fileName(core) + " is critical and stopped"}, health.reasons);

    ASSERT_EQ(Outcome::done, manager().startProgram(fileName(core)).outcome);
    EXPECT_TRUE(eventually([&] { return manager().health().ready; })) << reasonsOf(manager().health());

    manager().stop();
    health = manager().health();
    EXPECT_FALSE(health.live);
    EXPECT_FALSE(health.ready);
    EXPECT_EQ(std::vector<std::string>{"supervisor is stopping"}, health.reasons);
}

} // namespace
} // namespace qrn::test
