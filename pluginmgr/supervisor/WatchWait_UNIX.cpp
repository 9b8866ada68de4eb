/*
 * Waits in a single poll() on the pidfds from watchExit() and on a pipe that wake() writes to. A
 * byte written between two waits stays in the pipe, so the next wait returns at once.
 */
#include "supervisor/WatchWait.h"

#include <Poco/Exception.h>

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace qrn {

std::shared_ptr<void> watchExit(long pid)
{
#if defined(SYS_pidfd_open)
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
    if (fd >= 0)
    {
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        return std::shared_ptr<void>(new int(fd), [](void* p) {
            ::close(*static_cast<int*>(p));
            delete static_cast<int*>(p);
        });
    }
#endif
    (void)pid;
    return {}; // an older kernel: the period alone
}

struct WatchWait::State
{
    int pipe[2] = {-1, -1};
};

WatchWait::WatchWait() : state_(std::make_unique<State>())
{
    if (::pipe2(state_->pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        throw Poco::SystemException("cannot make the watch's wake-up pipe");
}

WatchWait::~WatchWait()
{
    ::close(state_->pipe[0]);
    ::close(state_->pipe[1]);
}

void WatchWait::wait(const std::vector<std::shared_ptr<void>>& exits, std::chrono::milliseconds timeout)
{
    std::vector<pollfd> fds;
    fds.reserve(exits.size() + 1);
    // Stays in slot 0 whatever exits holds, as the drain below tests fds[0].
    fds.push_back(pollfd{state_->pipe[0], POLLIN, 0});
    for (const auto& exit : exits)
        if (exit)
            fds.push_back(pollfd{*static_cast<int*>(exit.get()), POLLIN, 0});
    // A negative timeout would make poll() wait without end; -5 becomes 0, a mere look.
    const int ms = static_cast<int>(std::max<long long>(0, timeout.count()));
    int n;
    do
        n = ::poll(fds.data(), fds.size(), ms);
    while (n < 0 && errno == EINTR);
    if (fds[0].revents & POLLIN)
    {
        char drain[64];
        // The pipe is non-blocking, so reading until read() fails empties it and several wake()
        // calls before this point end one wait, not several.
        while (::read(state_->pipe[0], drain, sizeof drain) > 0)
        {
        }
    }
}

void WatchWait::wake()
{
    const char byte = 1;
    // A full pipe already holds a wake-up.
    [[maybe_unused]] const ssize_t n = ::write(state_->pipe[1], &byte, 1);
}

} // namespace qrn
