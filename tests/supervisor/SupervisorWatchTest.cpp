// The watch thread on real processes: relaunch of exited programs, and the
// retry of those that can no longer be launched.
#include "SupervisorTestSupport.h"

#include <quarn/Folders.h>

#include <Poco/File.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iostream>

#include <csignal>
#include <cstring>

#include <pthread.h>
#include <unistd.h>

namespace qrn::test {
namespace {

std::string exitLine(const std::string& program, int code)
{
    return "microservice " + fileName(program) + " exited, code: " + std::to_string(code) + ", restart it";
}

TEST_F(SupervisorTest, RelaunchesAnExitedProgramFromTheHostExecutableFolder)
{
    struct Row
    {
        const char* name;
        Poco::Message::Priority level;
        bool exitLines;
    };
    const Row rows[] = {
        {"information logged", Poco::Message::PRIO_INFORMATION, true},
        {"information not logged", Poco::Message::PRIO_WARNING, false},
    };
    const std::string hostFolder = noSlash(executableFolder());
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        freshHome(row.level);
        const std::string a = addProbe(nameOf("a"));
        const std::string c = addProbe(nameOf("c"), "exit 3");

        manager().start("127.0.0.1", 8790);
        ASSERT_TRUE(waitForStarts(a, 1));
        const pid_t aPid = static_cast<pid_t>(eventsOf(a, "start")[0].number("pid"));

        // Exits at once after every launch, so it is relaunched every cycle.
        ASSERT_TRUE(waitForStarts(c, 3)) << log->dump();
        const auto starts = eventsOf(c, "start");
        EXPECT_EQ(starts[0].at("cwd"), homePath);
        for (std::size_t i = 1; i < starts.size(); ++i)
        {
            SCOPED_TRACE("relaunch " + std::to_string(i));
            EXPECT_EQ(starts[i].at("cwd"), hostFolder);
            EXPECT_EQ(starts[i].number("argc"), 1);
            EXPECT_EQ(starts[i].at("argv0"), c);
            EXPECT_EQ(starts[i].number("ppid"), ::getpid());
        }
        if (row.exitLines)
        {
            const auto lines = log->find(" exited, code: ");
            ASSERT_GE(lines.size(), 2u) << log->dump();
            for (const auto& line : lines)
            {
                EXPECT_EQ(line.text, exitLine(c, 3));
                EXPECT_EQ(line.priority, Poco::Message::PRIO_INFORMATION);
            }
        }
        else
            EXPECT_EQ(log->lines().size(), 0u) << log->dump();

        // The record keeps its place and follows the new process.
        auto records = MSManagerTestPeer::records(manager());
        ASSERT_EQ(records.size(), 2u);
        EXPECT_EQ(records[0].path, a);
        EXPECT_EQ(records[1].path, c);
        EXPECT_TRUE(eventually([&] {
            const auto now = MSManagerTestPeer::records(manager());
            const auto latest = eventsOf(c, "start");
            return now[1].pid == latest.back().number("pid");
        }));
        // The one that runs is left alone.
        EXPECT_EQ(records[0].pid, aPid);
        EXPECT_EQ(eventsOf(a, "start").size(), 1u);
        EXPECT_TRUE(isRunning(aPid));
    }
}

TEST_F(SupervisorTest, ProgramThatCanNoLongerBeLaunchedIsRetriedEveryCycle)
{
    struct Row
    {
        const char* name;
        std::function<void(const std::string&)> spoil;
        const char* why;          // a part of the critical line
        const char* notOnWindows; // why the row cannot hold there, or null
    };
    const Row rows[] = {
        {"deleted", [](const std::string& path) { EXPECT_TRUE(removeOnceEnded(path)) << path; }, "not found", nullptr},
        {"no longer executable", [](const std::string& path) { Poco::File(path).setExecutable(false); },
         "not executable", "Windows has no execute permission: any .exe file is started"},
        {"replaced by a file that is no program",
         [this](const std::string& path) {
             Poco::File(path).remove();
             home->write("microservices/" + fileName(path), "\ntouch " + homePath + "/shell-ran\n", true);
         },
         "not a program", "Wine runs such a file as a Unix program"},
        {"interpreter gone",
         [this](const std::string& path) {
             Poco::File(path).remove();
             home->write("microservices/" + fileName(path), "#!/nonexistent/" + token + "\n", true);
         },
         "interpreter", "Windows starts no \"#!\" script"},
    };
    constexpr std::size_t cycles = 3;
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
#ifdef _WIN32
        if (row.notOnWindows)
        {
            std::cout << "[ row skipped ] \"" << row.name << "\": " << row.notOnWindows << std::endl;
            continue;
        }
#endif
        freshHome();
        const std::string a = addProbe(nameOf("a"));
        const std::string b = addProbe(nameOf("b"), "exit 4");
        const std::string c = addProbe(nameOf("c"), "exit 3");

        manager().start("127.0.0.1", 8790);
        // Once it runs (before, the exec itself would fail), and well before
        // the first scan, which comes a whole period after start returns.
        ASSERT_TRUE(waitForStarts(b, 1));
        row.spoil(b);

        ASSERT_TRUE(log->waitFor(b, cycles, Poco::Message::PRIO_CRITICAL, std::chrono::seconds(20))) << log->dump();
        for (const auto& line : log->find(b, Poco::Message::PRIO_CRITICAL))
            EXPECT_NE(line.text.find(row.why), std::string::npos) << line.text;

        // One cycle: b's exit line (the code of its last process), b's
        // failure, then c, further down the list, is still served.
        std::string trace;
        for (const auto& line : log->lines())
        {
            if (line.text == exitLine(b, 4))
                trace += 'B';
            else if (line.priority == Poco::Message::PRIO_CRITICAL && line.text.find(b) != std::string::npos)
                trace += 'X';
            else if (line.text == exitLine(c, 3))
                trace += 'C';
        }
        // (From b's first exit on: on a slow machine c may be found exited
        // one cycle before b.)
        const std::string cyclesSeen = trace.substr(std::min(trace.find('B'), trace.size()));
        for (std::size_t i = 0; i + 1 < cycles; ++i)
            EXPECT_EQ(cyclesSeen.substr(i * 3, 3), "BXC") << trace << "\n" << log->dump();
        // a, which runs, gives no line at all.
        EXPECT_EQ(log->count("exited, code:"), static_cast<std::size_t>(std::count(trace.begin(), trace.end(), 'B') +
                                                                        std::count(trace.begin(), trace.end(), 'C')))
            << log->dump();

        EXPECT_TRUE(waitForStarts(c, cycles, std::chrono::seconds(20))) << log->dump();
        EXPECT_EQ(eventsOf(b, "start").size(), 1u);
        const auto records = MSManagerTestPeer::records(manager());
        ASSERT_EQ(records.size(), 3u);
        EXPECT_EQ(records[1].path, b);
        EXPECT_EQ(records[1].exitCode, 4);
        EXPECT_EQ(eventsOf(a, "start").size(), 1u);
        EXPECT_TRUE(isRunning(records[0].pid));
        EXPECT_FALSE(Poco::File(homePath + "/shell-ran").exists()) << "its text was run by a shell";
    }
}

