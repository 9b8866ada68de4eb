// quarn-host as the first process of a pid namespace, as in a container:
// the orphans a microservice leaves behind are reaped, none stays a zombie,
// and SIGTERM still ends everything of the namespace with exit code 0.
#include "FaultSupport.h"
#include "SupervisorTestSupport.h"

#include <Poco/File.h>

#include <csignal>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

namespace qrn::test {
namespace {

const char* const unshareProgram = "/usr/bin/unshare";

// Why the test cannot run here; empty when it can.
std::string whyNotHere()
{
    if (::geteuid() != 0)
        return "needs root for a pid namespace of its own";
    if (!Poco::File(unshareProgram).exists())
        return std::string("needs ") + unshareProgram + " (util-linux)";
    const int code = std::system("/usr/bin/unshare --pid --fork --mount-proc /bin/true >/dev/null 2>&1");
    if (code != 0)
        return "unshare --pid --fork --mount-proc is not permitted here";
    return {};
}

// `root` and every process below it, by pid.
std::map<pid_t, ProcInfo> treeOf(pid_t root)
{
    std::map<pid_t, ProcInfo> tree;
    std::vector<pid_t> next = {root};
    tree[root] = procInfo(root);
    while (!next.empty())
    {
        const pid_t parent = next.back();
        next.pop_back();
        for (const ProcInfo& child : childrenOf(parent))
            if (tree.emplace(child.pid, child).second)
                next.push_back(child.pid);
    }
    return tree;
}

// The last pid of the NSpid line of /proc/PID/status: the pid the process
// has in its own (innermost) namespace.
long innermostPid(pid_t pid)
{
    std::istringstream status(readFile("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(status, line))
    {
        if (line.compare(0, 6, "NSpid:") != 0)
            continue;
        std::istringstream fields(line.substr(6));
        long last = -1, value = 0;
        while (fields >> value)
            last = value;
        return last;
    }
    return -1;
}

class Pid1Test : public SupervisorTest
{};

TEST_F(Pid1Test, OrphansAreReapedAndTheStopEndsTheWholeNamespace)
{
    const std::string why = whyNotHere();
    if (!why.empty())
        GTEST_SKIP() << why;

    // Each round a subshell starts a short sleeper and exits at once: the
    // sleeper's parent is gone, so the namespace's PID 1 inherits it, and
    // its exit leaves a zombie until PID 1 waits for it.
    addScript(nameOf("orphaner"), "#!/bin/sh\n"
                                  "while true; do\n"
                                  "  ( sleep 0.2 & )\n"
                                  "  sleep 0.3\n"
                                  "done\n");
    HostProcess unshare(unshareProgram,
                        {"--pid", "--fork", "--mount-proc", QUARN_HOST, "--home", homePath, "--listen", "127.0.0.1:0",
                         "--stop-grace", "0"},
                        home->child("host.log"));
    ASSERT_TRUE(unshare.waitFor("ready, reports to")) << unshare.log();

    // unshare's one child is the namespace's PID 1, and the host its child.
    std::vector<ProcInfo> inits;
    ASSERT_TRUE(eventually([&] {
        inits = childrenOf(static_cast<pid_t>(unshare.pid()));
        return inits.size() == 1;
    })) << describe(inits);
    const pid_t init = inits[0].pid;
    ASSERT_EQ(1, innermostPid(init));

    // Orphans come and go under PID 1; a zombie seen under any process of
    // the namespace must be gone a moment later. Without a reaper each
    // orphan stays a zombie, so after some rounds one is seen twice.
    std::set<pid_t> seenOrphans;
    std::map<pid_t, ProcInfo> everSeen;
    std::map<std::pair<pid_t, unsigned long long>, int> zombieSightings;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(6);
    bool lastingZombie = false;
    std::string zombies;
    while (std::chrono::steady_clock::now() < until && !lastingZombie)
    {
        const std::map<pid_t, ProcInfo> tree = treeOf(init);
        for (const auto& [pid, info] : tree)
        {
            everSeen.emplace(pid, info);
            if (info.ppid == init && innermostPid(pid) != 2)
                seenOrphans.insert(pid);
            if (info.state != 'Z')
                continue;
            // Seen as a zombie in three looks a second apart: not reaped.
            if (++zombieSightings[{pid, info.startTime}] >= 3)
            {
                lastingZombie = true;
                zombies += std::to_string(pid) + " (parent " + std::to_string(info.ppid) + ") ";
            }
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    EXPECT_FALSE(lastingZombie) << "zombies not reaped: " << zombies << unshare.log();
    // The script did leave orphans to PID 1, so the check above saw some.
    EXPECT_FALSE(seenOrphans.empty()) << unshare.log();

    // SIGTERM, as a container runtime sends it, to PID 1: passed on to the
    // host, which stops in order; what is left is ended with it.
    ASSERT_EQ(0, ::kill(init, SIGTERM));
    expectCleanExit(unshare, unshare.waitExit(exitDeadline));
    EXPECT_TRUE(unshare.waitFor("stopped", 1, std::chrono::seconds(1))) << unshare.log();
    std::string left;
    for (const auto& [pid, info] : everSeen)
    {
        const ProcInfo now = procInfo(pid);
        if (now.pid != 0 && now.startTime == info.startTime)
            left += std::to_string(pid) + ":" + now.state + " ";
    }
    EXPECT_TRUE(left.empty()) << "still there: " << left << unshare.log();
}

} // namespace
} // namespace qrn::test
