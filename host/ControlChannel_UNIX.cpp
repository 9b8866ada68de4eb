#include "ControlChannel.h"

#include <Poco/Error.h>
#include <Poco/Logger.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace qrn {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* defaultSocketName = "quarn-host.sock";

std::string errorText(int error)
{
    return Poco::Error::getMessage(error);
}

// A file descriptor, closed with its holder.
class Descriptor
{
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    void reset(int fd = -1)
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_;
};

// The socket address of `path`. A path longer than sun_path is reached
// through its folder, held open in `folder`: "/proc/self/fd/N/NAME" fits
// however deep the home lies. False, with why in `problem`, when even that
// does not fit or the folder cannot be opened.
bool socketAddressOf(const std::string& path, Descriptor& folder, sockaddr_un& address, std::string& problem)
{
    address = {};
    address.sun_family = AF_UNIX;
    std::string reach = path;
    if (reach.size() >= sizeof address.sun_path)
    {
        const std::size_t slash = path.rfind('/');
        const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
        const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
        folder.reset(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!folder)
        {
            problem = "its folder cannot be opened: " + errorText(errno);
            return false;
        }
        reach = "/proc/self/fd/" + std::to_string(folder.get()) + "/" + name;
        if (reach.size() >= sizeof address.sun_path)
        {
            problem = "its file name is too long for a socket (" + std::to_string(name.size()) + " bytes, at most " +
                      std::to_string(sizeof address.sun_path - reach.size() + name.size() - 1) + ")";
            return false;
        }
    }
    std::memcpy(address.sun_path, reach.c_str(), reach.size() + 1);
    return true;
}

// Waits until `fd` is ready for `events`, or `until` passes (false then).
bool waitReady(int fd, short events, Clock::time_point until)
{
    for (;;)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0)
            return false;
        pollfd ready{fd, events, 0};
        const int n = ::poll(&ready, 1, static_cast<int>(left));
        if (n > 0)
            return true;
        if (n < 0 && errno != EINTR)
            return false;
    }
}

// Sends all of `bytes` on the non-blocking socket `fd` by `until`; false
// when the peer did not take them in time or went away.
bool sendAll(int fd, const std::string& bytes, Clock::time_point until)
{
    std::size_t sent = 0;
    while (sent < bytes.size())
    {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n > 0)
            sent += static_cast<std::size_t>(n);
        else if (n < 0 && errno == EINTR)
            continue;
        else if (n < 0 && errno == EAGAIN && waitReady(fd, POLLOUT, until))
            continue;
        else
            return false;
    }
    return true;
}

// Reads from the non-blocking socket `fd` up to a newline, maxControlLine
// bytes, the peer's close or `until`, whichever comes first; `timedOut`
// tells the last.
std::string receiveLine(int fd, Clock::time_point until, bool& timedOut)
{
    std::string bytes;
    char buffer[1024];
    timedOut = false;
    while (bytes.find('\n') == std::string::npos && bytes.size() < maxControlLine)
    {
        const ssize_t n = ::recv(fd, buffer, std::min(sizeof buffer, maxControlLine - bytes.size()), 0);
        if (n > 0)
            bytes.append(buffer, static_cast<std::size_t>(n));
        else if (n < 0 && errno == EINTR)
            continue;
        else if (n < 0 && errno == EAGAIN)
        {
            if (!waitReady(fd, POLLIN, until))
            {
                timedOut = true;
                break;
            }
        }
        else
            break;
    }
    return bytes;
}

// Whether a host listens on `address`: a connect is taken, or waits in a
// full queue.
bool somebodyListens(const sockaddr_un& address)
{
    Descriptor probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!probe)
        return false;
    if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
        return true;
    return errno == EAGAIN || errno == EINPROGRESS;
}

} // namespace

std::string controlAddress(const std::string& home, const std::string& given)
{
    if (!given.empty() && given.front() == '/')
        return given;
    std::string folder = home;
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    return folder + "/" + (given.empty() ? std::string(defaultSocketName) : given);
}

class ControlChannel::Impl
{
public:
    Impl(const std::string& path, Poco::Logger& logger) : path_(path), logger_(logger)
    {
        bindOrReplace();
        if (::pipe2(wake_, O_CLOEXEC) != 0)
            throw ControlChannelError(ControlChannelError::Kind::cannotMake,
                                      "control socket " + path_ + ": no pipe to end its thread: " + errorText(errno));
    }
    ~Impl()
    {
        close();
        for (int fd : wake_)
            if (fd >= 0)
                ::close(fd);
    }

