// Microservices that misbehave, on real processes: the supervisor keeps the
// others served, relaunches what it can, reports what it cannot, and ends
// everything it launched at stop.
#include "FaultSupport.h"
#include "SupervisorTestSupport.h"

#include "HttpClient.h"
#include <quarn/WebApiBasic.h>

#include <Poco/File.h>
#include <Poco/Process.h>

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <sstream>

#ifndef _WIN32
#include <sys/wait.h>
#endif

namespace qrn::test {
namespace {

// The code the supervisor reads for a process killed from outside: POCO's
// 256 + signal on POSIX, the code endProcess gives on Windows.
#ifdef _WIN32
constexpr int killedCode = killedExitCode;
#else
constexpr int killedCode = 256 + SIGKILL;
#endif

// Takes a running program's file away. Windows keeps the file of a running
// program from being deleted, not from being renamed.
void takeAwayRunningProgram(const std::string& path)
{
#ifdef _WIN32
    Poco::File(path).renameTo(path + ".gone");
#else
    Poco::File(path).remove();
#endif
}

#ifdef _WIN32
constexpr bool executeBitMeaningful = false;
#else
constexpr bool executeBitMeaningful = true;
#endif

pid_t ownPid()
{
    return static_cast<pid_t>(Poco::Process::id());
}

// How long the scenario with every fault at once is watched: five watch
// cycles, so each fault has repeated.
constexpr auto watchWindow = std::chrono::seconds(5);
// How long a fault may take to show its repeats on a busy machine. What a
// fault must do is waited for; what it must not do faster than the watch's
// pace is bounded by the time that really passed.
constexpr auto repeatDeadline = std::chrono::seconds(60);

class MicroserviceFaultTest : public SupervisorTest
{
protected:
    void TearDown() override
    {
        // The report route captures the supervisor: no request may reach it
        // once the fixture destroys it.
        WebApiBasic::instance()->stop();
        SupervisorTest::TearDown();
    }

    /// The pid of the process that currently runs `path`, from the
    /// supervisor's own record.
    pid_t pidOf(const std::string& path)
    {
        for (const auto& r : MSManagerTestPeer::records(manager()))
            if (r.path == path)
                return r.pid;
        return 0;
    }

    /// The pids a fault_forker copy wrote, by role ("child", "grandchild").
    static std::vector<pid_t> forkerPids(const std::string& path, const std::string& role)
    {
        std::vector<pid_t> out;
        std::istringstream in(readFile(path + ".pids"));
        std::string who;
        pid_t pid = 0;
        while (in >> who >> pid)
            if (who == role)
                out.push_back(pid);
        return out;
    }

