/*
 * POSIX side of the helpers: process figures come from /proc, and the host is started with fork
 * and exec and followed with waitpid. running() is where a normal exit is noticed: it reaps the
 * child, keeps the result in status_ and sets reaped_. requestStop(), sendSignal() and waitExit()
 * ask it before they signal the pid. runInPrivatePidNamespace() runs the current test again under
 * unshare, and inPrivatePidNamespace() recognises that second run, in which strangerWithPid() can
 * choose pids.
 */
#include "FaultSupport.h"

#include "TempFolder.h"

#include <Poco/Exception.h>
#include <Poco/Pipe.h>
#include <Poco/PipeStream.h>
#include <Poco/Process.h>
#include <Poco/StreamCopier.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qrn::test {

namespace {

// Value of one line of /proc/self/status, or -1 without such a line. "VmRSS:   5120 kB" gives
// 5120: atol skips the blanks and stops at the unit.
long statusField(const std::string& name)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, name.size() + 1, name + ":") == 0)
            return std::atol(line.c_str() + name.size() + 1);
    return -1;
}

} // namespace

long residentKiB()
{
    return statusField("VmRSS");
}

long peakResidentKiB()
{
    return statusField("VmHWM");
}

double cpuSeconds()
{
    // Fields 14 and 15 of /proc/self/stat, counted after the command name,
    // which may hold spaces.
    const std::string stat = readFile("/proc/self/stat");
    // The last ')' is used because the command name may itself contain one; two characters on, the
    // text starts at field 3.
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field;
    // Eleven reads drop fields 3 to 13, which leaves user and system time next.
    for (int i = 3; i < 14; ++i)
        rest >> field;
    unsigned long long user = 0;
    unsigned long long system = 0;
    rest >> user >> system;
    // Both are in clock ticks: at 100 ticks per second, 250 ticks are 2.5 s.
    return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

namespace {

int entriesOf(const std::string& folder)
{
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr)
        return -1;
    int n = 0;
    // Skips "." and ".."; the entries of task and fd are named by number.
    while (const dirent* entry = readdir(dir))
        if (entry->d_name[0] != '.')
            ++n;
    closedir(dir);
    return n;
}

} // namespace

int threadCount(long pid)
{
    return entriesOf("/proc/" + std::to_string(pid) + "/task");
}

int openDescriptors(long pid)
{
    // For this process itself the count includes the descriptor that opendir holds while reading.
    return entriesOf("/proc/" + std::to_string(pid) + "/fd");
}

std::size_t raiseOwnFileLimit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 1024;
    if (limit.rlim_cur < limit.rlim_max)
    {
        // An unlimited hard limit is replaced by a finite request of 1048576.
        limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? rlim_t(1) << 20 : limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
        // Read back because setrlimit may have been refused: the caller gets the limit really in
        // force.
        getrlimit(RLIMIT_NOFILE, &limit);
    }
    return limit.rlim_cur == RLIM_INFINITY ? std::size_t(1) << 20 : static_cast<std::size_t>(limit.rlim_cur);
}

std::vector<std::string> listeningAddresses(unsigned short port)
{
    // Rows of "sl local_address rem_address st ...", the local address as
    // "0100007F:2256": the IPv4 address in memory order, then the port, both
    // in hex; state 0A is LISTEN.
    std::istringstream in(readFile("/proc/net/tcp"));
    std::string line;
    // Drops the heading row.
    std::getline(in, line);
    std::vector<std::string> out;
    while (std::getline(in, line))
    {
        std::istringstream row(line);
        std::string slot, local, remote, state;
        row >> slot >> local >> remote >> state;
        const auto colon = local.find(':');
        // The port is hex: 2256 matches port 8790.
        if (state != "0A" || colon == std::string::npos || std::strtoul(local.c_str() + colon + 1, nullptr, 16) != port)
            continue;
        const unsigned long address = std::strtoul(local.substr(0, colon).c_str(), nullptr, 16);
        // On a little-endian machine the lowest byte is the first of the address: 0100007F gives
        // 127, 0, 0, 1.
        out.push_back(std::to_string(address & 0xff) + "." + std::to_string((address >> 8) & 0xff) + "." +
                      std::to_string((address >> 16) & 0xff) + "." + std::to_string((address >> 24) & 0xff));
    }
    return out;
}

