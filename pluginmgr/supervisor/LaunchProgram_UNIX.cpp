// Linux: programs are started by a child of our own making rather than by
// Poco::Process::launch. POCO's child falls back to /bin/sh when the exec
// fails with ENOEXEC (so a file that is no program has its lines run as shell
// commands), passes on the signal mask that POCO's own initialisers block
// SIGPIPE in, reports an exec failure only as an exit code 72, and closes
// every descriptor up to the limit one by one. posix_spawn had none of those
// faults, but it cannot set resource limits or change the user and group, and
// a program with settings must have them before its first instruction.
// So every launch, with settings or without, takes one path: a child made by
// clone(CLONE_VM | CLONE_VFORK) on a stack of its own, as glibc's posix_spawn
// makes its own. It shares the host's memory and copies nothing (fork would
// copy the page tables of a host with many threads, and can fail under strict
// overcommit), and the host's thread waits until it has exec'd or failed.
// The child makes only system calls, on data the parent prepared: users,
// groups and the supplementary groups are resolved before the clone, and the
// glibc wrappers of setgroups/setgid/setuid, which signal every thread of a
// process they take for the host, are bypassed by their raw system calls.
// What failed, and with which errno, the child writes into the parent's
// memory before it exits; the parent throws naming the program. In the
// child, in this order: its own process group, every signal at its default
// disposition, the limits, the groups and the user, the working folder, the
// standard streams, the close of every other descriptor, the empty signal
// mask (only now, so that nothing can run a host handler before), execve.
// No shell is ever run.
#include "supervisor/ChildProcess.h"

#include "supervisor/LaunchChild.h"
#include "supervisor/SupervisorMark.h"

#include <Poco/Exception.h>
#include <Poco/Path.h>
#include <Poco/Process_UNIX.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

// glibc's clone under its other exported name. ThreadSanitizer intercepts
// clone() and handles every call as a fork, resetting its own state in what
// it takes for a child of its own; with CLONE_VM that state is the host's, and
// the host then reports races between threads that hold the same lock.
// Nothing intercepts __clone, the same function of the C library.
extern "C" int __clone(int (*fn)(void*), void* stack, int flags, void* arg, ...);

