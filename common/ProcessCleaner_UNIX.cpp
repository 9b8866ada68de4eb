// Linux: find the processes by name under /proc.
#include "ProcessCleaner.h"

#include <Poco/Exception.h>
#include <Poco/Path.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qrn {

namespace {

// A stale copy is asked to end with SIGTERM and given this long to do so
// before it is killed; long enough for a service to flush, short enough not
// to hold up the start-up of the host.
constexpr auto termGrace = std::chrono::milliseconds(1500);
// After SIGKILL the kernel needs only a moment; waiting longer means the
// process is stuck in the kernel (uninterruptible sleep).
constexpr auto killGrace = std::chrono::milliseconds(1500);
constexpr auto pollPeriod = std::chrono::milliseconds(10);

// The kernel keeps a process's name (comm) to 15 bytes.
constexpr std::size_t commLength = 15;

struct Candidate
{
    pid_t pid;
    unsigned long long startTime; // guards against the pid being reused
};

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string baseName(const std::string& path)
{
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Field 22 of /proc/<pid>/stat (start time since boot) and field 3 (state);
// the command name in field 2 may hold spaces and parentheses, so fields are
// counted from the last ')'.
bool readStat(pid_t pid, char& state, unsigned long long& startTime)
{
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos)
        return false;
    std::istringstream rest(stat.substr(close + 1));
    rest >> state;
    std::string field;
    for (int i = 4; i < 22 && rest >> field; ++i)
    {
    }
    return static_cast<bool>(rest >> startTime);
}

bool matches(pid_t pid, const std::string& imageName)
{
    const std::string dir = "/proc/" + std::to_string(pid);
    char buf[4096];
    const ssize_t n = ::readlink((dir + "/exe").c_str(), buf, sizeof buf - 1);
    if (n > 0)
    {
        std::string exe(buf, static_cast<std::size_t>(n));
        const std::string deleted = " (deleted)";
        if (exe.size() > deleted.size() && exe.compare(exe.size() - deleted.size(), deleted.size(), deleted) == 0)
            exe.erase(exe.size() - deleted.size());
        if (baseName(exe) == imageName)
            return true;
    }
    // A script runs as its interpreter, so its executable is the interpreter.
    // The kernel names the process after the script, though, and passes the
    // script's path as one of the first arguments ("interp [arg] script").
    // A program started through a symbolic link is named after the link as
    // well, and has the link's path as its first argument, while its
    // executable is the file the link points to.
    std::string comm = readFile(dir + "/comm");
    if (!comm.empty() && comm.back() == '\n')
        comm.pop_back();
    if (comm != imageName.substr(0, commLength))
        return false;
    const std::string cmdline = readFile(dir + "/cmdline");
    std::size_t pos = 0;
    for (int arg = 0; arg < 3 && pos < cmdline.size(); ++arg)
    {
        const auto end = cmdline.find('\0', pos);
        const std::string a = cmdline.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        if (baseName(a) == imageName)
            return true;
        if (end == std::string::npos)
            break;
        pos = end + 1;
    }
    return false;
}

std::vector<Candidate> findProcesses(const std::string& imageName)
{
    std::vector<Candidate> found;
    const pid_t self = ::getpid();
    const pid_t parent = ::getppid();
    const uid_t user = ::geteuid();
    DIR* proc = ::opendir("/proc");
    if (!proc)
        throw Poco::SystemException("cannot list /proc");
    while (dirent* entry = ::readdir(proc))
    {
        char* end = nullptr;
        const long value = std::strtol(entry->d_name, &end, 10);
        if (value <= 0 || *end != '\0')
            continue;
        const pid_t pid = static_cast<pid_t>(value);
        if (pid == self || pid == parent)
            continue;
        struct stat st;
        if (::stat(("/proc/" + std::string(entry->d_name)).c_str(), &st) != 0 || st.st_uid != user)
            continue;
        char state = 0;
        unsigned long long startTime = 0;
        if (!readStat(pid, state, startTime) || state == 'Z' || state == 'X')
            continue;
        if (matches(pid, imageName))
            found.push_back({pid, startTime});
    }
    ::closedir(proc);
    return found;
}

bool stillThere(const Candidate& c)
{
    char state = 0;
    unsigned long long startTime = 0;
    if (!readStat(c.pid, state, startTime))
        return false;
    // A zombie has ended; only its parent can remove it.
    return startTime == c.startTime && state != 'Z' && state != 'X';
}

void signalAll(const std::vector<Candidate>& procs, int sig)
{
    for (const auto& c : procs)
        if (stillThere(c))
            ::kill(c.pid, sig);
}

std::vector<Candidate> waitGone(std::vector<Candidate> procs, std::chrono::milliseconds grace)
{
    const auto deadline = std::chrono::steady_clock::now() + grace;
    for (;;)
    {
        std::vector<Candidate> left;
        for (const auto& c : procs)
            if (stillThere(c))
                left.push_back(c);
        if (left.empty() || std::chrono::steady_clock::now() >= deadline)
            return left;
        procs.swap(left);
        std::this_thread::sleep_for(pollPeriod);
    }
}

} // namespace

void cleanProcessByName(const std::string& imageName)
{
    if (imageName.empty() || imageName.find('/') != std::string::npos)
        throw Poco::InvalidArgumentException("not a program file name", imageName);

    std::vector<Candidate> procs = findProcesses(imageName);
    if (procs.empty())
        return;
    signalAll(procs, SIGTERM);
    procs = waitGone(std::move(procs), termGrace);
    if (procs.empty())
        return;
    signalAll(procs, SIGKILL);
    procs = waitGone(std::move(procs), killGrace);
    if (procs.empty())
        return;

    std::string pids;
    for (const auto& c : procs)
        pids += (pids.empty() ? "" : ", ") + std::to_string(c.pid);
    throw Poco::SystemException("cannot end running copies of " + imageName + ", pids: " + pids);
}

} // namespace qrn
