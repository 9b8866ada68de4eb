// Control by name against a running quarn-host, as an operator uses it: a
// program stopped stays stopped (with the grace of its stop honoured) until
// started, a restart gives a new process, a start lifts a start limit, every
// launch runs in the home, mistakes get one line and exit 2, no host gives
// exit 3, a second host of the same home does not start, and another user is
// refused by the socket's mode and by the host itself.
#include "FaultSupport.h"
#include "SupervisorTestSupport.h"

#include "HttpClient.h"

#include <Poco/File.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Path.h>
#include <Poco/Pipe.h>
#include <Poco/PipeStream.h>
#include <Poco/Process.h>
#include <Poco/StreamCopier.h>

#include <chrono>
#include <map>
#include <thread>

#ifndef _WIN32
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace qrn::test {
namespace {

using Json = Poco::JSON::Object::Ptr;
using Clock = std::chrono::steady_clock;
using std::chrono::seconds;

// What a run of the client printed, and its exit code.
struct CommandRun
{
    int code = -1;
    std::string out;
    std::string err;
};

// How many lines `text` holds.
std::size_t lineCount(const std::string& text)
{
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

class ControlTest : public SupervisorTest
{
protected:
    // The host of the test's home, with a grace of `graceSeconds` for each
    // program it stops.
    std::unique_ptr<HostProcess> runHost(const std::string& graceSeconds = "0")
    {
        auto host = std::make_unique<HostProcess>(QUARN_HOST,
                                                  std::vector<std::string>{"--home", homePath, "--listen",
                                                                           "127.0.0.1:0", "--stop-grace", graceSeconds,
                                                                           "--stop-timeout", "60"},
                                                  home->child("host.log"));
        EXPECT_TRUE(host->waitFor("ready, reports to")) << host->log();
        return host;
    }

    /// Runs "quarn-host ARGS" to its end.
    static CommandRun command(const std::vector<std::string>& args)
    {
        CommandRun run;
        Poco::Pipe outPipe, errPipe;
        Poco::ProcessHandle ph = Poco::Process::launch(QUARN_HOST, args, nullptr, &outPipe, &errPipe);
        readBothToEnd(outPipe, errPipe, run.out, run.err);
        run.code = ph.wait();
        return run;
    }

    /// "quarn-host VERB NAME --home HOME".
    CommandRun control(const std::string& verb, const std::string& name = "")
    {
        std::vector<std::string> args = {verb};
        if (!name.empty())
            args.push_back(name);
        args.insert(args.end(), {"--home", homePath});
        return command(args);
    }

    /// The status entry of the program `name`; null when there is none.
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

    static std::string stateOf(unsigned short port, const std::string& name)
    {
        const Json p = program(port, name);
        return p ? p->getValue<std::string>("state") : "(none)";
    }

    static long pidOf(unsigned short port, const std::string& name)
    {
        const Json p = program(port, name);
        return p ? p->getValue<long>("pid") : 0;
    }

    static std::string exitSignalOf(unsigned short port, const std::string& name)
    {
        const Json p = program(port, name);
        if (!p || p->isNull("last_exit") || p->getObject("last_exit")->isNull("signal"))
            return "";
        return p->getObject("last_exit")->getValue<std::string>("signal");
    }

    bool waitForState(unsigned short port, const std::string& name, const std::string& state)
    {
        return eventually([&] { return stateOf(port, name) == state; });
    }
};

TEST_F(ControlTest, AStoppedProgramStaysStoppedUntilStarted)
{
    const std::string polite = addProbe(nameOf("a-polite"));
    const std::string other = addProbe(nameOf("b-other"));
    auto host = runHost();
    const unsigned short port = host->port();
    ASSERT_TRUE(waitForStarts(polite, 1) && waitForStarts(other, 1)) << host->log();
    ASSERT_TRUE(waitForState(port, fileName(polite), "running")) << host->log();
    const long first = pidOf(port, fileName(polite));
    const long otherPid = pidOf(port, fileName(other));

    const CommandRun stop = control("stop", fileName(polite));
    EXPECT_EQ(0, stop.code) << stop.out << stop.err << host->log();
    EXPECT_EQ(0u, stop.out.find("done ")) << stop.out;
    EXPECT_EQ(1u, lineCount(stop.out)) << stop.out;
    // The reply comes once the program has ended: it is stopped already.
    EXPECT_EQ("stopped", stateOf(port, fileName(polite))) << host->log();
    EXPECT_FALSE(isRunning(static_cast<pid_t>(first)));

    // Several watch periods on, no relaunch has come.
    std::this_thread::sleep_for(seconds(4));
    EXPECT_EQ("stopped", stateOf(port, fileName(polite))) << host->log();
    EXPECT_EQ(1u, eventsOf(polite, "start").size()) << "the stopped program was relaunched";
    // Stopped by an operator is what the operator wants: the status says 0.
    const CommandRun status = command({"status", "--listen", "127.0.0.1:" + std::to_string(port)});
    EXPECT_EQ(0, status.code) << status.out << status.err;
    EXPECT_NE(std::string::npos, status.out.find("stopped")) << status.out;

    const CommandRun start = control("start", fileName(polite));
    EXPECT_EQ(0, start.code) << start.out << start.err << host->log();
    ASSERT_TRUE(waitForStarts(polite, 2)) << host->log();
    ASSERT_TRUE(waitForState(port, fileName(polite), "running")) << host->log();
    EXPECT_NE(first, pidOf(port, fileName(polite)));
    // The other program was never touched.
    EXPECT_EQ(otherPid, pidOf(port, fileName(other)));
    EXPECT_EQ(1u, eventsOf(other, "start").size());
    EXPECT_EQ(1u, host->count("control request: stop " + fileName(polite))) << host->log();
    expectCleanExit(*host, host->requestStop(exitDeadline));
}

// The grace of a stop by name is the program's own ([stop] grace in its
// settings), else the host's --stop-grace; it is waited out only by a
// program that ignores the signal.
TEST_F(ControlTest, TheStopWaitsOutTheGraceOnlyForAProgramThatIgnoresIt)
{
    const std::string polite = addProbe(nameOf("a-polite"));
    const std::string stubborn = addProbe(nameOf("b-stubborn"), "ignore-term");
    const std::string ownGrace = addProbe(nameOf("c-own-grace"), "ignore-term");
    home->write("microservices/" + fileName(ownGrace) + ".toml", "[stop]\ngrace = 4.0\n");
    constexpr auto hostGrace = seconds(2);
    auto host = runHost(std::to_string(hostGrace.count()));
    const unsigned short port = host->port();
    ASSERT_TRUE(waitForStarts(polite, 1) && waitForStarts(stubborn, 1) && waitForStarts(ownGrace, 1)) << host->log();

    const CommandRun politeStop = control("stop", fileName(polite));
    EXPECT_EQ(0, politeStop.code) << politeStop.out << politeStop.err << host->log();

    struct Stubborn
    {
        std::string program;
        seconds grace;
    };
    for (const Stubborn& s : {Stubborn{stubborn, hostGrace}, Stubborn{ownGrace, seconds(4)}})
    {
        SCOPED_TRACE(fileName(s.program));
        const auto asked = Clock::now();
        const CommandRun stop = control("stop", fileName(s.program));
        const auto took = Clock::now() - asked;
        EXPECT_EQ(0, stop.code) << stop.out << stop.err << host->log();
        // It was asked, then given its whole grace before the kill.
        EXPECT_GE(took, s.grace) << "killed before its grace was out";
        EXPECT_EQ("stopped", stateOf(port, fileName(s.program)));
#ifndef _WIN32
        EXPECT_EQ(1u, eventsOf(s.program, "term-ignored").size()) << "it was killed without being asked";
        EXPECT_EQ("SIGKILL", exitSignalOf(port, fileName(s.program))) << host->log();
#endif
    }
#ifndef _WIN32
    // The polite one ended at the asking, before any kill.
    EXPECT_EQ(1u, eventsOf(polite, "term").size());
    EXPECT_EQ("SIGTERM", exitSignalOf(port, fileName(polite))) << host->log();
#endif
    expectCleanExit(*host, host->requestStop(exitDeadline));
}

TEST_F(ControlTest, ARestartGivesANewProcessAndAReloadIsDone)
{
    const std::string probe = addProbe(nameOf("a-probe"));
    auto host = runHost();
    const unsigned short port = host->port();
    ASSERT_TRUE(waitForState(port, fileName(probe), "running")) << host->log();
    const long before = pidOf(port, fileName(probe));

    const CommandRun restart = control("restart", fileName(probe));
    EXPECT_EQ(0, restart.code) << restart.out << restart.err << host->log();
    ASSERT_TRUE(waitForStarts(probe, 2)) << host->log();
    ASSERT_TRUE(waitForState(port, fileName(probe), "running")) << host->log();
    const long after = pidOf(port, fileName(probe));
    EXPECT_NE(before, after);
    EXPECT_FALSE(isRunning(static_cast<pid_t>(before)));

    // A program added since is launched by a reload asked for by name.
    const std::string added = addProbe(nameOf("b-added"));
    const CommandRun reload = control("reload");
    EXPECT_EQ(0, reload.code) << reload.out << reload.err << host->log();
    EXPECT_EQ(0u, reload.out.find("done reloaded")) << reload.out;
    EXPECT_EQ(1u, lineCount(reload.out)) << reload.out;
    EXPECT_TRUE(waitForStarts(added, 1)) << host->log();
    EXPECT_EQ(after, pidOf(port, fileName(probe)));
    expectCleanExit(*host, host->requestStop(exitDeadline));
}

// quarn-host keeps a program in the folder of its first launch, the home:
// the watch's relaunch after an exit and a restart by name run there too,
// not in the folder of the host's executable.
TEST_F(ControlTest, EveryLaunchOfAProgramRunsInTheHome)
{
    const std::string probe = addProbe(nameOf("a-probe"), "exit 0 after 300");
    auto host = runHost();
    ASSERT_TRUE(waitForStarts(probe, 2)) << host->log();
    const CommandRun restart = control("restart", fileName(probe));
    EXPECT_EQ(0, restart.code) << restart.out << restart.err << host->log();
    ASSERT_TRUE(waitForStarts(probe, 3)) << host->log();
    const auto starts = eventsOf(probe, "start");
    for (std::size_t i = 0; i < starts.size(); ++i)
    {
        SCOPED_TRACE("launch " + std::to_string(i + 1));
        EXPECT_EQ(noSlash(homePath), noSlash(starts[i].at("cwd")));
    }
    expectCleanExit(*host, host->requestStop(exitDeadline));
}

// A program that reached its start limit is "failed" and launched no more,
// until an operator starts it.
TEST_F(ControlTest, AStartLiftsTheStartLimit)
{
    const std::string failing = addProbe(nameOf("a-failing"), "exit 1");
    home->write("microservices/" + fileName(failing) + ".toml", "[restart]\nlimit = 2\nlimit_window = 600.0\n");
    auto host = runHost();
    const unsigned short port = host->port();
    ASSERT_TRUE(waitForState(port, fileName(failing), "failed")) << host->log();
    const std::size_t launched = eventsOf(failing, "start").size();
    std::this_thread::sleep_for(seconds(3));
    EXPECT_EQ(launched, eventsOf(failing, "start").size()) << "a failed program was relaunched";
    EXPECT_EQ("failed", stateOf(port, fileName(failing)));

    const CommandRun start = control("start", fileName(failing));
    EXPECT_EQ(0, start.code) << start.out << start.err << host->log();
    EXPECT_TRUE(waitForStarts(failing, launched + 1)) << host->log();
    expectCleanExit(*host, host->requestStop(exitDeadline));
}

TEST_F(ControlTest, MistakesGetOneLineAndExitTwo)
{
    const std::string probe = addProbe(nameOf("a-probe"));
    auto host = runHost();
    ASSERT_TRUE(waitForStarts(probe, 1)) << host->log();
    struct Mistake
    {
        const char* name;
        std::vector<std::string> args;
        std::string errPart;
    };
    const Mistake mistakes[] = {
        {"an unknown program", {"stop", "no-such-program", "--home", homePath}, "no-such-program"},
        {"an unknown command", {"frobnicate"}, "quarn-host: unknown command 'frobnicate'; see quarn-host --help"},
        {"stop without a name", {"stop", "--home", homePath}, "'stop' needs a program name"},
        {"two names", {"start", "a", "b", "--home", homePath}, "takes one program name"},
        {"reload with a name", {"reload", "a", "--home", homePath}, "takes no program name"},
        {"an unknown option", {"restart", "a", "--frob", "x"}, "unknown option '--frob'"},
        {"a bad time-out", {"restart", "a", "--timeout", "soon"}, "--timeout wants a number"},
    };
    for (const Mistake& m : mistakes)
    {
        SCOPED_TRACE(m.name);
        const CommandRun run = command(m.args);
        EXPECT_EQ(2, run.code) << run.out << run.err;
        EXPECT_EQ(1u, lineCount(run.err)) << run.err;
        EXPECT_NE(std::string::npos, run.err.find(m.errPart)) << run.err;
        EXPECT_EQ("", run.out);
    }
    // The host's own options keep their usage on a mistake.
    const CommandRun option = command({"--frobnicate"});
    EXPECT_EQ(2, option.code);
    EXPECT_NE(std::string::npos, option.err.find("unknown argument '--frobnicate'")) << option.err;
    EXPECT_NE(std::string::npos, option.err.find("usage: quarn-host")) << option.err;
    // None of it touched the program.
    EXPECT_EQ(1u, eventsOf(probe, "start").size());
    expectCleanExit(*host, host->requestStop(exitDeadline));
}

TEST_F(ControlTest, NoHostListeningIsExitThreeAndASecondHostOfTheHomeDoesNotStart)
{
    const CommandRun before = control("stop", "x");
    EXPECT_EQ(3, before.code) << before.out << before.err;
    EXPECT_EQ(1u, lineCount(before.err)) << before.err;

    const std::string probe = addProbe(nameOf("a-probe"));
    auto host = runHost();
    const unsigned short port = host->port();
    ASSERT_TRUE(waitForState(port, fileName(probe), "running")) << host->log();
    const long pid = pidOf(port, fileName(probe));

    HostProcess second(QUARN_HOST, {"--home", homePath, "--listen", "127.0.0.1:0"}, home->child("second.log"));
    EXPECT_EQ(1, second.waitExit(seconds(60))) << second.log();
    EXPECT_NE(std::string::npos, second.log().find("another quarn-host listens on the control ")) << second.log();
    // It stopped before it ended any of the first one's programs.
    EXPECT_EQ(pid, pidOf(port, fileName(probe)));
    EXPECT_TRUE(isRunning(static_cast<pid_t>(pid)));
    const CommandRun stillThere = control("restart", fileName(probe));
    EXPECT_EQ(0, stillThere.code) << stillThere.err << host->log();

    expectCleanExit(*host, host->requestStop(exitDeadline));
    const CommandRun after = control("stop", fileName(probe));
    EXPECT_EQ(3, after.code) << after.out << after.err;
}

#ifndef _WIN32
constexpr uid_t nobody = 65534;

// Runs "quarn-host ARGS" as the user nobody: its exit code, its stderr.
CommandRun commandAsNobody(const std::vector<std::string>& args)
{
    CommandRun run;
    int errPipe[2];
    if (::pipe(errPipe) != 0)
        return run;
    std::vector<std::string> all = {QUARN_HOST};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    const pid_t child = ::fork();
    if (child == 0)
    {
        ::dup2(errPipe[1], 2);
        ::dup2(errPipe[1], 1);
        if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0)
            ::_exit(120);
        ::execv(argv[0], argv.data());
        ::_exit(121);
    }
    ::close(errPipe[1]);
    char buffer[512];
    ssize_t n = 0;
    while ((n = ::read(errPipe[0], buffer, sizeof buffer)) > 0)
        run.err.append(buffer, static_cast<std::size_t>(n));
    ::close(errPipe[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

#endif

TEST_F(ControlTest, AnotherUserIsRefusedByTheSocketAndByTheHost)
{
#ifdef _WIN32
    GTEST_SKIP() << "Windows: the pipe's ACL admits only the host's user, SYSTEM and the Administrators; Wine has "
                    "no second user to run the client as";
#else
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root can run the client as another user";
    // The home may be passed through by anyone: the socket itself decides.
    ASSERT_EQ(0, ::chmod(homePath.c_str(), 0755));
    const std::string probe = addProbe(nameOf("a-probe"));
    auto host = runHost();
    const unsigned short port = host->port();
    ASSERT_TRUE(waitForState(port, fileName(probe), "running")) << host->log();
    const std::string socket = homePath + "/quarn-host.sock";

    const CommandRun byMode = commandAsNobody({"stop", fileName(probe), "--home", homePath});
    ASSERT_NE(120, byMode.code) << "cannot become nobody";
    EXPECT_EQ(1, byMode.code) << byMode.err;
    EXPECT_NE(std::string::npos, byMode.err.find("only the host's own user and root")) << byMode.err;
    EXPECT_EQ("running", stateOf(port, fileName(probe)));

    // Opened to all by mistake: the host itself refuses, and says so.
    ASSERT_EQ(0, ::chmod(socket.c_str(), 0666));
    const CommandRun byHost = commandAsNobody({"stop", fileName(probe), "--home", homePath});
    EXPECT_EQ(1, byHost.code) << byHost.err;
    EXPECT_EQ(0u, byHost.err.find("refused only the host's own user (uid 0) and root")) << byHost.err;
    EXPECT_TRUE(host->waitFor("refused uid 65534")) << host->log();
    EXPECT_EQ(1u, host->count("refused uid 65534")) << host->log();
    EXPECT_EQ("running", stateOf(port, fileName(probe)));
    EXPECT_EQ(1u, eventsOf(probe, "start").size());

    // The host's own user still may.
    const CommandRun own = control("stop", fileName(probe));
    EXPECT_EQ(0, own.code) << own.err << host->log();
    expectCleanExit(*host, host->requestStop(exitDeadline));
#endif
}

} // namespace
} // namespace qrn::test