    /// A report over HTTP; returns how long it took to be answered with
    /// "success", or a negative time when it was not.
    static std::chrono::milliseconds timedReport(unsigned short port, const std::string& guid)
    {
        const auto begin = std::chrono::steady_clock::now();
        const HttpReply reply =
            httpGet(port, "/index/api/all/report?" +
                              formOf({{"ip", "127.0.0.1"}, {"port", "5001"}, {"type", "1"}, {"guid", guid}}));
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
        const bool ok = reply.status == 200 && reply.body.find("\"code\":0") != std::string::npos;
        return ok ? took : std::chrono::milliseconds(-1);
    }
};

// Five programs under one supervisor, four of them faulty in a different way
// each. Over five watch cycles: the one that exits at once is relaunched
// once a cycle; the one killed from outside comes back; the two that can no
// longer be launched are reported every cycle; the healthy one keeps its
// process; reports are answered all along; nothing is relaunched or retried
// faster than the watch's pace.
TEST_F(MicroserviceFaultTest, EveryFaultAtOnceLeavesTheOthersServed)
{
    enum Fault
    {
        ExitsAtOnce,
        KilledFromOutside,
        FileDeleted,
        ExecuteBitLost,
        Healthy
    };
    struct Row
    {
        const char* name;
        Fault fault;
        std::string path;
        pid_t firstPid = 0;
    };
    std::vector<Row> rows = {
        {"exits at once after every launch", ExitsAtOnce, {}},
        {"killed from outside", KilledFromOutside, {}},
        {"program file deleted", FileDeleted, {}},
        {"execute bit lost", ExecuteBitLost, {}},
        {"healthy", Healthy, {}},
    };
    const char* prefixes[] = {"fault-a-exit", "fault-b-kill", "fault-c-gone", "fault-d-noexec", "fault-e-ok"};
    for (std::size_t i = 0; i < rows.size(); ++i)
        rows[i].path = addProbe(nameOf(prefixes[i]), rows[i].fault == ExitsAtOnce ? "exit 0" : "sleep");

    WebApiBasic::instance()->start("127.0.0.1", 0);
    const unsigned short port = WebApiBasic::instance()->port();
    const auto started = std::chrono::steady_clock::now();
    manager().start("127.0.0.1", port);
    for (auto& row : rows)
    {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(waitForStarts(row.path, 1)) << log->dump();
        row.firstPid = pidOf(row.path);
    }

    // Inflict the faults, then watch.
    for (auto& row : rows)
    {
        SCOPED_TRACE(row.name);
        if (row.fault == FileDeleted)
            takeAwayRunningProgram(row.path);
        if (row.fault == ExecuteBitLost && executeBitMeaningful)
            Poco::File(row.path).setExecutable(false);
        if (row.fault == KilledFromOutside || row.fault == FileDeleted ||
            (row.fault == ExecuteBitLost && executeBitMeaningful))
        {
            ASSERT_TRUE(endProcess(row.firstPid));
        }
    }
    const double cpuBefore = cpuSeconds();
    const auto begin = std::chrono::steady_clock::now();
    std::chrono::milliseconds slowestReport{0};
    int reports = 0;
    while (std::chrono::steady_clock::now() - begin < watchWindow)
    {
        const auto took = timedReport(port, "fault-reporter");
        EXPECT_GE(took.count(), 0) << "report not answered with success";
        slowestReport = std::max(slowestReport, took);
        ++reports;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    const double cpuShare = (cpuSeconds() - cpuBefore) / wall;
    RecordProperty("host_cpu_percent", std::to_string(cpuShare * 100.0));
    RecordProperty("slowest_report_ms", static_cast<int>(slowestReport.count()));
    std::cout << "[ figures  ] host CPU " << cpuShare * 100.0 << " % of one core over " << wall << " s; " << reports
              << " reports, slowest " << slowestReport.count() << " ms" << std::endl;

    // Each fault has repeated: waited for, as a busy machine stretches the
    // cycles.
    const int cycles = static_cast<int>(watchWindow.count());
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.name);
        const std::string name = fileName(row.path);
        switch (row.fault)
        {
        case ExitsAtOnce:
            EXPECT_TRUE(waitForStarts(row.path, static_cast<std::size_t>(cycles), repeatDeadline)) << log->dump();
            EXPECT_TRUE(log->waitFor("microservice " + name + " exited, code: 0, restart it",
                                     static_cast<std::size_t>(cycles - 1), 0, repeatDeadline))
                << log->dump();
            break;
        case KilledFromOutside:
            EXPECT_TRUE(waitForStarts(row.path, 2, repeatDeadline)) << log->dump();
            break;
        case ExecuteBitLost:
            if (!executeBitMeaningful)
                break;
            [[fallthrough]];
        case FileDeleted:
            // Every cycle: the exit line with the last code, then the launch
            // error naming the program.
            EXPECT_TRUE(log->waitFor(row.path, static_cast<std::size_t>(cycles - 1), Poco::Message::PRIO_CRITICAL,
                                     repeatDeadline))
                << log->dump();
            break;
        case Healthy:
            break;
        }
    }

