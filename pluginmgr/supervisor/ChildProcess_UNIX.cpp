// Linux: programs are started with posix_spawn rather than
// Poco::Process::launch. POCO's child falls back to /bin/sh when the exec
// fails with ENOEXEC (so a file that is no program has its lines run as shell
// commands), passes on the signal mask that POCO's own initialisers block
// SIGPIPE in, reports an exec failure only as an exit code 72, and closes
// every descriptor up to the limit one by one. posix_spawn reports the exec's
// error to the caller, runs no shell, resets the mask and dispositions, and
// closes the descriptors with one close_range.
#include "supervisor/ChildProcess.h"

#include "supervisor/SupervisorMark.h"
#include "base/SignalName.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Path.h>
#include <Poco/Process_UNIX.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace qrn {

namespace {

// ProcessHandle's constructor from an implementation is protected; this is
// the one place that turns a pid of our own spawning into a handle, on which
// POCO's wait, tryWait and kill then work as on one it launched itself.
class SpawnedProcess : public Poco::ProcessHandle
{
public:
    explicit SpawnedProcess(pid_t pid) : Poco::ProcessHandle(new Poco::ProcessHandleImpl(pid)) {}
};

// Owns the spawn attributes and file actions for the length of one launch.
struct SpawnSetup
{
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;

    SpawnSetup()
    {
        posix_spawnattr_init(&attr);
        posix_spawn_file_actions_init(&actions);
    }
    ~SpawnSetup()
    {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

[[noreturn]] void throwSpawnError(int error, const std::string& path)
{
    switch (error)
    {
    case ENOEXEC:
        throw Poco::FileException("cannot launch program: not a program the system can execute", path);
    case ENOENT:
        // The file itself was there a moment ago: what is missing is the
        // interpreter or dynamic loader it names.
        throw Poco::FileNotFoundException("cannot launch program: its interpreter or dynamic loader is missing", path);
    case EACCES:
    case EPERM:
        throw Poco::FileAccessDeniedException("cannot launch program: " + std::string(std::strerror(error)), path);
    default:
        throw Poco::SystemException("cannot launch program: " + std::string(std::strerror(error)), path);
    }
}

} // namespace

Poco::ProcessHandle launchProgram(const std::string& path, const std::string& folder, std::shared_ptr<void>*, int out,
                                  int err, unsigned long long launch)
{
    checkLaunchable(path);
    // The child changes into `folder` before it execs: a relative path must
    // still name the file that was checked.
    const std::string program = Poco::Path(path).makeAbsolute().toString();
    // Otherwise the child's failed chdir would read as a missing program.
    struct stat st;
    if (!folder.empty() && (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)))
        throw Poco::FileNotFoundException("cannot launch program: working folder " + folder + " not found", path);

    SpawnSetup setup;
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    // sigfillset leaves out glibc's own two signals below SIGRTMIN, and its
    // spawn then sets them to SIG_IGN in the child, which the exec keeps.
    // sigaddset refuses them too, so their bits are set directly.
    constexpr int bitsPerWord = 8 * sizeof(all.__val[0]);
    for (int sig = __SIGRTMIN; sig < SIGRTMIN; ++sig)
        all.__val[(sig - 1) / bitsPerWord] |= 1UL << ((sig - 1) % bitsPerWord);
    posix_spawnattr_setsigmask(&setup.attr, &none);
    posix_spawnattr_setsigdefault(&setup.attr, &all);
    // A group of its own: what the program starts can be ended with it, and
    // a terminal's Ctrl-C reaches the host alone, which then stops in order.
    posix_spawnattr_setpgroup(&setup.attr, 0);
    posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    if (!folder.empty())
        posix_spawn_file_actions_addchdir_np(&setup.actions, folder.c_str());
    // The dup2s come first: the close of everything above the standard
    // streams then takes the captured pipes' own descriptors with it.
    if (out >= 0)
        posix_spawn_file_actions_adddup2(&setup.actions, out, STDOUT_FILENO);
    if (err >= 0)
        posix_spawn_file_actions_adddup2(&setup.actions, err, STDERR_FILENO);
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);

    char* const argv[] = {const_cast<char*>(program.c_str()), nullptr};
    pid_t pid = 0;
    // The host's environment, and the mark by which what the program starts
    // is found again at stop, also after it has left the program's group
    // and been handed to init.
    const std::vector<std::string> mark = supervisorMark(launch);
    std::vector<char*> env;
    for (char** e = environ; *e; ++e)
        if (!isMarkVariable(*e))
            env.push_back(*e);
    for (const std::string& variable : mark)
        env.push_back(const_cast<char*>(variable.c_str()));
    env.push_back(nullptr);
    const int error = ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv, env.data());
    if (error != 0)
        throwSpawnError(error, path);
    return SpawnedProcess(pid);
}

