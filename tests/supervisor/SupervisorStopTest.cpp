// MSManager::stop and the destructor on real processes: what is ended, what
// is logged, and that no child or zombie is left.
#include "SupervisorTestSupport.h"

#include <csignal>
#include <functional>

#ifndef _WIN32
#include <sys/wait.h>
#endif
#include <unistd.h>

namespace qrn::test {
namespace {

std::string stopLine(const std::string& program)
{
    return "microservice " + fileName(program) + " running, stop it";
}

TEST_F(SupervisorTest, StopEndsTheRunningProgramsAndLeavesNoChild)
{
    const std::string a = addProbe(nameOf("a"));
    const std::string b = addProbe(nameOf("b"), "exit 5");
    const std::string c = addProbe(nameOf("c"));
    manager().start("127.0.0.1", 8790);
    // b cannot be relaunched once it has run, so it stays exited.
    ASSERT_TRUE(waitForStarts(b, 1));
    ASSERT_TRUE(removeOnceEnded(b));
    ASSERT_TRUE(log->waitFor(b, 1, Poco::Message::PRIO_CRITICAL, std::chrono::seconds(20))) << log->dump();
    ASSERT_TRUE(waitForStarts(a, 1));
    ASSERT_TRUE(waitForStarts(c, 1));
    const auto records = MSManagerTestPeer::records(manager());
    ASSERT_EQ(records.size(), 3u);
    log->clear();

    manager().stop();

    const auto lines = log->find("running, stop it");
    ASSERT_EQ(lines.size(), 2u) << log->dump();
    EXPECT_EQ(lines[0].text, stopLine(a));
    EXPECT_EQ(lines[1].text, stopLine(c));
    for (const auto& line : lines)
        EXPECT_EQ(line.priority, Poco::Message::PRIO_INFORMATION);
    // Nothing else but, perhaps, the last cycle of the watch about b.
    for (const auto& line : log->lines())
    {
        if (line.text.find("running, stop it") == std::string::npos)
        {
            EXPECT_NE(line.text.find(fileName(b)), std::string::npos) << line.text;
        }
    }

    for (const auto& record : {records[0], records[2]})
    {
        SCOPED_TRACE(record.path);
        // Killed and reaped: not even a zombie is left (on Windows: gone
        // from the process table).
        EXPECT_EQ(procInfo(record.pid).pid, 0);
        EXPECT_TRUE(eventsOf(record.path, "term").empty());
    }
    EXPECT_TRUE(childrenOf(::getpid()).empty()) << describe(childrenOf(::getpid()));
    EXPECT_TRUE(MSManagerTestPeer::records(manager()).empty());
    EXPECT_FALSE(MSManagerTestPeer::hasWatchThread(manager()));

    log->clear();
    manager().stop();
    EXPECT_TRUE(log->lines().empty()) << log->dump();
}

TEST_F(SupervisorTest, StopStillEndsTheOthersWhenOneCannotBeAskedAbout)
{
#ifdef _WIN32
    GTEST_SKIP() << "Windows has no reaping: a process handle keeps its exit code whoever ends the process, "
                    "so no process can be taken from under the supervisor";
#endif
    const std::string a = addProbe(nameOf("a"));
    const std::string b = addProbe(nameOf("b"));
    const std::string c = addProbe(nameOf("c"));
    manager().start("127.0.0.1", 8790);
    for (const auto& program : {a, b, c})
        ASSERT_TRUE(waitForStarts(program, 1));
    const auto records = MSManagerTestPeer::records(manager());
    ASSERT_EQ(records.size(), 3u);
    // Reaped behind the supervisor's back: asking for b's exit now throws.
    // The table is held meanwhile, or the watch, told of the exit at once,
    // would reap it first.
#ifndef _WIN32
    {
        const auto hold = MSManagerTestPeer::holdTable(manager());
        ASSERT_EQ(::kill(records[1].pid, SIGKILL), 0);
        ASSERT_EQ(::waitpid(records[1].pid, nullptr, 0), records[1].pid);
    }
#endif
    log->clear();

    manager().stop();

    const auto lines = log->find("running, stop it");
    ASSERT_EQ(lines.size(), 2u) << log->dump();
    EXPECT_EQ(lines[0].text, stopLine(a));
    EXPECT_EQ(lines[1].text, stopLine(c));
    // One critical line from stop; the watch may have met b once as well.
    const auto critical = log->find(std::to_string(records[1].pid), Poco::Message::PRIO_CRITICAL);
    EXPECT_GE(critical.size(), 1u) << log->dump();
    EXPECT_EQ(procInfo(records[0].pid).pid, 0);
    EXPECT_EQ(procInfo(records[2].pid).pid, 0);
    EXPECT_TRUE(childrenOf(::getpid()).empty()) << describe(childrenOf(::getpid()));
    EXPECT_TRUE(MSManagerTestPeer::records(manager()).empty());
}

TEST_F(SupervisorTest, StopIsSilentWhenNothingWasLaunched)
{
    struct Row
    {
        const char* name;
        std::function<void(MSManager&)> before;
    };
    const Row rows[] = {
        {"never started", [](MSManager&) {}},
        {"started with an empty folder", [](MSManager& m) { m.start("127.0.0.1", 8790); }},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        freshHome();
        row.before(manager());
        log->clear();

        manager().stop();

        EXPECT_TRUE(log->lines().empty()) << log->dump();
        EXPECT_FALSE(MSManagerTestPeer::hasWatchThread(manager()));
    }
}

TEST_F(SupervisorTest, DestroyingARunningSupervisorEndsItsPrograms)
{
    const std::string a = addProbe(nameOf("a"));
    const std::string b = addProbe(nameOf("b"));
    manager().start("127.0.0.1", 8790);
    ASSERT_TRUE(waitForStarts(a, 1));
    ASSERT_TRUE(waitForStarts(b, 1));
    const auto records = MSManagerTestPeer::records(manager());
    const std::size_t threadsBefore = threadCount();

    mgr.reset();

    const auto lines = log->find("running, stop it");
    ASSERT_EQ(lines.size(), 2u) << log->dump();
    EXPECT_EQ(lines[0].text, stopLine(a));
    EXPECT_EQ(lines[1].text, stopLine(b));
    for (const auto& record : records)
        EXPECT_EQ(procInfo(record.pid).pid, 0) << record.path;
    // Under Wine an ended process or thread may be listed a moment longer.
    EXPECT_TRUE(eventually([] { return childrenOf(::getpid()).empty(); })) << describe(childrenOf(::getpid()));
    EXPECT_TRUE(eventually([&] { return threadCount() == threadsBefore - 1; })) << threadCount();
}

} // namespace
} // namespace qrn::test