    // Never faster than the watch's pace, one launch a second, however long
    // the machine made this take: a relaunch or a retry in a busy loop would
    // be hundreds. (The CPU the host took, printed above, shows the same on
    // an idle machine.)
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.name);
        const std::string name = fileName(row.path);
        const std::size_t starts = eventsOf(row.path, "start").size();
        const std::size_t exitLines = log->count("microservice " + name + " exited, code: ");
        const std::size_t launchErrors = log->count(row.path, Poco::Message::PRIO_CRITICAL);
        // Whole seconds since start, taken after the counts, plus one.
        const auto pacedCycles = static_cast<std::size_t>(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() + 1.0);
        switch (row.fault)
        {
        case ExitsAtOnce:
            // The first launch plus one a cycle at most.
            EXPECT_LE(starts, pacedCycles + 1) << "relaunched faster than once a cycle";
            EXPECT_LE(exitLines, pacedCycles);
            EXPECT_EQ(0u, launchErrors);
            break;
        case KilledFromOutside:
            EXPECT_EQ(2u, starts);
            EXPECT_EQ(1u, log->count("microservice " + name + " exited, code: " + std::to_string(killedCode) +
                                     ", restart it"))
                << log->dump();
            EXPECT_NE(row.firstPid, pidOf(row.path));
            EXPECT_TRUE(isRunning(pidOf(row.path)));
            break;
        case ExecuteBitLost:
            if (!executeBitMeaningful)
            {
                std::cout << "[ row skipped ] \"" << row.name
                          << "\": Windows has no execute permission: any .exe file is started" << std::endl;
                break;
            }
            [[fallthrough]];
        case FileDeleted:
        {
            EXPECT_EQ(1u, starts);
            // Tried again once a cycle at most.
            EXPECT_LE(exitLines, pacedCycles) << "retried faster than once a cycle";
            EXPECT_EQ(exitLines, log->count("microservice " + name + " exited, code: " + std::to_string(killedCode) +
                                            ", restart it"));
            EXPECT_GE(launchErrors, exitLines - 1);
            EXPECT_LE(launchErrors, exitLines);
#ifdef _WIN32
            const std::string reason = "not found";
#else
            const std::string reason = row.fault == FileDeleted ? "No such file" : "not executable";
#endif
            EXPECT_EQ(launchErrors, log->count(reason, Poco::Message::PRIO_CRITICAL)) << log->dump();
            break;
        }
        case Healthy:
            EXPECT_EQ(1u, starts);
            EXPECT_EQ(0u, exitLines);
            EXPECT_EQ(row.firstPid, pidOf(row.path));
            EXPECT_TRUE(isRunning(row.firstPid));
            break;
        }
    }

    manager().stop();
    EXPECT_TRUE(childrenOf(ownPid()).empty()) << describe(childrenOf(ownPid()));
    EXPECT_TRUE(processesUnder(homePath).empty());
}

// What stop and the start-up clean-up do with programs that do not end when
// asked: a stale copy that ignores SIGTERM is still ended before the new copy
// starts; at stop, a program that ignores SIGTERM is killed all the same, and
// a program that started a process of its own is ended with that process:
// its process group on POSIX, its job object on Windows. (Windows has no
// SIGTERM: the clean-up and stop end at once.)
TEST_F(MicroserviceFaultTest, StopEndsWhatIgnoresSigtermAndWhatItStarted)
{
    const std::string stubborn = addProbe(nameOf("fault-stubborn"), "ignore-term");
    const std::string forker = home->copy(QUARN_FAULT_FORKER, "microservices/" + nameOf("fault-forker"));

    // A copy left over from an earlier host, under the same file name.
    Poco::ProcessHandle stale = Poco::Process::launch(stubborn, {}, homePath);
    ASSERT_TRUE(waitForStarts(stubborn, 1));

    manager().start("127.0.0.1", 0);
    ASSERT_TRUE(waitForStarts(stubborn, 2)) << log->dump();
    // Both write their pid; the grandchild may be first.
    ASSERT_TRUE(eventually([&] {
        return !forkerPids(forker, "grandchild").empty() && !forkerPids(forker, "child").empty();
    })) << log->dump();
#ifdef _WIN32
    // Terminated at once, with the clean-up's code.
    EXPECT_EQ(1, stale.tryWait());
    const std::size_t termsIgnored = 0;
#else
    // SIGTERM was asked for and ignored, then the copy was killed.
    EXPECT_EQ(256 + SIGKILL, stale.tryWait());
    const std::size_t termsIgnored = 1;
#endif
    EXPECT_EQ(termsIgnored, eventsOf(stubborn, "term-ignored").size());

    const pid_t stubbornPid = pidOf(stubborn);
    const pid_t child = pidOf(forker);
    ASSERT_EQ(std::vector<pid_t>{child}, forkerPids(forker, "child"));
    const pid_t grandchild = forkerPids(forker, "grandchild").at(0);
    ASSERT_EQ(child, procInfo(grandchild).ppid);

    manager().stop();

    struct Row
    {
        const char* name;
        pid_t pid;
        bool survives;
    };
    const Row rows[] = {
        {"program ignoring SIGTERM", stubbornPid, false},
        {"program that forked", child, false},
        {"the process it forked", grandchild, false},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        // A kill is delivered, not awaited: the process may still be going.
        EXPECT_TRUE(eventually([&] { return isRunning(row.pid) == row.survives; }));
    }
    // The supervisor reaped its own children: none is left, not even a zombie.
    EXPECT_TRUE(childrenOf(ownPid()).empty()) << describe(childrenOf(ownPid()));
    EXPECT_EQ(termsIgnored, eventsOf(stubborn, "term-ignored").size()) << "stop sends no SIGTERM";
    if (isRunning(grandchild))
        endProcess(grandchild); // what a failed row leaves behind
}

