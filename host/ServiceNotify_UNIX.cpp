// The notification protocol of systemd (sd_notify(3)), spoken directly: one
// AF_UNIX datagram per state change, sent to the socket of NOTIFY_SOCKET.
#include "ServiceNotify.h"

#include "Logging.h"

#include <Poco/Logger.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace qrn {

ServiceNotifier::ServiceNotifier()
{
    const char* value = std::getenv("NOTIFY_SOCKET");
    if (value == nullptr || *value == '\0')
        return;
    address_ = value;
    ::unsetenv("NOTIFY_SOCKET");
}

ServiceNotifier::~ServiceNotifier()
{
    if (socket_ >= 0)
        ::close(socket_);
}

void ServiceNotifier::ready(const std::string& status)
{
    send("READY=1\nSTATUS=" + status);
}

void ServiceNotifier::reloading(const std::string& status)
{
    // The service manager pairs a reload with the request that caused it by
    // this clock (it needs it for Type=notify-reload; others ignore it).
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const unsigned long long micros =
        static_cast<unsigned long long>(now.tv_sec) * 1000000ULL + static_cast<unsigned long long>(now.tv_nsec) / 1000;
    send("RELOADING=1\nMONOTONIC_USEC=" + std::to_string(micros) + "\nSTATUS=" + status);
}

void ServiceNotifier::stopping(const std::string& status)
{
    send("STOPPING=1\nSTATUS=" + status);
}

void ServiceNotifier::send(const std::string& state)
{
    if (address_.empty())
        return;
    const char* failure = nullptr;
    int error = 0;
    sockaddr_un target{};
    target.sun_family = AF_UNIX;
    // A path, or an abstract name: '@' stands for its leading NUL byte, and
    // the name is as long as given, without a terminating NUL.
    const bool abstract = address_[0] == '@';
    if ((address_[0] != '/' && !abstract) || address_.size() >= sizeof target.sun_path)
        failure = "not a socket path or abstract socket name";
    else
    {
        std::memcpy(target.sun_path, address_.data(), address_.size());
        if (abstract)
            target.sun_path[0] = '\0';
        const auto length =
            static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address_.size() + (abstract ? 0 : 1));
        if (socket_ < 0)
            socket_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (socket_ < 0)
        {
            error = errno;
            failure = "cannot make a socket";
        }
        else
        {
            ssize_t sent;
            do
                sent = ::sendto(socket_, state.data(), state.size(), MSG_NOSIGNAL,
                                reinterpret_cast<const sockaddr*>(&target), length);
            while (sent < 0 && errno == EINTR);
            if (sent < 0)
            {
                error = errno;
                failure = "cannot send";
            }
        }
    }
    if (failure == nullptr || failureLogged_)
        return;
    failureLogged_ = true;
    // Logged in every build: POCO's debug macros are left out of release
    // builds, and this is the one line that tells why systemd saw nothing.
    Poco::Logger& logger = Poco::Logger::get(logName());
    if (!logger.debug())
        return;
    std::string text = "service manager not notified through NOTIFY_SOCKET " + address_ + ": " + failure;
    if (error != 0)
        text += std::string(": ") + std::strerror(error);
    logger.debug(text, __FILE__, __LINE__);
}

} // namespace qrn
