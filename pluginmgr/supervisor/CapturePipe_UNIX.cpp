#include "supervisor/CapturePipe.h"

#include "base/SharedLogger.h"

#include <Poco/Logger.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace qrn::childoutput {

namespace {

// Reads one pipe gives at most, in a round, before the next pipe's turn,
// when a pipe is drained or let go.
constexpr int maxReads = 64;

// Moves a descriptor that pipe2 gave out as 0, 1 or 2 (the host runs with
// one of its streams closed) above them: the spawn's dup2 of a descriptor
// onto itself would not clear its close-on-exec.
int aboveStandard(int fd)
{
    if (fd > STDERR_FILENO)
        return fd;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    ::close(fd);
    return moved;
}

} // namespace

ChildOutput::Pipes makeCapturePipes(const std::string& name, int& readOut, int& readErr)
{
    int out[2] = {-1, -1}, err[2] = {-1, -1};
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
    {
        const int error = errno;
        for (int fd : {out[0], out[1], err[0], err[1]})
            if (fd >= 0)
                ::close(fd);
        logger().error("output of %s: cannot make its pipes: %s; it writes into the host's streams", name,
                       std::string(std::strerror(error)));
        return {};
    }
    ::fcntl(out[0], F_SETFL, O_NONBLOCK);
    ::fcntl(err[0], F_SETFL, O_NONBLOCK);
    ChildOutput::Pipes pipes{aboveStandard(out[1]), aboveStandard(err[1])};
    if (pipes.out < 0 || pipes.err < 0)
    {
        const int error = errno;
        for (int fd : {out[0], pipes.out, err[0], pipes.err})
            if (fd >= 0)
                ::close(fd);
        logger().error("output of %s: cannot make its pipes: %s; it writes into the host's streams", name,
                       std::string(std::strerror(error)));
        return {};
    }
    readOut = out[0];
    readErr = err[0];
    return pipes;
}

Read readOnce(CapturePipe& pipe, std::vector<char>& buffer)
{
    ssize_t n;
    do
        n = ::read(pipe.fd, buffer.data(), buffer.size());
    while (n < 0 && errno == EINTR);
    if (n > 0)
    {
        pipe.lines.feed(buffer.data(), std::size_t(n), pipe);
        return Read::Data;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return Read::Empty;
    pipe.lines.finish(pipe);
    ::close(pipe.fd);
    pipe.fd = -1;
    return Read::Done;
}

void drainAll(std::vector<std::unique_ptr<CapturePipe>>& pipes, std::vector<char>& buffer)
{
    for (auto& p : pipes)
    {
        if (!p)
            continue;
        Read r = Read::Data;
        for (int i = 0; i < maxReads && r == Read::Data; ++i)
            r = readOnce(*p, buffer);
        if (r == Read::Done)
            p.reset();
    }
}

// Whatever still holds the other ends of a released launch's pipes (a
// process that left the program without the supervisor's mark) keeps no
// descriptor of the host's open for ever, and writes into a closed pipe.
void closeReleased(std::vector<std::unique_ptr<CapturePipe>>& pipes, std::vector<unsigned long long>& released,
                   std::vector<char>& buffer)
{
    for (auto& p : pipes)
    {
        if (!p || std::find(released.begin(), released.end(), p->launch) == released.end())
            continue;
        Read r = Read::Data;
        for (int i = 0; i < maxReads && r == Read::Data; ++i)
            r = readOnce(*p, buffer);
        if (r != Read::Done)
        {
            p->lines.finish(*p);
            ::close(p->fd);
        }
        p.reset();
    }
    released.clear();
}

void compact(std::vector<std::unique_ptr<CapturePipe>>& pipes)
{
    std::size_t kept = 0;
    for (auto& p : pipes)
        if (p)
            pipes[kept++] = std::move(p);
    pipes.resize(kept);
}

} // namespace qrn::childoutput
