// Linux: programs are started with posix_spawn rather than
// Poco::Process::launch. POCO's child falls back to /bin/sh when the exec
// fails with ENOEXEC (so a file that is no program has its lines run as shell
// commands), passes on the signal mask that POCO's own initialisers block
// SIGPIPE in, reports an exec failure only as an exit code 72, and closes
// every descriptor up to the limit one by one. posix_spawn reports the exec's
// error to the caller, runs no shell, resets the mask and dispositions, and
// closes the descriptors with one close_range.
#include "ChildProcess.h"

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

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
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

// Inherited by everything a microservice starts, unless a program clears
// its environment on purpose.
constexpr char markName[] = "QUARN_SUPERVISOR=";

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

Poco::ProcessHandle launchProgram(const std::string& path, const std::string& folder, std::shared_ptr<void>*,
                                  int out, int err)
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
    const std::string mark = supervisorMark();
    std::vector<char*> env;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, markName, sizeof markName - 1) != 0)
            env.push_back(*e);
    env.push_back(const_cast<char*>(mark.c_str()));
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

void killProcess(MSProcess& record)
{
    const pid_t pid = static_cast<pid_t>(record.handle.id());
    // The group is the program's pid; the program itself is killed as well
    // in case it has left the group.
    ::kill(-pid, SIGKILL);
    Poco::Process::kill(record.handle);
    // Reap it: kill returns at once, and an unreaped child stays a zombie.
    record.exitCode = record.handle.wait();
}

std::string supervisorMark()
{
    return markName + std::to_string(::getpid());
}

std::size_t endStrays()
{
    const std::string mark = supervisorMark();
    const pid_t self = ::getpid();
    const uid_t uid = ::getuid();
    std::size_t ended = 0;
    DIR* proc = ::opendir("/proc");
    if (!proc)
        return 0;
    std::string environment;
    while (const dirent* entry = ::readdir(proc))
    {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0' || pid == self)
            continue;
        const std::string base = std::string("/proc/") + entry->d_name;
        struct stat st;
        if (::stat(base.c_str(), &st) != 0 || st.st_uid != uid)
            continue;
        const int fd = ::open((base + "/environ").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        environment.clear();
        char buffer[4096];
        for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0 && environment.size() < 1024 * 1024;)
            environment.append(buffer, static_cast<std::size_t>(n));
        ::close(fd);
        // Variables are NUL-terminated: the mark must be one of them whole.
        for (std::size_t at = 0; at < environment.size();)
        {
            const std::size_t next = environment.find('\0', at);
            const std::size_t len = (next == std::string::npos ? environment.size() : next) - at;
            if (len == mark.size() && environment.compare(at, len, mark) == 0)
            {
                if (::kill(static_cast<pid_t>(pid), SIGKILL) == 0)
                    ++ended;
                break;
            }
            if (next == std::string::npos)
                break;
            at = next + 1;
        }
    }
    ::closedir(proc);
    return ended;
}

void endLeftovers(MSProcess& record)
{
    // The group keeps the exited program's pid as its id while any member
    // is left, so the id cannot name another process meanwhile.
    ::kill(-static_cast<pid_t>(record.handle.id()), SIGKILL);
}

void askToEnd(MSProcess& record)
{
    const pid_t pid = static_cast<pid_t>(record.handle.id());
    if (::kill(-pid, SIGTERM) != 0)
        ::kill(pid, SIGTERM);
}

std::string signalName(int exitCode)
{
    if (exitCode < 256)
        return {};
    const char* abbrev = ::sigabbrev_np(exitCode - 256);
    return abbrev ? std::string("SIG") + abbrev : "signal " + std::to_string(exitCode - 256);
}

} // namespace qrn
