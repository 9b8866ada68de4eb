// A handler that writes to a pipe, read by the main thread. Blocking the
// signals instead (sigwait) would pass the blocked mask on to every launched
// microservice, which then could not be asked to terminate.
//
// Every signal that an operator, a terminal or a service manager sends to
// ask something of a process is handled, so none of them ends the host
// without its orderly shutdown (which would leave the microservices running
// without a supervisor): SIGINT, SIGTERM and SIGQUIT stop it, SIGHUP (a
// service manager's reload, a closed terminal) reloads, SIGUSR1 and SIGUSR2
// mean nothing here and are logged.
#include "TerminationSignal.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace qrn {

namespace {

int pipeFds[2] = {-1, -1};

// The byte of requestStopFromWithin: signal numbers stay below 65.
constexpr unsigned char stopRequestByte = 0xFF;

extern "C" void onSignal(int sig)
{
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(sig);
    [[maybe_unused]] const ssize_t n = ::write(pipeFds[1], &byte, 1);
    errno = saved;
}

extern "C" void onBrokenPipe(int)
{}

} // namespace

void installTerminationHandlers()
{
    if (::pipe(pipeFds) != 0)
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    // Children must not inherit the pipe.
    ::fcntl(pipeFds[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(pipeFds[1], F_SETFD, FD_CLOEXEC);
    ::fcntl(pipeFds[1], F_SETFL, O_NONBLOCK);
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (const int sig : {SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGUSR1, SIGUSR2})
        ::sigaction(sig, &sa, nullptr);
    // A reporter that hangs up mid-reply must not end the host. A handler
    // that does nothing, not SIG_IGN: an ignored signal stays ignored in the
    // launched programs, a handled one is reset to its default at exec.
    struct sigaction pipeAction;
    std::memset(&pipeAction, 0, sizeof pipeAction);
    pipeAction.sa_handler = onBrokenPipe;
    sigemptyset(&pipeAction.sa_mask);
    ::sigaction(SIGPIPE, &pipeAction, nullptr);
}

int waitForSignal(const std::string& stopFile)
{
    // Poll with a timeout rather than block in read(): some runtimes (the
    // thread sanitizer, for one) hold a signal back until the thread leaves
    // the system call it is in.
    constexpr int pollMs = 200;
    for (;;)
    {
        struct pollfd pfd = {pipeFds[0], POLLIN, 0};
        const int ready = ::poll(&pfd, 1, pollMs);
        if (ready < 0 && errno != EINTR)
            throw std::runtime_error(std::string("waiting for a signal: ") + std::strerror(errno));
        if (ready <= 0)
        {
            if (stopFileExists(stopFile))
                return 0;
            continue;
        }
        unsigned char byte = 0;
        const ssize_t n = ::read(pipeFds[0], &byte, 1);
        if (n == 1)
            return byte == stopRequestByte ? stopRequestedWithin : byte;
        if (n < 0 && errno == EINTR)
            continue;
        throw std::runtime_error(std::string("waiting for a signal: ") + std::strerror(errno));
    }
}

void requestStopFromWithin()
{
    // The same non-blocking pipe as the handler's: a full pipe holds a
    // wake-up already.
    [[maybe_unused]] const ssize_t n = ::write(pipeFds[1], &stopRequestByte, 1);
}

void exitAtOnce(int code)
{
    ::_exit(code);
}

SignalAction actionFor(int sig)
{
    switch (sig)
    {
    case SIGHUP:
        return SignalAction::Reload;
    case SIGUSR1:
    case SIGUSR2:
        return SignalAction::Ignore;
    default:
        return SignalAction::Stop;
    }
}

} // namespace qrn