namespace qrn {

namespace {

using child::Identity;
using child::Step;
using ChildPlan = child::Plan;

// ProcessHandle's constructor from an implementation is protected; this is
// the one place that turns a pid of our own spawning into a handle, on which
// POCO's wait, tryWait and kill then work as on one it launched itself.
class SpawnedProcess : public Poco::ProcessHandle
{
public:
    explicit SpawnedProcess(pid_t pid) : Poco::ProcessHandle(new Poco::ProcessHandleImpl(pid)) {}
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

// Whether `text` is a number (a uid or gid given as such); its value in `id`.
bool parseId(const std::string& text, unsigned long& id)
{
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 10)
        return false;
    id = std::stoul(text);
    return id < static_cast<unsigned long>(static_cast<uid_t>(-1));
}

// Calls a getXXnam_r-style lookup with a buffer that grows until the entry
// fits; whether an entry was found. The entry's strings point into `buffer`,
// which the caller keeps for as long as it reads them.
template <typename Entry, typename Lookup>
bool lookUp(Entry& entry, std::vector<char>& buffer, Lookup lookup)
{
    buffer.resize(1024);
    for (;;)
    {
        Entry* found = nullptr;
        const int error = lookup(&entry, buffer.data(), buffer.size(), &found);
        if (error == ERANGE && buffer.size() < (1u << 20))
        {
            buffer.resize(buffer.size() * 4);
            continue;
        }
        return error == 0 && found != nullptr;
    }
}

Identity resolveIdentity(const LaunchRequest& request)
{
    Identity identity;
    if (request.user.empty() && request.group.empty())
        return identity;
    bool userKnown = false;
    std::string userName;
    gid_t userGid = 0;
    uid_t uid = 0;
    if (!request.user.empty())
    {
        unsigned long number = 0;
        const bool numeric = parseId(request.user, number);
        passwd entry{};
        std::vector<char> strings;
        userKnown = lookUp(entry, strings, [&](passwd* e, char* b, std::size_t n, passwd** r) {
            return numeric ? ::getpwuid_r(static_cast<uid_t>(number), e, b, n, r)
                           : ::getpwnam_r(request.user.c_str(), e, b, n, r);
        });
        if (!userKnown && !numeric)
            throw Poco::NotFoundException("cannot launch program: no such user '" + request.user + "'", request.path);
        uid = userKnown ? entry.pw_uid : static_cast<uid_t>(number);
        if (userKnown)
        {
            userName = entry.pw_name;
            userGid = entry.pw_gid;
        }
    }
    gid_t gid = userGid;
    if (!request.group.empty())
    {
        unsigned long number = 0;
        const bool numeric = parseId(request.group, number);
        group entry{};
        std::vector<char> strings;
        const bool known = lookUp(entry, strings, [&](group* e, char* b, std::size_t n, group** r) {
            return numeric ? ::getgrgid_r(static_cast<gid_t>(number), e, b, n, r)
                           : ::getgrnam_r(request.group.c_str(), e, b, n, r);
        });
        if (!known && !numeric)
            throw Poco::NotFoundException("cannot launch program: no such group '" + request.group + "'", request.path);
        gid = known ? entry.gr_gid : static_cast<gid_t>(number);
    }
    else if (!request.user.empty() && !userKnown)
    {
        // Which group would be a guess, and the host's own (root's) the
        // worst one.
        throw Poco::NotFoundException("cannot launch program: user " + request.user +
                                          " is in no user database entry, so its group must be given",
                                      request.path);
    }

    if (::geteuid() != 0)
    {
        // Only root may change them; the host's own user and group need no
        // change, and so no root.
        if (!request.user.empty() && uid != ::geteuid())
            throw Poco::NoPermissionException("cannot launch program: running as user " + request.user +
                                                  " needs a host that runs as root",
                                              request.path);
        if (!request.group.empty() && gid != ::getegid())
            throw Poco::NoPermissionException("cannot launch program: running as group " + request.group +
                                                  " needs a host that runs as root",
                                              request.path);
        return identity;
    }
    identity.changeGroup = true;
    identity.gid = gid;
    identity.groups = {gid};
    if (!request.user.empty())
    {
        identity.changeUser = true;
        identity.uid = uid;
        if (userKnown)
        {
            // The user's own supplementary groups, as a login would give
            // them, with the chosen group among them.
            int count = 16;
            std::vector<gid_t> groups(static_cast<std::size_t>(count));
            while (::getgrouplist(userName.c_str(), gid, groups.data(), &count) < 0)
                groups.resize(static_cast<std::size_t>(count) + 16), count = static_cast<int>(groups.size());
            groups.resize(static_cast<std::size_t>(count));
            identity.groups = groups;
        }
    }
    return identity;
}

// The child's environment: the host's without the names `unset` takes out,
// then `set` (a later entry for a name wins), then the supervisor's mark by
// which what the program starts is found again at stop, also after it has
// left the program's group and been handed to init. A mark variable never
// comes from the host (which may have been launched by another supervisor)
// or from the settings: the stop relies on it.
std::vector<std::string> childEnvironment(const LaunchRequest& request)
{
    const auto nameOf = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (!isMarkVariable(*e) &&
            std::find(request.unset.begin(), request.unset.end(), nameOf(*e)) == request.unset.end())
            env.emplace_back(*e);
    for (const auto& variable : request.set)
    {
        // A named reference, not a structured binding: lambdas below capture it.
        const std::string& name = variable.first;
        const std::string& value = variable.second;
        if (name.empty() || name.find('=') != std::string::npos)
            throw Poco::InvalidArgumentException("cannot launch program: '" + name + "' cannot name a variable",
                                                 request.path);
        std::string entry = name + "=" + value;
        if (isMarkVariable(entry.c_str()))
            continue;
        env.erase(std::remove_if(env.begin(), env.end(), [&](const std::string& e) { return nameOf(e) == name; }),
                  env.end());
        env.push_back(std::move(entry));
    }
    for (std::string& variable : supervisorMark(request.launch))
        env.push_back(std::move(variable));
    return env;
}

[[noreturn]] void throwChildError(const ChildPlan& plan, const LaunchRequest& request)
{
    const std::string reason = std::strerror(plan.error);
    switch (plan.failed)
    {
    case Step::limit:
    {
        const ChildPlan::Limit& limit = plan.limits[plan.failedLimit];
        throw Poco::SystemException("cannot launch program: cannot set its limit " + std::string(limit.name) + " to " +
                                        std::to_string(limit.value.rlim_max) + " (" + reason + ")",
                                    request.path);
    }
    case Step::groups:
        throw Poco::SystemException("cannot launch program: cannot run as group " +
                                        (request.group.empty() ? request.user : request.group) + " (" + reason + ")",
                                    request.path);
    case Step::user:
        throw Poco::SystemException("cannot launch program: cannot run as user " + request.user + " (" + reason + ")",
                                    request.path);
    case Step::folder:
        throw Poco::FileAccessDeniedException("cannot launch program: cannot enter working folder " + request.folder +
                                                  " (" + reason + ")",
                                              request.path);
    case Step::group:
    case Step::streams:
        throw Poco::SystemException("cannot launch program: cannot set up its process (" + reason + ")", request.path);
    default:
        throwSpawnError(plan.error, request.path);
    }
}

// A child's stack: the child must not run on the stack of the host's thread,
// which is waiting in the middle of clone.
constexpr std::size_t childStackSize = 64 * 1024;

} // namespace

Poco::ProcessHandle launchProgram(const LaunchRequest& request, std::shared_ptr<void>*)
{
    const std::string& path = request.path;
    checkLaunchable(path);
    // The child changes into its folder before it execs: a relative path
    // must still name the file that was checked.
    const std::string program = Poco::Path(path).makeAbsolute().toString();
    // Otherwise the child's failed chdir would read as a missing program.
    struct stat st;
    if (!request.folder.empty() && (::stat(request.folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)))
        throw Poco::FileNotFoundException("cannot launch program: working folder " + request.folder + " not found",
                                          path);

    const Identity identity = resolveIdentity(request);
    std::vector<std::string> environment = childEnvironment(request);
    std::vector<char*> envp;
    for (std::string& variable : environment)
        envp.push_back(variable.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = request.args;
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    ChildPlan plan;
    plan.program = program.c_str();
    plan.argv = argv.data();
    plan.envp = envp.data();
    plan.folder = request.folder.empty() ? nullptr : request.folder.c_str();
    plan.out = request.out;
    plan.err = request.err;
    plan.identity = &identity;
    const long openMax = ::sysconf(_SC_OPEN_MAX);
    plan.openMax = openMax > 0 && openMax < INT_MAX ? static_cast<int>(openMax) : 1024;
    const auto addLimit = [&plan](int resource, const std::optional<unsigned long long>& value, const char* name) {
        if (!value)
            return;
        const rlim_t bound = *value >= RLIM_INFINITY ? RLIM_INFINITY : static_cast<rlim_t>(*value);
        plan.limits[plan.limitCount++] = {resource, {bound, bound}, name};
    };
    addLimit(RLIMIT_NOFILE, request.limits.openFiles, "open_files");
    addLimit(RLIMIT_CORE, request.limits.coreSize, "core_size");
    addLimit(RLIMIT_AS, request.limits.memory, "memory");

    std::unique_ptr<char[]> stack(new char[childStackSize]);
    // No host handler may run in the child, which shares the host's memory:
    // every signal stays blocked from before the clone until the child has
    // reset the dispositions, and in the host until the child is gone.
    sigset_t all, previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    const pid_t pid = ::__clone(child::run, stack.get() + childStackSize, CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
    const int cloneError = errno;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (pid < 0)
        throwSpawnError(cloneError, path);
    if (plan.failed != Step::none)
    {
        // It has exited: reap it, so that no zombie holds its pid.
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR)
        {
        }
        throwChildError(plan, request);
    }
    return SpawnedProcess(pid);
}

} // namespace qrn