// A program that starts a process of its own as the first thing it does:
// that process ends with the program's group (its job object on Windows) at
// stop, and before the program is relaunched when the program has exited.
// On Windows a process started before the program was put into its job
// would be outside the job and run on.
TEST_F(MicroserviceFaultTest, WhatAProgramStartsFirstThingEndsWithItAtStopAndAtRelaunch)
{
    struct Row
    {
        const char* name;
        bool exits;
    };
    const Row rows[] = {
        {"at stop", false},
        {"at relaunch, the program having exited", true},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        freshHome();
        const std::string name = nameOf("first-thing");
        const std::string forker = home->copy(QUARN_FAULT_FORKER, "microservices/" + name);
        if (row.exits)
            home->write("microservices/" + name + ".behaviour", "exit\n");
        manager().start("127.0.0.1", 0);
        std::vector<pid_t> grandchildren;
        ASSERT_TRUE(eventually(
            [&] {
                grandchildren = forkerPids(forker, "grandchild");
                return !grandchildren.empty();
            },
            std::chrono::seconds(30)))
            << log->dump();
        const pid_t first = grandchildren.front();
        if (row.exits)
        {
            // The second launch has run: the first one's exit was dealt with.
            ASSERT_TRUE(eventually([&] { return forkerPids(forker, "child").size() >= 2; }, std::chrono::seconds(30)))
                << log->dump();
            EXPECT_TRUE(eventually([&] { return !isRunning(first); }, std::chrono::seconds(30)))
                << "what the first launch started (pid " << first << ") ran on past its relaunch";
        }
        else
        {
            EXPECT_TRUE(isRunning(first)) << "what the program started ended before the stop";
        }
        manager().stop();
        grandchildren = forkerPids(forker, "grandchild");
        for (const pid_t pid : grandchildren)
            EXPECT_TRUE(eventually([&] { return !isRunning(pid); }, std::chrono::seconds(30)))
                << "pid " << pid << " outlived the stop";
        for (const pid_t pid : grandchildren)
            if (isRunning(pid))
                endProcess(pid); // what a failed row leaves behind
    }
}

#ifndef _WIN32
// A program that leaves a process of its own behind each time it exits: the
// process goes before the program is relaunched, so relaunches do not pile
// them up.
TEST_F(MicroserviceFaultTest, WhatAnExitedProgramLeftIsEndedBeforeItsRelaunch)
{
    const std::string pids = home->child("left.pids");
    addScript(nameOf("leaver"), "#!/bin/sh\nsleep 300 &\necho $! >> '" + pids + "'\nexit 1\n");
    manager().start("127.0.0.1", 0);
    // Two launches, so the first one's leftover has met a relaunch.
    std::vector<pid_t> left;
    ASSERT_TRUE(eventually(
        [&] {
            left.clear();
            std::istringstream in(readFile(pids));
            for (long pid = 0; in >> pid;)
                left.push_back(static_cast<pid_t>(pid));
            return left.size() >= 2;
        },
        std::chrono::seconds(30)))
        << log->dump();
    EXPECT_TRUE(eventually([&] { return !isRunning(left[0]); })) << "the first launch's process ran on";
    manager().stop();
    for (const pid_t pid : left)
        EXPECT_TRUE(eventually([&] { return !isRunning(pid); })) << pid << " outlived the stop";
}