    void serve(ControlHandler handler)
    {
        handler_ = std::move(handler);
        thread_ = std::thread([this] { run(); });
    }

    void close()
    {
        if (thread_.joinable())
        {
            const char byte = 0;
            while (::write(wake_[1], &byte, 1) < 0 && errno == EINTR)
            {
            }
            thread_.join();
        }
        if (!listener_)
            return;
        listener_.reset();
        // Only the file this host made: a file put there since is someone
        // else's.
        struct stat now
        {};
        if (::lstat(path_.c_str(), &now) == 0 && now.st_dev == device_ && now.st_ino == inode_)
            ::unlink(path_.c_str());
    }

private:
    [[noreturn]] void cannotMake(const std::string& why) const
    {
        throw ControlChannelError(ControlChannelError::Kind::cannotMake,
                                  "cannot make the control socket " + path_ + ": " + why);
    }

    // Binds the socket, replacing a stale file that no one listens on,
    // then checks that the file is the host's own with mode 0600.
    void bindOrReplace()
    {
        sockaddr_un address{};
        std::string problem;
        if (!socketAddressOf(path_, folder_, address, problem))
            cannotMake(problem);
        listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (!listener_)
            cannotMake(errorText(errno));
        for (int attempt = 0;; ++attempt)
        {
            // The socket file takes its mode from the umask: made 0600 from
            // the start, no other user can ever connect. The umask is the
            // process's, but no other thread makes files at this point of
            // the start-up (no plugin or program runs yet), and the mode is
            // checked below.
            const mode_t before = ::umask(0177);
            const int bound = ::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
            const int error = errno;
            ::umask(before);
            if (bound == 0)
                break;
            if (error != EADDRINUSE || attempt > 0)
                cannotMake(errorText(error));
            if (somebodyListens(address))
                throw ControlChannelError(ControlChannelError::Kind::taken,
                                          "another quarn-host listens on the control socket " + path_ +
                                              ": one host per home (stop that one, or give --control another file)");
            struct stat found
            {};
            if (::lstat(path_.c_str(), &found) == 0 && !S_ISSOCK(found.st_mode))
                cannotMake("a file that is no socket is in the way");
            if (::unlink(path_.c_str()) != 0 && errno != ENOENT)
                cannotMake("the stale socket cannot be removed: " + errorText(errno));
            poco_information_f1(logger_, "replaced the stale control socket %s, on which no host listened", path_);
        }
        struct stat made
        {};
        if (::lstat(path_.c_str(), &made) != 0)
            cannotMake("it is gone after it was made: " + errorText(errno));
        device_ = made.st_dev;
        inode_ = made.st_ino;
        if (made.st_uid != ::geteuid() || (made.st_mode & 07777) != 0600)
        {
            ::unlink(path_.c_str());
            cannotMake("it was made with mode " + std::to_string(made.st_mode & 07777) +
                       " (octal) or another owner, not 0600 and the host's own");
        }
        if (::listen(listener_.get(), 16) != 0)
            cannotMake(errorText(errno));
    }

