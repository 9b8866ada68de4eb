/*
 * Implements the socket helpers with Winsock. pollSockets translates the caller's entries for
 * WSAPoll and writes the results back by index, taking its failure code from WSAGetLastError().
 * lastSocketCallWouldBlock reads errno instead, so it depends on the calling library having stored
 * the code there.
 */
#include "mqtt/SocketPoll.h"

#include <Poco/Error.h>
#include <Poco/Exception.h>

#include <cerrno>
#include <string>
#include <vector>
#include <winsock2.h>

namespace qrn {

bool pollSockets(PolledSocket* sockets, std::size_t count, std::chrono::milliseconds timeout)
{
    std::vector<WSAPOLLFD> fds(count);
    for (std::size_t i = 0; i < count; ++i)
    {
        fds[i].fd = static_cast<SOCKET>(sockets[i].handle);
        // POLLRDNORM asks for normal data only; POLLIN would include POLLRDBAND as well.
        fds[i].events =
            static_cast<short>((sockets[i].wantRead ? POLLRDNORM : 0) | (sockets[i].wantWrite ? POLLWRNORM : 0));
    }
    const int rc = ::WSAPoll(fds.data(), static_cast<ULONG>(count), static_cast<INT>(timeout.count()));
    if (rc == SOCKET_ERROR)
    {
        const int error = ::WSAGetLastError();
        if (error == WSAEINTR)
            return false;
        throw Poco::IOException("WSAPoll failed", "Windows socket error " + std::to_string(error));
    }
    // A timeout comes through here too, with rc 0: the flags are cleared and the call still
    // returns true.
    for (std::size_t i = 0; i < count; ++i)
    {
        sockets[i].readable = (fds[i].revents & (POLLRDNORM | POLLHUP)) != 0;
        sockets[i].writable = (fds[i].revents & POLLWRNORM) != 0;
        sockets[i].failed = (fds[i].revents & (POLLERR | POLLNVAL)) != 0;
    }
    return true;
}

std::string pendingSocketError(std::intptr_t handle)
{
    int error = 0;
    int size = sizeof error;
    // This clears the pending error as it reads it, so the text has to be kept from the first
    // call.
    if (::getsockopt(static_cast<SOCKET>(handle), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size) != 0 ||
        error == 0)
        return {};
    std::string text = Poco::Error::getMessage(static_cast<DWORD>(error));
    // The system's messages end in a full stop and a line break.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.'))
        text.pop_back();
    // An empty result means no error, so a code without message text is returned as its number.
    return text.empty() ? "Windows socket error " + std::to_string(error) : text;
}

void shutdownSocket(std::intptr_t handle)
{
    ::shutdown(static_cast<SOCKET>(handle), SD_BOTH);
}

bool lastSocketCallWouldBlock()
{
    // Libraries that port POSIX code store WSAGetLastError() in errno.
    return errno == WSAEWOULDBLOCK || errno == EAGAIN;
}

} // namespace qrn