// Pids wrap within seconds on a busy machine: once the supervisor has reaped
// a program, its pid, and the group id it led, may be any process's. A
// stranger given that pid (leading a group of that id) gets no signal from
// the relaunch, from the relaunches that keep failing, nor from the stop.
// The pid is handed on in a private pid namespace, where the test can
// choose the pid the next process gets.
TEST_F(MicroserviceFaultTest, NoSignalReachesAStrangerGivenAReapedProgramsPid)
{
    if (!inPrivatePidNamespace())
    {
        runInPrivatePidNamespace();
        return;
    }
    struct Row
    {
        const char* name;
        const char* script;
    };
    const Row rows[] = {
        {"relaunched every cycle", "#!/bin/sh\nexit 3\n"},
        // Its file gone, every relaunch from the first on fails.
        {"relaunch failing every cycle", "#!/bin/sh\nrm -f \"$0\"\nexit 3\n"},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        freshHome();
        const std::string program = addScript(nameOf("reaped"), row.script);
        manager().start("127.0.0.1", 0);
        const pid_t first = pidOf(program);
        ASSERT_GT(first, 0) << log->dump();
        // Gone from the process table: reaped, its pid free.
        ASSERT_TRUE(eventually([&] { return procInfo(first).pid == 0; }, std::chrono::seconds(30))) << log->dump();
        const pid_t stranger = strangerWithPid(first);
        if (stranger == 0)
            GTEST_SKIP() << "pid " << first << " could not be handed to a process of the test";
        // Two more cycles that find the program exited, then the stop.
        const std::string exited = "exited, code: 3, restart it";
        const std::size_t seen = log->count(exited);
        EXPECT_TRUE(eventually([&] { return log->count(exited) >= seen + 2; }, std::chrono::seconds(30)))
            << log->dump();
        manager().stop();
        int status = 0;
        const pid_t ended = ::waitpid(stranger, &status, WNOHANG);
        EXPECT_EQ(0, ended) << "the stranger holding pid " << first << " was ended"
                            << (ended == stranger && WIFSIGNALED(status)
                                    ? std::string(" by signal ") + std::to_string(WTERMSIG(status))
                                    : std::string());
        if (ended == 0)
        {
            ::kill(stranger, SIGKILL);
            ::waitpid(stranger, nullptr, 0);
        }
    }
}

// What a program started in its group is ended while the program is a
// zombie, before it is reaped: at the reap its child already has the kill
// pending or is gone. (After the reap the group's id could name anyone's.)
TEST_F(MicroserviceFaultTest, WhatAProgramLeftInItsGroupIsEndedBeforeItIsReaped)
{
    const std::string pids = home->child("group.pids");
    const std::string program =
        addScript(nameOf("group"), "#!/bin/sh\nsleep 300 &\necho $! >> '" + pids + "'\nexit 1\n");
    manager().start("127.0.0.1", 0);
    const pid_t leader = pidOf(program);
    ASSERT_GT(leader, 0) << log->dump();
    pid_t child = 0;
    ASSERT_TRUE(eventually([&] {
        std::istringstream in(readFile(pids));
        long pid = 0;
        in >> pid;
        child = static_cast<pid_t>(pid);
        return child > 0;
    })) << log->dump();
    // Looked at often: the reap comes within a watch period of the exit.
    ASSERT_TRUE(eventually([&] { return procInfo(leader).pid == 0; }, std::chrono::seconds(30))) << log->dump();
    const std::string status = readFile("/proc/" + std::to_string(child) + "/status");
    const auto maskHasKill = [&](const std::string& key) {
        const std::size_t at = status.find(key);
        if (at == std::string::npos)
            return false;
        const unsigned long long mask = std::strtoull(status.c_str() + at + key.size(), nullptr, 16);
        return (mask >> (SIGKILL - 1) & 1) != 0;
    };
    const bool ended = status.empty() || status.find("State:\tZ") != std::string::npos ||
                       status.find("State:\tX") != std::string::npos || maskHasKill("SigPnd:") ||
                       maskHasKill("ShdPnd:");
    EXPECT_TRUE(ended) << "the program's child still ran, with no kill pending, when the program was reaped:\n"
                       << status;
    manager().stop();
    EXPECT_TRUE(eventually([&] { return !isRunning(child); }));
}

