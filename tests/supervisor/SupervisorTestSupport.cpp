/*
 * Gives the supervisor tests a temporary home folder, probe programs to put in it and a view of
 * the real process table, with one implementation for Windows and one over /proc. A probe writes
 * tab-separated lines to a record file beside itself; these are parsed into events, which the
 * tests poll for since the probes run on their own. The fixture builds home, current path and log
 * first and creates the supervisor on first use; tear-down runs the other way, supervisor before
 * stray processes, then log and folder. The served fixture adds one web server, shared by its
 * tests and stopped at the end of the process.
 */
#include "SupervisorTestSupport.h"

#include <quarn/Folders.h>
#include <quarn/ThreadPool.h>
#include <quarn/WebApiBasic.h>

#include <Poco/Exception.h>
#include <Poco/File.h>

#include <atomic>
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#include <tlhelp32.h>
#else
#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace qrn::test {

// A missing field gives an empty string rather than an exception, so a test comparing it fails
// with both values shown. An absent field and an empty one look the same.
std::string ProbeEvent::at(const std::string& key) const
{
    const auto it = fields.find(key);
    return it == fields.end() ? std::string() : it->second;
}

// Gives -1 for a missing or empty field, which no pid or argument count can equal. Text that is
// not a number gives 0.
long long ProbeEvent::number(const std::string& key) const
{
    const std::string v = at(key);
    return v.empty() ? -1 : std::atoll(v.c_str());
}

// A line "start", tab, "pid=12", tab, "argc=1" becomes an event named start with the fields pid
// and argc. The events keep the order of the file.
std::vector<ProbeEvent> readRecord(const std::string& programPath)
{
    std::vector<ProbeEvent> out;
    std::istringstream in(readFile(programPath + ".record"));
    std::string line;
    while (std::getline(in, line))
    {
        ProbeEvent e;
        std::istringstream parts(line);
        std::string part;
        std::getline(parts, e.event, '\t');
        while (std::getline(parts, part, '\t'))
        {
            // Split at the first '=', so a value may itself contain one. A part without '=' is
            // dropped, and a repeated key keeps its last value.
            const auto eq = part.find('=');
            if (eq != std::string::npos)
                e.fields[part.substr(0, eq)] = part.substr(eq + 1);
        }
        out.push_back(e);
    }
    return out;
}

// Reads the file anew on each call, which is what lets waitForStarts poll it.
std::vector<ProbeEvent> eventsOf(const std::string& programPath, const std::string& event)
{
    std::vector<ProbeEvent> out;
    for (auto& e : readRecord(programPath))
        if (e.event == event)
            out.push_back(e);
    return out;
}