void checkLaunchable(const std::string& path)
{
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        throw Poco::FileNotFoundException("cannot launch program: " + std::string(std::strerror(errno)), path);
    if (!S_ISREG(st.st_mode))
        throw Poco::FileException("cannot launch program: not a regular file", path);
    if (::access(path.c_str(), X_OK) != 0 || (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0)
        throw Poco::FileAccessDeniedException("cannot launch program: not executable", path);

    // A script names its interpreter on its first line; a missing one fails
    // only after the fork, like a missing program.
    std::ifstream in(path, std::ios::binary);
    std::string first;
    std::getline(in, first);
    if (first.size() < 2 || first.compare(0, 2, "#!") != 0)
        return;
    std::size_t begin = first.find_first_not_of(" \t", 2);
    if (begin == std::string::npos)
        throw Poco::FileException("cannot launch program: empty interpreter line", path);
    const std::size_t end = first.find_first_of(" \t\r", begin);
    const std::string interpreter = first.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    // The same test as for the program: a folder passes access(X_OK), but
    // cannot be executed.
    struct stat ist;
    if (::stat(interpreter.c_str(), &ist) != 0 || !S_ISREG(ist.st_mode) || ::access(interpreter.c_str(), X_OK) != 0 ||
        (ist.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0)
        throw Poco::FileNotFoundException("cannot launch program: interpreter " + interpreter + " not usable", path);
}

namespace {

// Waits for the record's process, which has exited or been killed, and
// keeps its code. From here on its pid, and the group it led, may be handed
// to any process: nothing signals them again.
void reap(ChildProcess& record)
{
    const pid_t pid = static_cast<pid_t>(record.handle.id());
    int status = 0;
    pid_t got;
    do
        got = ::waitpid(pid, &status, 0);
    while (got < 0 && errno == EINTR);
    record.reaped = true;
    if (got != pid)
        throw Poco::SystemException("cannot wait for process", std::to_string(pid));
    if (record.exitCode == -1)
        record.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 256 + WTERMSIG(status);
}

} // namespace

int exitCodeOf(ChildProcess& record)
{
    if (record.exitCode != -1)
        return record.exitCode;
    const pid_t pid = static_cast<pid_t>(record.handle.id());
    // Reaped by someone else: its exit cannot be known, and its pid is no
    // longer ours to look at.
    if (record.reaped)
        throw Poco::SystemException("cannot wait for process", std::to_string(pid));
    // The exit is looked at, not taken: until the process is reaped its
    // zombie holds the pid and the group id, which therefore still name
    // what this program started. Poco's tryWait would reap it here, and the
    // group could then belong to a stranger by the time it is ended.
    siginfo_t info{};
    int result;
    do
        result = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    while (result < 0 && errno == EINTR);
    if (result != 0)
    {
        // Someone else reaped it: the pid is no longer ours to signal.
        record.reaped = true;
        throw Poco::SystemException("cannot wait for process", std::to_string(pid));
    }
    if (info.si_pid == 0)
        return -1;
    record.exitCode = info.si_code == CLD_EXITED ? info.si_status : 256 + info.si_status;
    return record.exitCode;
}

void killProcess(ChildProcess& record)
{
    if (record.reaped)
        return;
    const pid_t pid = static_cast<pid_t>(record.handle.id());
    // Not reaped yet, so both ids are still the program's. The group is the
    // program's pid; the program itself is killed as well in case it has
    // left the group.
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    // Reap it: kill returns at once, and an unreaped child stays a zombie.
    reap(record);
}

void endLeftovers(ChildProcess& record)
{
    if (record.reaped || exitCodeOf(record) == -1)
        return;
    // The exited program is a zombie until the reap below, so its group id
    // cannot have been handed on: what is in the group is what it started.
    ::kill(-static_cast<pid_t>(record.handle.id()), SIGKILL);
    reap(record);
}

void askToEnd(ChildProcess& record)
{
    if (record.reaped)
        return;
    const pid_t pid = static_cast<pid_t>(record.handle.id());
    if (::kill(-pid, SIGTERM) != 0)
        ::kill(pid, SIGTERM);
}

std::string exitSignalName(int exitCode)
{
    if (exitCode < 256)
        return {};
    return signalName(exitCode - 256, "signal ");
}

} // namespace qrn
