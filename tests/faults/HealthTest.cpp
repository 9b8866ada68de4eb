// The live and ready answers of a running quarn-host, and its critical
// programs, as a service manager or an orchestrator meets them: ready while
// every critical program runs, not ready once an operator stops one and
// ready again when it is started; a program that is not critical fails
// without touching either; a critical program that reaches its start limit
// ends the host in order with exit code 75, and a shutdown that is forced
// past its deadline still exits 70.
#include "FaultSupport.h"
#include "SupervisorTestSupport.h"

#include "HttpClient.h"

#include <Poco/Environment.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Path.h>
#include <Poco/Pipe.h>
#include <Poco/PipeStream.h>
#include <Poco/Process.h>
#include <Poco/StreamCopier.h>

#include <chrono>
#include <sstream>
#include <thread>

namespace qrn::test {
namespace {

using Json = Poco::JSON::Object::Ptr;
using std::chrono::seconds;

constexpr const char* liveRoute = "/index/api/all/live";
constexpr const char* readyRoute = "/index/api/all/ready";

// What a health route answered: its status, and its body read back.
struct HealthReply
{
    int status = 0;
    bool live = false;
    bool ready = false;
    std::vector<std::string> reasons;
    std::string body;

    // Whether one reason holds `part`.
    bool says(const std::string& part) const
    {
        for (const std::string& reason : reasons)
            if (reason.find(part) != std::string::npos)
                return true;
        return false;
    }
};

HealthReply askHealth(unsigned short port, const std::string& route)
{
    const HttpReply reply = httpGet(port, route);
    HealthReply read;
    read.status = reply.status;
    read.body = reply.body;
    try
    {
        Poco::JSON::Parser parser;
        const Json body = parser.parse(reply.body).extract<Json>();
        read.live = body->getValue<bool>("live");
        read.ready = body->getValue<bool>("ready");
        const Poco::JSON::Array::Ptr reasons = body->getArray("reasons");
        for (std::size_t i = 0; reasons && i < reasons->size(); ++i)
            read.reasons.push_back(reasons->getElement<std::string>(static_cast<unsigned>(i)));
    }
    catch (const std::exception&)
    {
        // The status alone then tells; the body is in the failure message.
    }
    return read;
}

// Number of lines of `log` that contain every one of `parts`.
std::size_t linesWith(const std::string& log, const std::vector<std::string>& parts)
{
    std::istringstream in(log);
    std::string line;
    std::size_t n = 0;
    while (std::getline(in, line))
    {
        bool all = true;
        for (const auto& p : parts)
            all = all && line.find(p) != std::string::npos;
        n += all ? 1 : 0;
    }
    return n;
}

// The last line of `log` that is not empty.
std::string lastLine(const std::string& log)
{
    std::istringstream in(log);
    std::string line, last;
    while (std::getline(in, line))
        if (!line.empty())
            last = line;
    return last;
}

class HealthTest : public SupervisorTest
{
protected:
    std::unique_ptr<HostProcess> runHost(std::vector<std::string> args = {})
    {
        args.insert(args.begin(),
                    {"--home", homePath, "--listen", "127.0.0.1:0", "--stop-grace", "0", "--log-level", "information"});
        auto host = std::make_unique<HostProcess>(QUARN_HOST, args, home->child("host.log"));
        EXPECT_TRUE(host->waitFor("ready, reports to")) << host->log();
        return host;
    }

    // Marks `program` critical, with the rest of its settings file.
    void settings(const std::string& program, const std::string& text)
    {
        home->write("microservices/" + fileName(program) + ".toml", text);
    }

    /// "quarn-host VERB NAME --home HOME" run to its end: its exit code.
    int control(const std::string& verb, const std::string& name, std::string* out = nullptr)
    {
        Poco::Pipe outPipe, errPipe;
        Poco::ProcessHandle ph =
            Poco::Process::launch(QUARN_HOST, {verb, name, "--home", homePath}, nullptr, &outPipe, &errPipe);
        std::string text, err;
        readBothToEnd(outPipe, errPipe, text, err);
        if (out)
            *out = text + err;
        return ph.wait();
    }

    // Polls `route` until its status is `status`, within a deadline that a
    // busy machine and a cold Wine prefix meet; the last reply.
    HealthReply waitForHealth(unsigned short port, const std::string& route, int status)
    {
        HealthReply last;
        eventually([&] {
            last = askHealth(port, route);
            return last.status == status;
        });
        return last;
    }

    // The status entry of `name`; null when there is none.
    static Json program(unsigned short port, const std::string& name)
    {
        const HttpReply reply = httpGet(port, "/index/api/all/status");
        if (reply.status != 200)
            return nullptr;
        Poco::JSON::Parser parser;
        const Json status = parser.parse(reply.body).extract<Json>();
        const Poco::JSON::Array::Ptr programs = status->getArray("microservices");
        for (std::size_t i = 0; programs && i < programs->size(); ++i)
            if (programs->getObject(static_cast<unsigned>(i))->getValue<std::string>("name") == name)
                return programs->getObject(static_cast<unsigned>(i));
        return nullptr;
    }

