// The child of a launch, up to its exec (see LaunchChild.h). This file is
// compiled without sanitizers.
#include "supervisor/LaunchChild.h"

#include <cerrno>
#include <csignal>

#include <sys/syscall.h>
#include <unistd.h>

namespace qrn::child {

namespace {

// The kernel's own sigaction, as rt_sigaction takes it.
struct KernelSigaction
{
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    unsigned long mask;
};

} // namespace

// The child, up to its exec: raw system calls only (see the file's top
// comment), never the C library's wrappers. A sanitizer intercepts those,
// and its interceptors, run in a child that shares the host's memory, take
// the child for the host (ThreadSanitizer then ends the host: "starting new
// threads after multi-threaded fork").
int run(void* argument)
{
    auto& plan = *static_cast<Plan*>(argument);
    const auto fail = [&plan](Step step) {
        plan.error = errno;
        plan.failed = step;
        ::syscall(SYS_exit_group, 127);
    };
    // A group of its own: what the program starts can be ended with it, and
    // a terminal's Ctrl-C reaches the host alone, which then stops in order.
    if (::syscall(SYS_setpgid, 0, 0) != 0)
        fail(Step::group);
    // Every signal the host ignores or handles at its default disposition
    // (the exec resets handled ones anyway; an ignored one it would keep),
    // glibc's two internal ones included.
    const KernelSigaction standard{SIG_DFL, 0, nullptr, 0};
    for (int sig = 1; sig < NSIG; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP)
            ::syscall(SYS_rt_sigaction, sig, &standard, nullptr, sizeof standard.mask);
    for (int i = 0; i < plan.limitCount; ++i)
        if (::syscall(SYS_prlimit64, 0, plan.limits[i].resource, &plan.limits[i].value, nullptr) != 0)
        {
            plan.failedLimit = i;
            fail(Step::limit);
        }
    const Identity& identity = *plan.identity;
    if (identity.changeGroup)
    {
        if (::syscall(SYS_setgroups, identity.groups.size(), identity.groups.data()) != 0)
            fail(Step::groups);
        if (::syscall(SYS_setresgid, identity.gid, identity.gid, identity.gid) != 0)
            fail(Step::groups);
    }
    if (identity.changeUser && ::syscall(SYS_setresuid, identity.uid, identity.uid, identity.uid) != 0)
        fail(Step::user);
    // After the change of user: the folder must be one the program may enter.
    if (plan.folder && ::syscall(SYS_chdir, plan.folder) != 0)
        fail(Step::folder);
    // The dup2s come first: the close of everything above the standard
    // streams then takes the captured pipes' own descriptors with it.
    const auto onto = [](int from, int to) { return from == to ? 0L : ::syscall(SYS_dup3, from, to, 0); };
    if ((plan.out >= 0 && onto(plan.out, STDOUT_FILENO) < 0) || (plan.err >= 0 && onto(plan.err, STDERR_FILENO) < 0))
        fail(Step::streams);
    if (::syscall(SYS_close_range, STDERR_FILENO + 1, ~0U, 0) != 0)
        for (int fd = STDERR_FILENO + 1; fd < plan.openMax; ++fd)
            ::syscall(SYS_close, fd);
    // Only now no signal blocked: nothing could run a host handler before.
    const unsigned long none = 0;
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none);
    ::syscall(SYS_execve, plan.program, plan.argv, plan.envp);
    fail(Step::exec);
    return 127;
}

} // namespace qrn::child
