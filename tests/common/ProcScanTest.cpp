// The one /proc scan of both libraries, on a child process the test starts
// and ends by its pid.
#include "base/ProcScan.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace {

// Holds one forked child for as long as the object lives. The fork runs in the member initializer,
// so both processes enter the constructor body with pid set: the child stays there and leaves
// through _exit(), so it never goes on with the test.
struct Child
{
    pid_t pid = ::fork();
    Child()
    {
        if (pid == 0)
        {
            ::pause();
            ::_exit(0);
        }
    }
    ~Child()
    {
        // After a failed fork pid is -1, and kill(-1) would signal every process the user may
        // signal. The waitpid() reaps the child, so no zombie is left in /proc.
        if (pid > 0)
        {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

TEST(ForEachProcessOf, VisitsTheOwnersProcessesButTheSkippedOnes)
{
    Child child;
    ASSERT_GT(child.pid, 0);
    const uid_t me = ::geteuid();
    struct Row
    {
        const char* name;
        uid_t owner;
        bool skipChild;
        bool childVisited;
    };
    const std::vector<Row> rows = {
        {"the owner's process", me, false, true},
        {"skipped by pid", me, true, false},
        {"another user's process is never visited", me + 1, false, false},
    };
    for (const Row& row : rows)
    {
        bool visited = false;
        std::string dirOfChild;
        // The scan also hands over the owner's other processes, the test itself among them, so
        // only the child's pid counts.
        const auto visit = [&](pid_t pid, const std::string& dir) {
            if (pid == child.pid)
            {
                visited = true;
                dirOfChild = dir;
            }
        };
        const bool listed = row.skipChild ? qrn::procscan::forEachProcessOf(row.owner, {child.pid}, visit)
                                          : qrn::procscan::forEachProcessOf(row.owner, {}, visit);
        EXPECT_TRUE(listed) << row.name;
        EXPECT_EQ(visited, row.childVisited) << row.name;
        if (row.childVisited)
        {
            EXPECT_EQ(dirOfChild, "/proc/" + std::to_string(child.pid)) << row.name;
        }
    }
}

} // namespace
