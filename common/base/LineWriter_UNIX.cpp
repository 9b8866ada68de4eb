#include "base/LineWriter.h"

#include <cerrno>
#include <climits>

#include <poll.h>
#include <unistd.h>

namespace qrn {

long LineWriter::writeSome(int fd, const char* data, std::size_t size, std::chrono::milliseconds wait)
{
    // The descriptor stays as it is (blocking, shared with whatever else
    // writes to it, such as programs that inherited it): poll() says when
    // it takes more, and a pipe that says so takes PIPE_BUF bytes without
    // waiting.
    pollfd p{fd, POLLOUT, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(wait.count()));
    if (ready <= 0)
        return ready < 0 && errno != EINTR ? -1 : 0;
    const ssize_t n = ::write(fd, data, size);
    if (n >= 0)
        return static_cast<long>(n);
    return errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
}

long LineWriter::writeNow(int fd, const char* data, std::size_t size)
{
    return writeSome(fd, data, size, std::chrono::milliseconds(0));
}

std::size_t LineWriter::atomicWriteSize()
{
    return PIPE_BUF;
}

} // namespace qrn