    void run()
    {
        for (;;)
        {
            pollfd ready[2] = {{listener_.get(), POLLIN, 0}, {wake_[0], POLLIN, 0}};
            if (::poll(ready, 2, -1) < 0)
                continue;
            if (ready[1].revents != 0)
                return;
            Descriptor peer(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
            if (peer)
                answer(peer.get());
            else if (errno == EMFILE || errno == ENFILE)
            {
                // The connection stays queued; the next try is a second on,
                // not at once again and again.
                poco_warning_f2(logger_, "control socket %s: cannot take a connection: %s", path_, errorText(errno));
                pollfd wake{wake_[0], POLLIN, 0};
                if (::poll(&wake, 1, 1000) > 0)
                    return;
            }
        }
    }

    void answer(int peer)
    {
        const auto until = Clock::now() + peerDeadline;
        bool timedOut = false;
        const std::string bytes = receiveLine(peer, until, timedOut);
        ucred who{};
        socklen_t size = sizeof who;
        if (::getsockopt(peer, SOL_SOCKET, SO_PEERCRED, &who, &size) != 0)
        {
            sendAll(peer, controlReplyLine({ControlOutcome::refused, "the peer's user cannot be told"}), until);
            return;
        }
        const uid_t own = ::geteuid();
        // The socket's mode keeps other users out; this holds should the
        // mode be changed, or the file be reached through a descriptor
        // passed on.
        if (who.uid != own && who.uid != 0)
        {
            poco_warning_f4(logger_,
                            "control socket %s: refused uid %u (pid %d): only the host's own user (uid %u) and root "
                            "may control the host",
                            path_, static_cast<unsigned>(who.uid), static_cast<int>(who.pid),
                            static_cast<unsigned>(own));
            sendAll(peer,
                    controlReplyLine({ControlOutcome::refused, "only the host's own user (uid " + std::to_string(own) +
                                                                   ") and root may control this host"}),
                    until);
            return;
        }
        // A peer that connected and left at once only looked whether a host
        // listens (as a second host does at its start).
        if (bytes.empty() && !timedOut)
            return;
        const std::string reply = answerControlBytes(bytes, timedOut, handler_);
        const auto said = parseControlReply(reply.substr(0, reply.size() - 1));
        if (said && said->outcome == ControlOutcome::invalid)
        {
            poco_notice_f3(logger_, "control socket %s: invalid request of uid %u: %s", path_,
                           static_cast<unsigned>(who.uid), said->text);
        }
        sendAll(peer, reply, Clock::now() + peerDeadline);
    }

    std::string path_;
    Poco::Logger& logger_;
    Descriptor folder_;
    Descriptor listener_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    int wake_[2] = {-1, -1};
    ControlHandler handler_;
    std::thread thread_;
};

ControlChannel::ControlChannel(const std::string& address, Poco::Logger& logger)
    : address_(address), impl_(std::make_unique<Impl>(address, logger))
{
}

ControlChannel::~ControlChannel() = default;

void ControlChannel::serve(ControlHandler handler)
{
    impl_->serve(std::move(handler));
}

void ControlChannel::close()
{
    impl_->close();
}

ControlExchange askHost(const std::string& address, const std::string& requestLine, std::chrono::milliseconds deadline)
{
    const auto until = Clock::now() + deadline;
    ControlExchange got;
    sockaddr_un where{};
    Descriptor folder;
    if (!socketAddressOf(address, folder, where, got.problem))
    {
        got.result = ControlExchange::Result::broken;
        got.problem = "control socket " + address + ": " + got.problem;
        return got;
    }
    Descriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket)
    {
        got.problem = errorText(errno);
        return got;
    }
    // A connect waits while the host's queue is full (it answers one
    // connection at a time); the send time-out bounds that wait.
    const auto connectWait = std::chrono::duration_cast<std::chrono::microseconds>(deadline).count();
    timeval limit{static_cast<time_t>(connectWait / 1000000), static_cast<suseconds_t>(connectWait % 1000000)};
    ::setsockopt(socket.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&where), sizeof where) != 0)
    {
        const int error = errno;
        got.problem = address + ": " + errorText(error);
        if (error == ENOENT || error == ECONNREFUSED || error == ENOTDIR)
        {
            got.result = ControlExchange::Result::noHost;
            got.problem = error == ECONNREFUSED ? "no host listens on the control socket " + address
                                                : "no control socket " + address;
        }
        else if (error == EACCES || error == EPERM)
            got.result = ControlExchange::Result::notAllowed;
        else if (error == EAGAIN || error == ETIMEDOUT || error == EINPROGRESS)
            got.result = ControlExchange::Result::noAnswer;
        return got;
    }
    const int flags = ::fcntl(socket.get(), F_GETFL);
    ::fcntl(socket.get(), F_SETFL, flags | O_NONBLOCK);
    const std::string late = "no answer from the host within " +
                             std::to_string(std::chrono::duration_cast<std::chrono::seconds>(deadline).count()) + " s";
    if (!sendAll(socket.get(), requestLine, until))
    {
        got.result = Clock::now() >= until ? ControlExchange::Result::noAnswer : ControlExchange::Result::broken;
        got.problem = Clock::now() >= until ? late : "the host closed the connection before the request was sent";
        return got;
    }
    bool timedOut = false;
    const std::string bytes = receiveLine(socket.get(), until, timedOut);
    const std::size_t newline = bytes.find('\n');
    if (newline != std::string::npos)
    {
        got.result = ControlExchange::Result::answered;
        got.reply = bytes.substr(0, newline);
        return got;
    }
    got.result = timedOut ? ControlExchange::Result::noAnswer : ControlExchange::Result::broken;
    got.problem = timedOut ? late
                  : bytes.size() >= maxControlLine
                      ? "the host's reply goes on past " + std::to_string(maxControlLine) + " bytes"
                      : "the host closed the connection without a whole reply";
    return got;
}

} // namespace qrn
