// The supervisor's mark at start-up, on real processes: which marked
// processes a starting host ends as left by an earlier host of its home, and
// which it leaves alone.
#include "SupervisorTestSupport.h"

#include <climits>
#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qrn::test {
namespace {

// A child of the test that sleeps with `environment` as its whole
// environment; 0 when it could not be started.
pid_t sleeperWith(const std::vector<std::string>& environment)
{
    std::vector<char*> env;
    for (const std::string& variable : environment)
        env.push_back(const_cast<char*>(variable.c_str()));
    env.push_back(nullptr);
    char* const argv[] = {const_cast<char*>("sleep"), const_cast<char*>("300"), nullptr};
    pid_t pid = 0;
    return ::posix_spawn(&pid, "/bin/sleep", nullptr, nullptr, argv, env.data()) == 0 ? pid : 0;
}

std::string realPath(const std::string& path)
{
    char resolved[PATH_MAX];
    return ::realpath(path.c_str(), resolved) ? std::string(resolved) : path;
}

// Each row is a process carrying a mark, of a host that is given by a live
// process of the test (or by none), as a starting host finds it.
TEST_F(SupervisorTest, StartEndsWhatADeadHostOfItsHomeLeftAndNothingElse)
{
    // Stands in for an earlier host that still runs; its pid once reused
    // is told apart by its start time.
    const pid_t liveHost = sleeperWith({});
    ASSERT_GT(liveHost, 0);
    const unsigned long long liveStart = procInfo(liveHost).startTime;
    ASSERT_NE(0u, liveStart);
    // A host that has gone: a child of the test, reaped.
    const pid_t goneHost = sleeperWith({});
    ASSERT_GT(goneHost, 0);
    const unsigned long long goneStart = procInfo(goneHost).startTime;
    ::kill(goneHost, SIGKILL);
    ::waitpid(goneHost, nullptr, 0);

    const std::string ourHome = realPath(homePath);
    const std::string self = std::to_string(::getpid());
    const std::string selfStart = std::to_string(procInfo(::getpid()).startTime);
    struct Row
    {
        const char* name;
        std::vector<std::string> mark;
        bool ended;
    };
    const Row rows[] = {
        {"host gone, this home",
         {"QUARN_SUPERVISOR=" + std::to_string(goneHost), "QUARN_SUPERVISOR_START=" + std::to_string(goneStart),
          "QUARN_SUPERVISOR_HOME=" + ourHome, "QUARN_SUPERVISOR_LAUNCH=1"},
         true},
        {"host pid reused by another process, this home",
         {"QUARN_SUPERVISOR=" + std::to_string(liveHost), "QUARN_SUPERVISOR_START=" + std::to_string(liveStart + 1),
          "QUARN_SUPERVISOR_HOME=" + ourHome, "QUARN_SUPERVISOR_LAUNCH=1"},
         true},
        {"host still running, this home",
         {"QUARN_SUPERVISOR=" + std::to_string(liveHost), "QUARN_SUPERVISOR_START=" + std::to_string(liveStart),
          "QUARN_SUPERVISOR_HOME=" + ourHome, "QUARN_SUPERVISOR_LAUNCH=1"},
         false},
        {"host gone, another home",
         {"QUARN_SUPERVISOR=" + std::to_string(goneHost), "QUARN_SUPERVISOR_START=" + std::to_string(goneStart),
          "QUARN_SUPERVISOR_HOME=" + ourHome + "-other", "QUARN_SUPERVISOR_LAUNCH=1"},
         false},
        {"host gone, no home in the mark (an older host)", {"QUARN_SUPERVISOR=" + std::to_string(goneHost)}, false},
        {"this very host, its own launch",
         {"QUARN_SUPERVISOR=" + self, "QUARN_SUPERVISOR_START=" + selfStart, "QUARN_SUPERVISOR_HOME=" + ourHome,
          "QUARN_SUPERVISOR_LAUNCH=1"},
         false},
        {"no mark", {"PATH=/usr/bin:/bin"}, false},
    };
    std::vector<pid_t> marked;
    for (const Row& row : rows)
    {
        marked.push_back(sleeperWith(row.mark));
        ASSERT_GT(marked.back(), 0) << row.name;
    }
    manager().start("127.0.0.1", 0);
    for (std::size_t i = 0; i < std::size(rows); ++i)
    {
        const Row& row = rows[i];
        SCOPED_TRACE(row.name);
        const std::string line = "process " + std::to_string(marked[i]) +
                                 " (/usr/bin/sleep) left by an earlier host "
                                 "of this home (pid ";
        // The start-up ends them before it returns: its SIGTERM has been
        // sent, the process is ours to reap.
        const bool ended = eventually([&] { return ::waitpid(marked[i], nullptr, WNOHANG) == marked[i]; },
                                      std::chrono::seconds(row.ended ? 10 : 0));
        EXPECT_EQ(row.ended, ended);
        EXPECT_EQ(row.ended ? 1u : 0u, log->count(line)) << log->dump();
        if (!ended)
        {
            ::kill(marked[i], SIGKILL);
            ::waitpid(marked[i], nullptr, 0);
        }
    }
    ::kill(liveHost, SIGKILL);
    ::waitpid(liveHost, nullptr, 0);
}

} // namespace
} // namespace qrn::test
