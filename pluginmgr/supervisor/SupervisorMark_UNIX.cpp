// Linux: the marked processes are found in /proc, each through a pidfd
// opened before its environment is read. A signal then goes through that
// pidfd: if the process ended and its pid went to another process between
// the look and the signal, the pidfd still names the ended one and the
// signal reaches nobody.
#include "supervisor/SupervisorMark.h"

#include "base/ProcScan.h"

#include <quarn/Folders.h>
#include "base/SharedLogger.h"

#include <Poco/Logger.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include <climits>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace qrn {

namespace {

constexpr char hostPidName[] = "QUARN_SUPERVISOR=";
constexpr char hostStartName[] = "QUARN_SUPERVISOR_START=";
constexpr char homeName[] = "QUARN_SUPERVISOR_HOME=";
constexpr char launchName[] = "QUARN_SUPERVISOR_LAUNCH=";

// What a process left by a dead host gets to end by itself before it is
// killed: the same as a stale copy of a program.
constexpr auto termGrace = std::chrono::milliseconds(1500);
constexpr auto pollPeriod = std::chrono::milliseconds(10);
// An environment is read up to this; the mark of a launched program comes
// last in it, after the host's own variables.
constexpr std::size_t environmentBound = 1024 * 1024;

template <std::size_t N>
bool startsWith(const char* entry, std::size_t length, const char (&name)[N])
{
    return length >= N - 1 && std::memcmp(entry, name, N - 1) == 0;
}

// Field 22 of /proc/PID/stat, counted after the command name, which may
// hold spaces and parentheses; 0 when the process is not there.
unsigned long long startTimeOf(long pid)
{
    std::ifstream in("/proc/" + (pid == 0 ? std::string("self") : std::to_string(pid)) + "/stat");
    std::string stat;
    std::getline(in, stat);
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 > stat.size())
        return 0;
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    for (int i = 3; i < 22 && rest >> field; ++i)
    {
    }
    unsigned long long start = 0;
    rest >> start;
    return start;
}

unsigned long long ownStartTime()
{
    static const unsigned long long start = startTimeOf(0);
    return start;
}

// The home as the mark gives it: the folder's real path, without a trailing
// slash, so that hosts given one home in different spellings agree.
std::string canonicalHome(const std::string& home)
{
    char resolved[PATH_MAX];
    std::string out = ::realpath(home.c_str(), resolved) ? std::string(resolved) : home;
    while (out.size() > 1 && out.back() == '/')
        out.pop_back();
    return out;
}

struct Mark
{
    long hostPid = 0;
    unsigned long long hostStart = 0;
    std::string home;
    unsigned long long launch = 0;
    bool hasHome = false;
};

// A process found with a mark, and the pidfd it was found through (-1 on a
// kernel without pidfds).
struct Marked
{
    long pid = 0;
    int pidfd = -1;
    Mark mark;
};

struct PidFd
{
    int fd = -1;
    explicit PidFd(long pid)
    {
#if defined(SYS_pidfd_open)
        fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
#else
        (void)pid;
#endif
    }
    ~PidFd()
    {
        if (fd >= 0)
            ::close(fd);
    }
    PidFd(const PidFd&) = delete;
    PidFd& operator=(const PidFd&) = delete;
};

bool sendSignal(const Marked& process, int sig)
{
#if defined(SYS_pidfd_send_signal)
    if (process.pidfd >= 0)
        return ::syscall(SYS_pidfd_send_signal, process.pidfd, sig, nullptr, 0) == 0;
#endif
    return ::kill(static_cast<pid_t>(process.pid), sig) == 0;
}

bool parseMark(const std::string& environment, Mark& mark)
{
    bool found = false;
    for (std::size_t at = 0; at < environment.size();)
    {
        std::size_t next = environment.find('\0', at);
        if (next == std::string::npos)
            next = environment.size();
        const char* entry = environment.data() + at;
        const std::size_t length = next - at;
        // A value that is no number reads as 0, which names no host.
        if (startsWith(entry, length, hostPidName))
        {
            mark.hostPid = std::strtol(entry + sizeof hostPidName - 1, nullptr, 10);
            found = true;
        }
        else if (startsWith(entry, length, hostStartName))
            mark.hostStart = std::strtoull(entry + sizeof hostStartName - 1, nullptr, 10);
        else if (startsWith(entry, length, homeName))
        {
            mark.home.assign(entry + sizeof homeName - 1, length - (sizeof homeName - 1));
            mark.hasHome = true;
        }
        else if (startsWith(entry, length, launchName))
            mark.launch = std::strtoull(entry + sizeof launchName - 1, nullptr, 10);
        at = next + 1;
    }
    return found;
}

