// Linux: find the stale copies of programs under /proc.
#include "base/StaleCopyPass.h"

#include "base/EnvScript.h"
#include "base/ProcScan.h"

#include <Poco/Exception.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qrn::stalecopy {

const char* const folderSeparators = "/";
// /proc that cannot be listed is a host that cannot work; it is thrown.
const bool unreadableTableAnswersEachName = false;

namespace {

using procscan::baseName;
using procscan::envScriptScan;
using procscan::forEachProcessOf;
using procscan::readFile;
using procscan::splitNul;
using procscan::startedThroughEnv;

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

// A file as the system knows it: two paths name the same file when both
// agree, whatever links lead there.
struct FileId
{
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator<(const FileId& o) const { return std::tie(dev, ino) < std::tie(o.dev, o.ino); }
    bool operator==(const FileId& o) const { return dev == o.dev && ino == o.ino; }
};

// Follows links, so that "/proc/PID/exe" gives the file a process runs,
// also once that file has been deleted (the process keeps it open).
std::optional<FileId> fileIdOf(const std::string& path)
{
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        return std::nullopt;
    return FileId{st.st_dev, st.st_ino};
}

// What the scan knows of one target.
struct Program
{
    std::string name; // its file name
    /// Its file, and its canonical path: the path an executable deleted
    /// since (replaced by a newer build, say) still shows. Read only for
    /// StaleCopyRule::SameFile.
    std::optional<FileId> file;
    std::string realPath;
};

// How a process runs under a name: argument `arg` is the path it runs the
// name by; 0 also stands for its executable.
struct NameHit
{
    std::string name;
    std::size_t arg;
};

// What the scan reads of one process, once for all the programs.
struct ProcessView
{
    std::string exe; // the executable's path, without " (deleted)"
    bool exeDeleted = false;
    std::vector<std::string> argv;
    std::vector<NameHit> hits; // the names among those looked for
};

// The names among `names` that the process `pid` runs under, reading its
// files once for all of them. A script runs as its interpreter, so its
// executable is the interpreter; the kernel names the process after the
// script, though, and passes the script's path as one of the first
// arguments ("interp [arg] script"). A program started through a symbolic
// link is named after the link as well, and has the link's path as its first
// argument, while its executable is the file the link points to. Through
// env, the interpreter is exec'd afresh and named after itself.
ProcessView viewOf(pid_t pid, const std::set<std::string>& names)
{
    ProcessView view;
    const auto add = [&](const std::string& name, std::size_t arg) {
        if (names.count(name))
            view.hits.push_back(NameHit{name, arg});
    };
    const std::string dir = "/proc/" + std::to_string(pid);
    char buf[PATH_MAX];
    const ssize_t n = ::readlink((dir + "/exe").c_str(), buf, sizeof buf - 1);
    if (n > 0)
    {
        view.exe.assign(buf, static_cast<std::size_t>(n));
        const std::string deleted = " (deleted)";
        if (view.exe.size() > deleted.size() &&
            view.exe.compare(view.exe.size() - deleted.size(), deleted.size(), deleted) == 0)
        {
            view.exe.erase(view.exe.size() - deleted.size());
            view.exeDeleted = true;
        }
        add(baseName(view.exe), 0);
    }
    view.argv = splitNul(readFile(dir + "/cmdline"));
    std::string comm = readFile(dir + "/comm");
    if (!comm.empty() && comm.back() == '\n')
        comm.pop_back();
    for (std::size_t arg = 0; arg < 3 && arg < view.argv.size(); ++arg)
    {
        const std::string name = baseName(view.argv[arg]);
        if (comm == name.substr(0, commLength))
            add(name, arg);
    }
    for (std::size_t i = 1; i < view.argv.size() && i < envScriptScan; ++i)
    {
        const std::string name = baseName(view.argv[i]);
        if (names.count(name) && startedThroughEnv(pid, view.argv, i))
            add(name, i);
    }
    return view;
}

// The file a path on the command line of `pid` names, as the process sees
// it: from its root when absolute, from its working folder when relative.
std::optional<FileId> argumentFile(pid_t pid, const std::string& arg)
{
    if (arg.empty())
        return std::nullopt;
    const std::string dir = "/proc/" + std::to_string(pid);
    return fileIdOf((arg[0] == '/' ? dir + "/root" : dir + "/cwd/") + arg);
}

// The caller's own: one of its processes, or one that carries its mark.
bool isOwn(pid_t pid, const std::set<pid_t>& own, const std::vector<std::string>& ownMark)
{
    if (own.count(pid))
        return true;
    if (ownMark.empty())
        return false;
    std::size_t carried = 0;
    for (const std::string& entry : splitNul(readFile("/proc/" + std::to_string(pid) + "/environ")))
        if (std::find(ownMark.begin(), ownMark.end(), entry) != ownMark.end())
            ++carried;
    return carried >= ownMark.size();
}

// Every process of the user, but the host and its parent, that is not a
// zombie, with `test` asked about each.
template <typename Test>
void scanProcesses(Test test)
{
    // Another user's process is never a stale copy, whatever it runs; the
    // user is the host's effective one.
    const bool listed = forEachProcessOf(::geteuid(), {::getpid(), ::getppid()}, [&](pid_t pid, const std::string&) {
        char state = 0;
        unsigned long long startTime = 0;
        if (!readStat(pid, state, startTime) || state == 'Z' || state == 'X')
            return;
        test(Candidate{pid, startTime});
    });
    if (!listed)
        throw Poco::SystemException("cannot list /proc");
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

// The programs of `programs` that the process runs, by `rule`, in the order
// of `programs`; and in `sharing` those whose name it merely runs under.
std::set<std::size_t> copiesOf(const Candidate& c, const ProcessView& view, const std::vector<Program>& programs,
                               StaleCopyRule rule, const std::map<FileId, std::vector<std::size_t>>& byFile,
                               std::set<std::size_t>& sharing)
{
    for (const NameHit& hit : view.hits)
        for (std::size_t i = 0; i < programs.size(); ++i)
            if (programs[i].name == hit.name)
                sharing.insert(i);
    if (rule == StaleCopyRule::FileName)
        return sharing;
    std::set<std::size_t> copies;
    // Its executable is the program's file, under whatever name it runs.
    if (const auto exe = fileIdOf("/proc/" + std::to_string(c.pid) + "/exe"))
    {
        const auto it = byFile.find(*exe);
        if (it != byFile.end())
            copies.insert(it->second.begin(), it->second.end());
    }
    // It still runs a program's file that has been replaced since.
    if (view.exeDeleted)
        for (std::size_t i = 0; i < programs.size(); ++i)
            if (programs[i].file && programs[i].realPath == view.exe)
                copies.insert(i);
    // An interpreter that runs the program's script.
    for (const NameHit& hit : view.hits)
    {
        if (hit.arg == 0)
            continue;
        const auto script = argumentFile(c.pid, view.argv[hit.arg]);
        for (std::size_t i = 0; script && i < programs.size(); ++i)
            if (programs[i].name == hit.name && programs[i].file && *programs[i].file == *script)
                copies.insert(i);
    }
    return copies;
}

std::set<pid_t> pidsOf(const std::vector<long>& pids)
{
    std::set<pid_t> out;
    for (long pid : pids)
        out.insert(static_cast<pid_t>(pid));
    return out;
}

} // namespace

void endCopies(std::vector<Target>& targets, StaleCopyRule rule, const std::vector<long>& ownPids,
               const std::vector<std::string>& ownMark)
{
    std::vector<Program> programs;
    for (const Target& t : targets)
    {
        Program p{t.name, std::nullopt, t.path};
        if (rule == StaleCopyRule::SameFile)
        {
            // A program that cannot be looked at has no copy to find; its
            // launch says why it cannot be started.
            p.file = fileIdOf(t.path);
            if (char* real = ::realpath(t.path.c_str(), nullptr))
            {
                p.realPath = real;
                std::free(real);
            }
        }
        programs.push_back(std::move(p));
    }
    const std::set<pid_t> own = pidsOf(ownPids);
    std::set<std::string> names;
    std::map<FileId, std::vector<std::size_t>> byFile;
    for (std::size_t i = 0; i < programs.size(); ++i)
    {
        names.insert(programs[i].name);
        if (programs[i].file)
            byFile[*programs[i].file].push_back(i);
    }
    if (names.empty())
        return;
    std::vector<Candidate> procs;
    std::map<pid_t, std::set<std::size_t>> copies;
    scanProcesses([&](const Candidate& c) {
        const ProcessView view = viewOf(c.pid, names);
        std::set<std::size_t> sharing;
        std::set<std::size_t> of = copiesOf(c, view, programs, rule, byFile, sharing);
        if ((of.empty() && sharing.empty()) || isOwn(c.pid, own, ownMark))
            return;
        if (of.empty())
        {
            for (std::size_t i : sharing)
                ++targets[i].result.leftAlone;
            return;
        }
        procs.push_back(c);
        copies[c.pid] = std::move(of);
    });
    if (procs.empty())
        return;
    signalAll(procs, SIGTERM);
    std::vector<Candidate> left = waitGone(procs, termGrace);
    if (!left.empty())
    {
        signalAll(left, SIGKILL);
        left = waitGone(std::move(left), killGrace);
    }
    std::set<pid_t> stuck;
    for (const auto& c : left)
        stuck.insert(c.pid);
    for (const auto& c : procs)
    {
        const std::set<std::size_t>& of = copies[c.pid];
        if (!stuck.count(c.pid))
        {
            targets[*of.begin()].result.ended.push_back(static_cast<long>(c.pid));
            continue;
        }
        for (std::size_t i : of)
            fileStuck(targets[i], static_cast<long>(c.pid));
    }
}

} // namespace qrn::stalecopy