HostProcess::HostProcess(const std::string& program, std::vector<std::string> args, std::string logFile)
    : logFile_(std::move(logFile))
{
    // Built before the fork: if other threads exist, the child may not allocate memory, since one
    // of them may have held the heap lock. The pointers lead into program and args, which must
    // stay unchanged until execv.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    // fork+exec rather than Poco::Process, so that the log goes to a file
    // the failure messages can show.
    const pid_t pid = ::fork();
    // The child never returns into the test: if execv fails, _exit ends it with 127 without
    // running the exit handlers copied from this process.
    if (pid == 0)
    {
        const int fd = ::open(logFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0)
        {
            ::dup2(fd, 1);
            ::dup2(fd, 2);
        }
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    pid_ = pid;
}

HostProcess::~HostProcess()
{
    // After reaping, the pid may belong to another process, so it must not be signalled.
    if (pid_ > 0 && !reaped_)
    {
        ::kill(static_cast<pid_t>(pid_), SIGKILL);
        ::waitpid(static_cast<pid_t>(pid_), &status_, 0);
    }
}

bool HostProcess::running()
{
    if (reaped_)
        return false;
    // With WNOHANG, waitpid gives 0 while the child runs and its pid once it has ended.
    if (::waitpid(static_cast<pid_t>(pid_), &status_, WNOHANG) == pid_)
        reaped_ = true;
    return !reaped_;
}

int HostProcess::requestStop(std::chrono::seconds deadline, std::chrono::milliseconds* took)
{
    // A child that has ended but is not reaped keeps its pid, so after running() said true the
    // signal cannot reach a stranger.
    if (running())
        ::kill(static_cast<pid_t>(pid_), SIGTERM);
    return waitExit(deadline, took);
}

void HostProcess::sendSignal(int sig)
{
    if (running())
        ::kill(static_cast<pid_t>(pid_), sig);
}

int HostProcess::waitExit(std::chrono::seconds deadline, std::chrono::milliseconds* took)
{
    const auto begin = std::chrono::steady_clock::now();
    const auto end = begin + deadline;
    while (running() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (took)
        *took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
    // Asked again so that a host that ended right at the deadline still reports its own exit code.
    if (running())
    {
        ::kill(static_cast<pid_t>(pid_), SIGKILL);
        ::waitpid(static_cast<pid_t>(pid_), &status_, 0);
        // The waitpid above consumed the status; without this flag running() would wait for a
        // child that is gone.
        reaped_ = true;
        return hung;
    }
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : signalled;
}

std::string HostProcess::stopLine()
{
    // 15 is SIGTERM, the signal requestStop sends.
    return "signal 15 received";
}

namespace {

// Set in the environment of the test's second run, inside the namespace.
constexpr char namespaceRunVariable[] = "QUARN_TEST_PID_NAMESPACE";

// Runs `args` through unshare in a new pid namespace; its exit code, its
// output and error in `output` when `captured`.
int unshareRun(const std::vector<std::string>& args, bool captured, std::string& output)
{
    // With --fork the command is a child of unshare and so becomes pid 1 of the new namespace;
    // unshare passes on its exit code.
    Poco::Process::Args all{"--pid", "--fork", "--mount-proc"};
    all.insert(all.end(), args.begin(), args.end());
    Poco::Process::Env env{{namespaceRunVariable, "1"}};
    if (!captured)
        return Poco::Process::launch("unshare", all, ".", nullptr, nullptr, nullptr, env).wait();
    Poco::Pipe out;
    Poco::ProcessHandle handle = Poco::Process::launch("unshare", all, ".", nullptr, &out, &out, env);
    Poco::PipeInputStream in(out);
    // Read to the end before waiting, or a child facing a full pipe would never exit.
    Poco::StreamCopier::copyToString(in, output);
    return handle.wait();
}

} // namespace

bool inPrivatePidNamespace()
{
    const char* run = std::getenv(namespaceRunVariable);
    // Children of the second run inherit the variable, so the pid is checked as well.
    return run && std::string(run) == "1" && ::getpid() == 1;
}

// A test must ask inPrivatePidNamespace() first: this function does not, and would start yet
// another run from within the second.
void runInPrivatePidNamespace()
{
    std::string why;
    int code = -1;
    try
    {
        // A trial with a harmless command separates a machine that allows no namespace from a test
        // that fails in one.
        code = unshareRun({"/bin/true"}, true, why);
    }
    catch (const Poco::Exception& e)
    {
        why = e.displayText();
    }
    if (code != 0)
        GTEST_SKIP() << "no private pid namespace here (unshare --pid --fork --mount-proc exited " << code << ": "
                     << why << ")";
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    std::string ignored;
    // readlink adds no terminating zero, hence the explicit length.
    code = unshareRun({std::string(self, static_cast<std::size_t>(n)), filter}, false, ignored);
    EXPECT_EQ(0, code) << "the run in the private pid namespace failed; its output is above";
}

pid_t strangerWithPid(pid_t pid)
{
    // A process of the namespace (a thread of the host, a launch) may take
    // the pid between the write and the fork: a few tries.
    for (int attempt = 0; attempt < 50; ++attempt)
    {
        {
            std::ofstream last("/proc/sys/kernel/ns_last_pid");
            // The kernel tries the number after the last one: for pid 500, 499 is written.
            last << pid - 1;
            // Flushing brings a refused write to light here, before the fork.
            if (!last.flush())
                return 0;
        }
        const pid_t child = ::fork();
        if (child == 0)
        {
            ::setpgid(0, 0);
            // pause returns after a handled signal, hence the loop. The caller has to kill and
            // reap this child.
            for (;;)
                ::pause();
        }
        if (child < 0)
            return 0;
        // Also here, so the group exists once fork has returned.
        ::setpgid(child, child);
        if (child == pid)
            return child;
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
    }
    return 0;
}

} // namespace qrn::test