// Calls `take` for every process of this user but this one that carries a
// mark; `take` returns whether it keeps the process (its pidfd then stays
// open for it, in `kept`).
template <typename Take>
void scanMarked(Take take, std::vector<std::unique_ptr<PidFd>>& kept)
{
    std::string environment;
    // The processes of the host's real user.
    procscan::forEachProcessOf(::getuid(), {::getpid()}, [&](pid_t pid, const std::string& base) {
        // First the pidfd, then the environment: what is read is then that
        // of the process the pidfd names, or of one that came after it (and
        // the pidfd's signal then reaches nobody).
        auto pidfd = std::make_unique<PidFd>(pid);
        const int fd = ::open((base + "/environ").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return;
        environment.clear();
        char buffer[4096];
        for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0 && environment.size() < environmentBound;)
            environment.append(buffer, static_cast<std::size_t>(n));
        ::close(fd);
        Marked marked;
        marked.pid = pid;
        marked.pidfd = pidfd->fd;
        if (parseMark(environment, marked.mark) && take(marked))
            kept.push_back(std::move(pidfd));
    });
}

// What the process runs, for a line: its executable, or its command name.
std::string whatRuns(long pid)
{
    const std::string base = "/proc/" + std::to_string(pid);
    char path[PATH_MAX];
    const ssize_t n = ::readlink((base + "/exe").c_str(), path, sizeof path - 1);
    if (n > 0)
        return std::string(path, static_cast<std::size_t>(n));
    std::ifstream in(base + "/comm");
    std::string comm;
    std::getline(in, comm);
    return comm.empty() ? std::string("?") : comm;
}

bool hostRuns(const Mark& mark)
{
    if (mark.hostPid <= 0)
        return false;
    if (mark.hostPid == static_cast<long>(::getpid()))
        return mark.hostStart == ownStartTime();
    const unsigned long long start = startTimeOf(mark.hostPid);
    return start != 0 && start == mark.hostStart;
}

bool gone(const Marked& process)
{
    if (process.pidfd >= 0)
    {
        pollfd p{process.pidfd, POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;
    }
    return ::kill(static_cast<pid_t>(process.pid), 0) != 0;
}

} // namespace

std::vector<std::string> supervisorMark(unsigned long long launch)
{
    return {hostPidName + std::to_string(::getpid()), hostStartName + std::to_string(ownStartTime()),
            homeName + canonicalHome(getCurrentPath()), launchName + std::to_string(launch)};
}

bool isMarkVariable(const char* entry)
{
    const std::size_t length = std::strlen(entry);
    return startsWith(entry, length, hostPidName) || startsWith(entry, length, hostStartName) ||
           startsWith(entry, length, homeName) || startsWith(entry, length, launchName);
}

std::size_t endLeftByDeadHosts(const std::string& home)
{
    const std::string ours = canonicalHome(home);
    std::vector<Marked> left;
    std::vector<std::unique_ptr<PidFd>> pidfds;
    scanMarked(
        [&](const Marked& process) {
            if (!process.mark.hasHome || process.mark.home != ours || hostRuns(process.mark))
                return false;
            // Read before the signal: a process that has ended shows no
            // executable any more.
            const std::string runs = whatRuns(process.pid);
            if (!sendSignal(process, SIGTERM))
                return false; // gone meanwhile
            poco_information_f3(logger(),
                                "process %s (%s) left by an earlier host of this home (pid %s, no longer running) "
                                "is ended",
                                std::to_string(process.pid), runs, std::to_string(process.mark.hostPid));
            left.push_back(process);
            return true;
        },
        pidfds);
    const auto until = std::chrono::steady_clock::now() + termGrace;
    for (bool waiting = !left.empty(); waiting && std::chrono::steady_clock::now() < until;)
    {
        waiting = false;
        for (const Marked& process : left)
            waiting = waiting || !gone(process);
        if (waiting)
            std::this_thread::sleep_for(pollPeriod);
    }
    for (const Marked& process : left)
        if (!gone(process))
            sendSignal(process, SIGKILL);
    return left.size();
}

std::vector<long> endLaunches(const std::set<unsigned long long>& launches)
{
    std::vector<long> ended;
    if (launches.empty())
        return ended;
    std::vector<std::unique_ptr<PidFd>> pidfds;
    scanMarked(
        [&](const Marked& process) {
            if (!launches.count(process.mark.launch) || !hostRuns(process.mark) ||
                process.mark.hostPid != static_cast<long>(::getpid()))
                return false;
            if (sendSignal(process, SIGKILL))
                ended.push_back(process.pid);
            return false;
        },
        pidfds);
    return ended;
}

std::size_t endStrays()
{
    std::size_t ended = 0;
    std::vector<std::unique_ptr<PidFd>> pidfds;
    scanMarked(
        [&](const Marked& process) {
            if (process.mark.hostPid == static_cast<long>(::getpid()) && hostRuns(process.mark) &&
                sendSignal(process, SIGKILL))
                ++ended;
            return false;
        },
        pidfds);
    return ended;
}

} // namespace qrn
