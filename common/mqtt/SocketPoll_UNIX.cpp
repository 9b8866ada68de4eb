/*
 * Implements the socket helpers with POSIX calls, taking failure details from errno. pollSockets
 * copies the wanted events into a pollfd array, waits, and writes the results back to the caller's
 * entries by index.
 */
#include "mqtt/SocketPoll.h"

#include <Poco/Error.h>
#include <Poco/Exception.h>

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <vector>

namespace qrn {

bool pollSockets(PolledSocket* sockets, std::size_t count, std::chrono::milliseconds timeout)
{
    std::vector<pollfd> fds(count);
    for (std::size_t i = 0; i < count; ++i)
    {
        fds[i].fd = static_cast<int>(sockets[i].handle);
        fds[i].events = static_cast<short>((sockets[i].wantRead ? POLLIN : 0) | (sockets[i].wantWrite ? POLLOUT : 0));
    }
    const int rc = ::poll(fds.data(), static_cast<nfds_t>(count), static_cast<int>(timeout.count()));
    if (rc < 0)
    {
        // The result flags are not updated on this path, so they still hold their earlier values.
        if (errno == EINTR)
            return false;
        throw Poco::IOException("poll failed", std::strerror(errno));
    }
    for (std::size_t i = 0; i < count; ++i)
    {
        // poll() reports a hang-up even when unrequested; counting it as readable lets the owner's
        // next read find the end.
        sockets[i].readable = (fds[i].revents & (POLLIN | POLLHUP)) != 0;
        sockets[i].writable = (fds[i].revents & POLLOUT) != 0;
        sockets[i].failed = (fds[i].revents & (POLLERR | POLLNVAL)) != 0;
    }
    return true;
}

std::string pendingSocketError(std::intptr_t handle)
{
    int error = 0;
    socklen_t size = sizeof error;
    // Reading SO_ERROR also clears it, so a second call would normally return empty.
    if (::getsockopt(static_cast<int>(handle), SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error == 0)
        return {};
    return Poco::Error::getMessage(error);
}

void shutdownSocket(std::intptr_t handle)
{
    ::shutdown(static_cast<int>(handle), SHUT_RDWR);
}

bool lastSocketCallWouldBlock()
{
    return errno == EAGAIN || errno == EWOULDBLOCK;
}

} // namespace qrn