    bool waitForState(unsigned short port, const std::string& name, const std::string& state)
    {
        return eventually([&] {
            const Json p = program(port, name);
            return p && p->getValue<std::string>("state") == state;
        });
    }
};

TEST_F(HealthTest, ReadyFollowsTheCriticalProgramsAndLiveTheHost)
{
    const std::string critical = addProbe(nameOf("a-critical"));
    settings(critical, "critical = true\n");
    // Fails for good, but is not critical: the host stays live and ready.
    const std::string failing = addProbe(nameOf("b-failing"), "exit 1");
    settings(failing, "[restart]\nlimit = 2\nlimit_window = 600.0\n");
    auto host = runHost();
    const unsigned short port = host->port();
    ASSERT_TRUE(waitForStarts(critical, 1)) << host->log();
    ASSERT_TRUE(waitForState(port, fileName(failing), "failed")) << host->log();

    const HealthReply live = waitForHealth(port, liveRoute, 200);
    EXPECT_EQ(200, live.status) << live.body << host->log();
    EXPECT_TRUE(live.live) << live.body;
    const HealthReply ready = waitForHealth(port, readyRoute, 200);
    ASSERT_EQ(200, ready.status) << ready.body << host->log();
    EXPECT_TRUE(ready.ready && ready.reasons.empty()) << ready.body;
    // No parameter changes the answer.
    EXPECT_EQ(200, httpGet(port, std::string(readyRoute) + "?ready=0&verbose=1").status);
    const Json shown = program(port, fileName(critical));
    ASSERT_TRUE(shown);
    EXPECT_TRUE(shown->optValue<bool>("critical", false)) << "the status does not mark it critical";
    EXPECT_FALSE(program(port, fileName(failing))->has("critical"));

    // Stopped by an operator, the critical program does not run: not
    // ready, with a reason naming it; the host itself is still live.
    std::string said;
    ASSERT_EQ(0, control("stop", fileName(critical), &said)) << said << host->log();
    const HealthReply stopped = waitForHealth(port, readyRoute, 503);
    EXPECT_EQ(503, stopped.status) << stopped.body << host->log();
    EXPECT_FALSE(stopped.ready) << stopped.body;
    EXPECT_TRUE(stopped.says(fileName(critical))) << stopped.body;
    const HealthReply stillLive = askHealth(port, liveRoute);
    EXPECT_EQ(200, stillLive.status) << stillLive.body;
    EXPECT_TRUE(stillLive.live) << stillLive.body;
    // The answer of the other route carries the same reasons.
    EXPECT_TRUE(stillLive.says(fileName(critical))) << stillLive.body;

    ASSERT_EQ(0, control("start", fileName(critical), &said)) << said << host->log();
    ASSERT_TRUE(waitForStarts(critical, 2)) << host->log();
    const HealthReply again = waitForHealth(port, readyRoute, 200);
    EXPECT_EQ(200, again.status) << again.body << host->log();
    EXPECT_TRUE(again.ready) << again.body;

    EXPECT_EQ(0u, host->count("critical microservice")) << host->log();
    expectCleanExit(*host, host->requestStop(exitDeadline));
}

// The host stops in order, as a signal would have it: the other program is
// asked to end, the last line is "stopped", and the exit code is 75, with
// one line naming the program.
TEST_F(HealthTest, ACriticalProgramThatFailsEndsTheHostInOrderWithItsCode)
{
    const std::string other = addProbe(nameOf("a-other"));
    const std::string critical = addProbe(nameOf("b-critical"), "exit 3");
    settings(critical, "critical = true\n[restart]\nlimit = 2\nlimit_window = 600.0\n");
    auto host = runHost({"--stop-grace", "5"});
    ASSERT_TRUE(waitForStarts(other, 1)) << host->log();

    const int code = host->waitExit(exitDeadline);
    ASSERT_NE(HostProcess::hung, code) << host->log();
    EXPECT_EQ(75, code) << host->log();
    const std::string log = host->log();
    EXPECT_EQ(1u, linesWith(log, {"Critical", "critical microservice " + fileName(critical) + " failed"})) << log;
    EXPECT_EQ(1u, host->count("exits with code 75")) << log;
    EXPECT_NE(std::string::npos, lastLine(log).find("stopped")) << log;
    EXPECT_EQ(2u, eventsOf(critical, "start").size()) << "launched past its start limit";
#ifndef _WIN32
    // Asked to end, not killed: the orderly stop. (Windows has no signal to
    // ask with: there the probe is ended and records nothing.)
    EXPECT_EQ(1u, eventsOf(other, "term").size()) << log;
#endif
    EXPECT_TRUE(processesUnder(homePath).empty()) << log;
}

// A shutdown that cannot finish (a plugin holds the plugin table in one of
// its calls) is forced past --stop-timeout and exits 70, though a critical
// program's failure began it: 70 says something may be left behind, which
// matters more; the critical line is there all the same.
TEST_F(HealthTest, AForcedShutdownAfterACriticalFailureExitsSeventy)
{
    Poco::Environment::set("QUARN_BLOCK_IN", "onMessage");
    home->mkdir("plugins");
    std::string plugin = Poco::Path(QUARN_LIB_FaultBlock).getFileName();
    home->copy(QUARN_LIB_FaultBlock, "plugins/" + plugin);
    const std::string critical = addProbe(nameOf("a-critical"), "exit 3 after 5000");
    settings(critical, "critical = true\n[restart]\nlimit = 1\nlimit_window = 600.0\n");
    auto host = runHost({"--stop-timeout", "2"});
    // The plugin blocks once a report reaches it.
    httpGet(host->port(), "/index/api/all/report?" +
                              formOf({{"ip", "127.0.0.1"}, {"port", "5001"}, {"type", "1"}, {"guid", "fault-block"}}));
    ASSERT_TRUE(host->waitFor("fault-block blocks in onMessage")) << host->log();

    const int code = host->waitExit(exitDeadline);
    Poco::Environment::set("QUARN_BLOCK_IN", "");
    ASSERT_NE(HostProcess::hung, code) << host->log();
    EXPECT_EQ(70, code) << host->log();
    EXPECT_EQ(1u, host->count("critical microservice " + fileName(critical) + " failed")) << host->log();
    EXPECT_EQ(1u, host->count("exiting with code 70")) << host->log();
    EXPECT_TRUE(processesUnder(homePath).empty()) << host->log();
}

} // namespace
} // namespace qrn::test