#ifdef _WIN32
namespace {

struct HandleCloser
{
    void operator()(HANDLE h) const
    {
        // The two Windows calls used here fail differently: OpenProcess gives null,
        // CreateToolhelp32Snapshot gives INVALID_HANDLE_VALUE. unique_ptr passes over null by
        // itself but would hand the other to CloseHandle.
        if (h && h != INVALID_HANDLE_VALUE)
            ::CloseHandle(h);
    }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

// The process table from a toolhelp snapshot. There are no zombies on
// Windows: an ended process leaves the table (its handles keep only its exit
// code), so every entry runs and its state is 'R'.
std::vector<ProcInfo> snapshot()
{
    std::vector<ProcInfo> out;
    UniqueHandle snap(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (snap.get() == INVALID_HANDLE_VALUE)
        return out;
    PROCESSENTRY32W entry;
    // Must be set before the first call, which fails when the size is not filled in.
    entry.dwSize = sizeof entry;
    for (BOOL ok = ::Process32FirstW(snap.get(), &entry); ok; ok = ::Process32NextW(snap.get(), &entry))
    {
        // Pid 0 is the idle process, and in ProcInfo a pid of 0 means that nothing was found.
        if (entry.th32ProcessID == 0)
            continue;
        ProcInfo info;
        info.pid = static_cast<pid_t>(entry.th32ProcessID);
        info.ppid = static_cast<pid_t>(entry.th32ParentProcessID);
        info.state = 'R';
        out.push_back(info);
    }
    return out;
}

// Compares without regard to case and takes '/' for '\', as Windows paths to one file may differ
// in both.
bool sameFolderPrefix(const std::string& path, const std::string& prefix)
{
    if (path.size() < prefix.size())
        return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
    {
        char a = path[i] == '/' ? '\\' : path[i];
        char b = prefix[i] == '/' ? '\\' : prefix[i];
        // The casts are needed because tolower is undefined for negative values, which a plain
        // char above 127 may have.
        if (std::tolower(static_cast<unsigned char>(a)) != std::tolower(static_cast<unsigned char>(b)))
            return false;
    }
    return true;
}

} // namespace

// A process not found gives a default ProcInfo, which the tests recognise by its pid of 0.
ProcInfo procInfo(pid_t pid)
{
    for (const auto& info : snapshot())
        if (info.pid == pid)
            return info;
    return ProcInfo();
}

// When `pid` was created, in FILETIME units; 0 when it cannot be read.
static unsigned long long creationTime(pid_t pid)
{
    UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
    FILETIME created, exited, kernel, user;
    if (!process || !::GetProcessTimes(process.get(), &created, &exited, &kernel, &user))
        return 0;
    return (static_cast<unsigned long long>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

std::vector<ProcInfo> childrenOf(pid_t parent)
{
    // Windows never updates a process's parent pid: a process whose parent
    // ended before `parent` got that pid names `parent` too. Only one created
    // after `parent` can be its child.
    const unsigned long long parentCreated = creationTime(parent);
    std::vector<ProcInfo> out;
    // A child whose creation time cannot be read counts as created at 0 and is left out, unless
    // the parent's time could not be read either.
    for (const auto& info : snapshot())
        if (info.ppid == parent && isRunning(info.pid) && creationTime(info.pid) >= parentCreated)
            out.push_back(info);
    return out;
}

// Opening the process is not proof that it runs: while someone holds a handle, an ended process
// can still be opened. Its exit code decides.
bool isRunning(pid_t pid)
{
    UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
    if (!process)
        return false;
    DWORD code = 0;
    return ::GetExitCodeProcess(process.get(), &code) && code == STILL_ACTIVE;
}

std::vector<pid_t> processesUnder(const std::string& folder)
{
    // The closing separator keeps a folder ending in "1" from matching a neighbour ending in "10".
    const std::string prefix = noSlash(folder) + "\\";
    std::vector<pid_t> out;
    for (const auto& info : snapshot())
    {
        UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(info.pid)));
        if (!process)
            continue;
        DWORD code = 0;
        if (!::GetExitCodeProcess(process.get(), &code) || code != STILL_ACTIVE)
            continue;
        char buf[MAX_PATH * 4];
        // Holds the buffer's capacity on the way in and the length of the path on the way out.
        DWORD size = sizeof buf;
        if (::QueryFullProcessImageNameA(process.get(), 0, buf, &size) &&
            sameFolderPrefix(std::string(buf, size), prefix))
            out.push_back(info.pid);
    }
    return out;
}

std::size_t threadCount()
{
    std::size_t n = 0;
    UniqueHandle snap(::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
    if (snap.get() == INVALID_HANDLE_VALUE)
        return 0;
    // The thread snapshot covers the whole system whatever pid it is given, so the threads are
    // filtered by owner.
    const DWORD self = ::GetCurrentProcessId();
    THREADENTRY32 entry;
    entry.dwSize = sizeof entry;
    for (BOOL ok = ::Thread32First(snap.get(), &entry); ok; ok = ::Thread32Next(snap.get(), &entry))
        if (entry.th32OwnerProcessID == self)
            ++n;
    return n;
}

bool endProcess(pid_t pid)
{
    UniqueHandle process(::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
    if (!process || !::TerminateProcess(process.get(), killedExitCode))
        return false;
    // TerminateProcess only starts the ending; waiting up to ten seconds makes true mean that the
    // process is gone.
    return ::WaitForSingleObject(process.get(), 10000) == WAIT_OBJECT_0;
}
#else
ProcInfo procInfo(pid_t pid)
{
    ProcInfo info;
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    // The program name stands in brackets and may itself contain spaces or ')', so the fields are
    // counted from the last one. From "42 (a) b) S 7" the rest is "S 7": state S, parent 7.
    const auto close = stat.rfind(')');
    if (close == std::string::npos)
        return info;
    std::istringstream rest(stat.substr(close + 1));
    rest >> info.state >> info.ppid;
    std::string skip;
    // State and parent were fields 3 and 4; this skips the 17 fields 5 to 21, so that the next one
    // read is field 22, the start time.
    for (int field = 5; field < 22 && rest >> skip; ++field)
    {
    }
    rest >> info.startTime;
    // Set last, so that a process without a readable stat line keeps the pid of 0 that means not
    // found.
    info.pid = pid;
    return info;
}

namespace {

std::vector<pid_t> allPids()
{
    std::vector<pid_t> pids;
    DIR* proc = ::opendir("/proc");
    if (!proc)
        return pids;
    while (dirent* entry = ::readdir(proc))
    {
        char* end = nullptr;
        const long v = std::strtol(entry->d_name, &end, 10);
        // Takes names that are numbers throughout: "self" gives 0, and a name with anything after
        // its digits leaves end short of the terminator. A process may be gone before the list is
        // used; procInfo then finds nothing.
        if (v > 0 && *end == '\0')
            pids.push_back(static_cast<pid_t>(v));
    }
    ::closedir(proc);
    return pids;
}

bool startsWith(const std::string& s, const std::string& prefix)
{
    return s.compare(0, prefix.size(), prefix) == 0;
}

} // namespace

// Zombies are included, so an empty result means that the children were reaped as well as ended.
std::vector<ProcInfo> childrenOf(pid_t parent)
{
    std::vector<ProcInfo> out;
    for (pid_t pid : allPids())
    {
        const ProcInfo info = procInfo(pid);
        if (info.pid != 0 && info.ppid == parent)
            out.push_back(info);
    }
    return out;
}

// An ended process keeps its /proc entry until it is reaped, so the state has to be looked at too.
bool isRunning(pid_t pid)
{
    const ProcInfo info = procInfo(pid);
    return info.pid != 0 && info.state != 'Z' && info.state != 'X';
}

std::vector<pid_t> processesUnder(const std::string& folder)
{
    const std::string prefix = noSlash(folder) + "/";
    std::vector<pid_t> out;
    for (pid_t pid : allPids())
    {
        if (!isRunning(pid))
            continue;
        const std::string dir = "/proc/" + std::to_string(pid);
        char buf[4096];
        // readlink writes no terminator, so n is used as the length. When the link cannot be read
        // n is -1, and the command line decides.
        const ssize_t n = ::readlink((dir + "/exe").c_str(), buf, sizeof buf - 1);
        bool under = n > 0 && startsWith(std::string(buf, static_cast<std::size_t>(n)), prefix);
        if (!under)
        {
            // Scripts run as their interpreter, with the script on the
            // command line.
            std::string cmdline = readFile(dir + "/cmdline");
            for (auto& c : cmdline)
                if (c == '\0')
                    c = ' ';
            // Searched anywhere in the line because the interpreter comes first, as in "/bin/sh"
            // followed by the script's path.
            under = cmdline.find(prefix) != std::string::npos;
        }
        if (under)
            out.push_back(pid);
    }
    return out;
}

std::size_t threadCount()
{
    std::size_t n = 0;
    DIR* tasks = ::opendir("/proc/self/task");
    if (!tasks)
        return 0;
    while (dirent* entry = ::readdir(tasks))
        if (entry->d_name[0] != '.')
            ++n;
    ::closedir(tasks);
    return n;
}

bool endProcess(pid_t pid)
{
    // Returns once the signal is sent, without waiting for the end; TearDown polls for that
    // afterwards.
    return ::kill(pid, SIGKILL) == 0;
}
#endif

std::string describe(const std::vector<ProcInfo>& procs)
{
    std::string out;
    for (const auto& p : procs)
        out += std::to_string(p.pid) + ":" + p.state + " ";
    return out;
}

std::string noSlash(std::string path)
{
    // "/tmp/x//" becomes "/tmp/x", while a lone "/" is kept.
    while (path.size() > 1 && (path.back() == '/' || path.back() == pathSeparator))
        path.pop_back();
    return path;
}

// Windows refuses to remove the file of a running program, so the removal is retried until it
// succeeds or eventually gives up. Linux allows it while the program runs. A file that does not
// exist throws as well and ends in false.
bool removeOnceEnded(const std::string& path)
{
    return eventually([&] {
        try
        {
            Poco::File(path).remove();
            return true;
        }
        catch (const Poco::Exception&)
        {
            return false;
        }
    });
}

std::string fileName(const std::string& path)
{
    const auto slash = path.find_last_of(std::string("/") + pathSeparator);
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string uniqueToken()
{
    static std::atomic<int> counter{0};
    // The pid keeps test processes running side by side apart, the counter the calls within one:
    // the second call in process 1234 gives "1234x2".
    return std::to_string(::getpid()) + "x" + std::to_string(++counter);
}

void SupervisorTest::SetUp()
{
    freshHome();
}

// SetUp calls this with no home yet; a test calling it again for its next row first gets a full
// tear-down. The current path is set before a supervisor exists, because that is where it looks
// for the microservices folder.
void SupervisorTest::freshHome(Poco::Message::Priority level)
{
    if (home)
        TearDown();
    home = std::make_unique<TempFolder>();
    homePath = noSlash(home->path());
    msFolder = home->mkdir("microservices");
    token = uniqueToken();
    qrn::setCurrentPath(homePath);
    log = std::make_unique<LogCapture>(level);
}

void SupervisorTest::TearDown()
{
    // The supervisor goes first: its watch would relaunch the programs ended below, and what its
    // destructor logs still needs the log.
    mgr.reset();
    // Whatever a failed test left behind: end it, and reap what is ours.
    for (pid_t pid : processesUnder(homePath))
        endProcess(pid);
    // Repeats until no process of this home is left, for at most ten seconds, so that the folder
    // is not removed from under one. Reaping uses WNOHANG and so never blocks.
    eventually(
        [this] {
#ifndef _WIN32
            // (No zombies on Windows: an ended process leaves the table.)
            for (const auto& child : childrenOf(::getpid()))
                if (child.state == 'Z')
                    ::waitpid(child.pid, nullptr, WNOHANG);
#endif
            return processesUnder(homePath).empty();
        },
        std::chrono::seconds(10));
    log.reset();
    home.reset();
}

// Each probe is a copy of its own, so it has its own path and thus its own record. The behaviour
// file beside it tells it what to do, such as "exit 5", and must be there before the program is
// launched.
std::string SupervisorTest::addProbe(const std::string& name, const std::string& behaviour)
{
    const std::string path = home->copy(QUARN_MS_PROBE, "microservices/" + name);
    home->write("microservices/" + name + ".behaviour", behaviour + "\n");
    return path;
}

// Writes the content unchanged and marks the file executable; a "#!" line is up to the caller.
std::string SupervisorTest::addScript(const std::string& name, const std::string& content)
{
    return home->write("microservices/" + name, content, true);
}

// Created on first use, so a test can prepare the folder beforehand. After mgr.reset() the next
// call makes a new supervisor, which can be started again.
MSManager& SupervisorTest::manager()
{
    if (!mgr)
        mgr = std::make_unique<MSManager>();
    return *mgr;
}

// Waits for at least n starts, since a relaunched program adds more. Tests that need an exact
// number check it separately.
bool SupervisorTest::waitForStarts(const std::string& programPath, std::size_t n,
                                   std::chrono::milliseconds deadline) const
{
    return eventually([&] { return eventsOf(programPath, "start").size() >= n; }, deadline);
}

namespace {

bool processServerStarted = false;

// A global environment is torn down after the last test, which suits a server that several tests
// share. The server is stopped before the thread pool.
class ProcessServerEnd : public ::testing::Environment
{
public:
    void TearDown() override
    {
        if (!processServerStarted)
            return;
        WebApiBasic::instance()->stop();
        ThreadPool::defaultPool().stop();
    }
};

::testing::Environment* const processServerEnd = ::testing::AddGlobalTestEnvironment(new ProcessServerEnd);

} // namespace

void ServedSupervisorTest::SetUp()
{
    SupervisorTest::SetUp();
    // Runs for the first served test only; later ones reuse the port. Port 0 lets the system pick
    // a free one, which is then read back. The flag is set after start returns, so a start that
    // throws leaves nothing marked for stopping.
    static const unsigned short serverPort = [] {
        auto api = WebApiBasic::instance();
        api->start("127.0.0.1", 0);
        processServerStarted = true;
        return api->port();
    }();
    port = serverPort;
}

void ServedSupervisorTest::TearDown()
{
    // The server outlives the test, so the handler for this path is taken away before the base
    // class destroys the supervisor and the log.
    WebApiBasic::instance()->apiRegist("/index/api/all/report", nullptr);
    SupervisorTest::TearDown();
}

} // namespace qrn::test