// A program that starts a daemon in a session of its own (which keeps the
// supervisor's mark) and exits: at each relaunch the daemon of the launch
// before is ended, so they do not pile up, and neither do the host's
// descriptors (the daemon held the launch's output pipes open). A daemon
// that cleared its environment is no process the supervisor can tell from
// a stranger's: it runs on, but the host's ends of the pipes it holds are
// closed all the same.
TEST_F(MicroserviceFaultTest, EachRelaunchEndsTheDaemonTheLaunchBeforeLeftAndNoDescriptorPilesUp)
{
    struct Row
    {
        const char* name;
        bool captured;
        bool marked;
    };
    const Row rows[] = {
        {"output captured", true, true},
        {"output not captured", false, true},
        {"daemon without the mark, output captured", true, false},
    };
    // Relaunches between the two counts of descriptors.
    constexpr std::size_t relaunches = 4;
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        freshHome();
        const std::string pids = home->child("daemons.pids");
        const std::string daemon = "sh -c 'echo $$ >> \"" + pids + "\"; exec /bin/sleep 300'";
        addScript(nameOf("daemonizer"), std::string("#!/bin/sh\n") + (row.marked ? "" : "env -i ") +
                                            "/usr/bin/setsid /bin/" + daemon + " &\nexit 1\n");
        if (row.captured)
            manager().setOutput(home->mkdir("logs"));
        manager().start("127.0.0.1", 0);
        std::vector<pid_t> daemons;
        const auto daemonsAtLeast = [&](std::size_t n) {
            return eventually(
                [&] {
                    daemons.clear();
                    std::istringstream in(readFile(pids));
                    for (long pid = 0; in >> pid;)
                        daemons.push_back(static_cast<pid_t>(pid));
                    return daemons.size() >= n;
                },
                std::chrono::seconds(30));
        };
        const auto runningDaemons = [&] {
            std::size_t n = 0;
            for (const pid_t pid : daemons)
                n += isRunning(pid) ? 1 : 0;
            return n;
        };
        // After the first relaunch, once the first launch's daemon is gone.
        ASSERT_TRUE(daemonsAtLeast(2)) << log->dump();
        if (row.marked)
        {
            EXPECT_TRUE(eventually([&] { return !isRunning(daemons[0]); })) << "the first launch's daemon ran on";
        }
        const int before = openDescriptors(ownPid());
        ASSERT_TRUE(daemonsAtLeast(2 + relaunches)) << log->dump();
        if (row.marked)
        {
            EXPECT_TRUE(eventually([&] { return runningDaemons() <= 1; }))
                << runningDaemons() << " daemons of " << daemons.size() << " launches running";
        }
        int after = 0;
        EXPECT_TRUE(eventually([&] {
            after = openDescriptors(ownPid());
            return after < before + static_cast<int>(relaunches);
        })) << "descriptors "
            << before << " -> " << after << " over " << relaunches << " relaunches";
        manager().stop();
        if (row.marked)
        {
            EXPECT_TRUE(eventually([&] { return runningDaemons() == 0; })) << "a daemon outlived the stop";
        }
        for (const pid_t pid : daemons)
            if (isRunning(pid))
                endProcess(pid); // what a failed row leaves behind
    }
}

// A process that a microservice starts in a session of its own has left the
// program's group, and its parent gone, is handed to init; stop still finds
// it by the mark in its environment.
TEST_F(MicroserviceFaultTest, StopFindsWhatLeftItsGroupAndWasHandedToInit)
{
    const std::string pids = home->child("escaped.pids");
    addScript(nameOf("escaper"),
              "#!/bin/sh\nsetsid sh -c 'echo $$ >> \"" + pids + "\"; exec sleep 300' &\nsleep 300\n");
    manager().start("127.0.0.1", 0);
    pid_t escaped = 0;
    ASSERT_TRUE(eventually([&] {
        std::istringstream in(readFile(pids));
        long pid = 0;
        in >> pid;
        escaped = static_cast<pid_t>(pid);
        return escaped > 0;
    })) << log->dump();
    ASSERT_TRUE(isRunning(escaped));
    manager().stop();
    EXPECT_TRUE(eventually([&] { return !isRunning(escaped); })) << "a process in a session of its own outlived stop";
    EXPECT_EQ(1u, log->count("processes the microservices had started ended as well")) << log->dump();
}
#endif

} // namespace
} // namespace qrn::test