// The host blocks and ignores signals of its own (POCO blocks SIGPIPE before
// main); a microservice must start as if from a clean shell, also when the
// watch thread relaunches it.
// The watch learns of an exit when it happens: a program that ran longer
// than the watch's period is relaunched at once; one that exits at once is
// relaunched a period after its launch, never faster. How soon a relaunch
// comes is the machine's as much as the supervisor's: the gaps are printed
// (the wait that learns of an exit at once is WatchWaitTest's), while the
// pace, which load can only slow, is asserted.
TEST_F(SupervisorTest, RelaunchAtOnceAfterALongRunAndAtThePeriodsPaceInACrashLoop)
{
    struct Row
    {
        const char* name;
        const char* behaviour;
        double minGap; // seconds between two relaunches
    };
    const Row rows[] = {
        {"ran 1.2 s", "exit 2 after 1200", 1.2},
        {"exits at once", "exit 2", 0.95},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        freshHome();
        const std::string paced = addProbe(nameOf("paced"), row.behaviour);
        manager().start("127.0.0.1", 8790);
        ASSERT_TRUE(waitForStarts(paced, 4, std::chrono::seconds(30))) << log->dump();
        manager().stop();
        // The pace is the supervisor's: taken from its own lines, as the
        // time a started program takes to say so varies.
        const auto relaunches = log->find(exitLine(paced, 2));
        ASSERT_GE(relaunches.size(), 3u) << log->dump();
        for (std::size_t i = 1; i < relaunches.size(); ++i)
        {
            const double gap = static_cast<double>(relaunches[i].time - relaunches[i - 1].time) / 1e6;
            EXPECT_GE(gap, row.minGap) << "relaunch " << i;
        }
        // How soon: from one start of the program to the next.
        const auto starts = eventsOf(paced, "start");
        double longest = 0;
        std::string gaps;
        for (std::size_t i = 1; i < starts.size(); ++i)
        {
            const double gap = static_cast<double>(starts[i].number("t") - starts[i - 1].number("t")) / 1e9;
            longest = std::max(longest, gap);
            gaps += (i > 1 ? ", " : "") + std::to_string(gap).substr(0, 5);
        }
        RecordProperty(std::string("longest_launch_gap_ms_") + (row.minGap > 1 ? "long_run" : "crash_loop"),
                       static_cast<int>(longest * 1000));
        std::cout << "[ figures  ] " << row.name << ": " << starts.size() << " launches, " << gaps << " s apart"
                  << std::endl;
    }
}

TEST_F(SupervisorTest, ProgramsStartWithNoSignalBlockedOrIgnored)
{
#ifdef _WIN32
    GTEST_SKIP() << "Windows has no signal masks";
#else
    struct sigaction ignore, previous;
    std::memset(&ignore, 0, sizeof ignore);
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGUSR1, &ignore, &previous), 0);
    sigset_t block, previousMask;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR2);
    sigaddset(&block, SIGPIPE);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &previousMask), 0);

    const std::string c = addProbe(nameOf("c"), "exit 3");
    manager().start("127.0.0.1", 8790);
    const bool relaunched = waitForStarts(c, 2);
    manager().stop();
    ::pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
    ::sigaction(SIGUSR1, &previous, nullptr);

    ASSERT_TRUE(relaunched) << log->dump();
    const auto starts = eventsOf(c, "start");
    for (std::size_t i = 0; i < starts.size(); ++i)
    {
        SCOPED_TRACE(i == 0 ? "first launch" : "relaunch " + std::to_string(i));
        EXPECT_EQ(starts[i].at("sigblk"), "0000000000000000");
        EXPECT_EQ(starts[i].at("sigign"), "0000000000000000");
    }
#endif
}

} // namespace
} // namespace qrn::test
