// The init that quarn-host leaves as PID 1 (see InitProcess.h). It is the
// design of tini and dumb-init: reaping with waitpid(-1) is safe only in a
// process that owns no child it waits for by pid, so the host, which owns
// many, runs in a child, and PID 1 keeps nothing but the loop below. The
// loop takes its signals with sigwaitinfo: it launches nothing, so no
// program inherits the blocked mask (the host's child restores it).
#include "InitProcess.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <sys/wait.h>
#include <unistd.h>

namespace qrn {

namespace {

// What an operator, a terminal or a container runtime sends to ask the
// host something: the host handles each of them (TerminationSignal_UNIX.cpp).
const int forwardedSignals[] = {SIGTERM, SIGINT, SIGQUIT, SIGHUP, SIGUSR1, SIGUSR2};

// Puts the host's child in a process group of its own, the terminal's
// foreground one when there is a terminal: a Ctrl-C then reaches the host
// (and not PID 1 as well, which would pass it on as a second one).
void leadOwnGroup()
{
    ::setpgid(0, 0);
    if (::isatty(STDIN_FILENO) != 1)
        return;
    // A process of a background group that changes the foreground group
    // gets SIGTTOU, which would stop it.
    struct sigaction ignore = {}, previous = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGTTOU, &ignore, &previous);
    ::tcsetpgrp(STDIN_FILENO, ::getpgrp());
    ::sigaction(SIGTTOU, &previous, nullptr);
}

// Reaps every child that has exited; true once one of them was `host`,
// whose wait status then is in `hostStatus`.
bool reapExited(pid_t host, int& hostStatus)
{
    bool hostEnded = false;
    for (;;)
    {
        int status = 0;
        const pid_t pid = ::waitpid(-1, &status, WNOHANG);
        if (pid > 0)
        {
            if (pid == host)
            {
                hostStatus = status;
                hostEnded = true;
            }
            continue;
        }
        if (pid < 0 && errno == EINTR)
            continue;
        return hostEnded;
    }
}

int exitCodeOf(int status)
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
    {
        // The host writes its own last line; only its death by a signal is
        // PID 1's to tell.
        std::fprintf(stderr, "quarn-host: the host process was ended by signal %d (%s)\n", WTERMSIG(status),
                     ::strsignal(WTERMSIG(status)));
        return 128 + WTERMSIG(status);
    }
    return 1;
}

[[noreturn]] void runInit(pid_t host, const sigset_t& watched)
{
    int hostStatus = 0;
    for (;;)
    {
        siginfo_t info;
        const int sig = ::sigwaitinfo(&watched, &info);
        if (sig < 0)
            continue; // EINTR: nothing was taken
        if (sig != SIGCHLD)
        {
            ::kill(host, sig);
            continue;
        }
        if (reapExited(host, hostStatus))
            break;
    }
    // Whatever the host left in the namespace (a program's grandchild that
    // outlived it): a container ends with its first process, and nothing of
    // it may run on unseen. kill(-1) from PID 1 reaches every process of the
    // namespace but PID 1 itself.
    ::kill(-1, SIGKILL);
    for (;;)
    {
        const pid_t pid = ::waitpid(-1, nullptr, 0);
        if (pid > 0 || (pid < 0 && errno == EINTR))
            continue;
        break; // ECHILD: nothing is left
    }
    std::fflush(stderr);
    ::_exit(exitCodeOf(hostStatus));
}

} // namespace

void becomeInitWhenPid1()
{
    if (::getpid() != 1)
        return;
    sigset_t watched, previous;
    sigemptyset(&watched);
    for (const int sig : forwardedSignals)
        sigaddset(&watched, sig);
    sigaddset(&watched, SIGCHLD);
    // Blocked before the fork: a signal or a child's exit between the fork
    // and the loop stays pending for it.
    if (::sigprocmask(SIG_BLOCK, &watched, &previous) != 0)
        return;
    const pid_t host = ::fork();
    if (host == 0)
    {
        ::sigprocmask(SIG_SETMASK, &previous, nullptr);
        leadOwnGroup();
        return;
    }
    if (host < 0)
    {
        // The host still runs, as PID 1 without the reaping.
        std::fprintf(stderr, "quarn-host: running as PID 1 without reaping orphans: fork failed: %s\n",
                     std::strerror(errno));
        ::sigprocmask(SIG_SETMASK, &previous, nullptr);
        return;
    }
    runInit(host, watched);
}

} // namespace qrn
