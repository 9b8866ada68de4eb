// The notification protocol of systemd (sd_notify(3)), spoken directly: one
// AF_UNIX datagram per state change, sent to the socket of NOTIFY_SOCKET.
//
// A datagram sent to an AF_UNIX socket whose queue is full waits, in a
// blocking send, until the reader takes one: a service manager that stopped
// reading would hold the host's main thread in READY=1 or STOPPING=1 for
// ever, with SIGTERM never acted on. Every send here is non-blocking.
#include "ServiceNotify.h"

#include "base/SharedLogger.h"
#include <quarn/ThreadSafety.h>

#include <Poco/Logger.h>
#include <Poco/Message.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace qrn {

namespace {

using Clock = std::chrono::steady_clock;

// How often a state that found the queue full is tried again: often enough
// that a manager that was only busy hears of the host within a second of
// reading again, rarely enough to cost nothing while it does not.
constexpr auto retryPeriod = std::chrono::seconds(1);
// How long it is tried: systemd's default start time-out (TimeoutStartSec).
// A manager that has not read READY=1 by then has given up on the start.
constexpr auto retryLimit = std::chrono::seconds(90);

// "READY=1" of "READY=1\nSTATUS=...": what a line names the state by.
std::string stateName(const std::string& state)
{
    return state.substr(0, state.find('\n'));
}

} // namespace

class ServiceNotifier::Impl
{
public:
    explicit Impl(std::string address) : address_(std::move(address)) {}

    ~Impl()
    {
        {
            MutexLock lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable())
            thread_.join();
        if (socket_ >= 0)
            ::close(socket_);
    }

    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    const std::string& address() const { return address_; }

    // The main thread's send: at once, or handed to the retries.
    void send(const std::string& state)
    {
        std::string line;
        Poco::Message::Priority priority = Poco::Message::PRIO_WARNING;
        {
            MutexLock lock(mutex_);
            const Attempt attempt = trySend(state);
            if (attempt.outcome == Outcome::Sent)
            {
                if (!pending_.empty())
                {
                    priority = Poco::Message::PRIO_INFORMATION;
                    line = "service manager at NOTIFY_SOCKET " + address_ + " reads again: " + stateName(state) +
                           " sent; " + std::to_string(replaced_ + 1) + " earlier state(s) never sent";
                    pending_.clear();
                }
            }
            else if (attempt.outcome == Outcome::QueueFull)
            {
                if (pending_.empty())
                {
                    line = "service manager at NOTIFY_SOCKET " + address_ +
                           " does not read (its queue is full): " + stateName(state) +
                           " not sent; the newest state is tried again each second for up to " +
                           std::to_string(std::chrono::seconds(retryLimit).count()) + " s";
                    pendingSince_ = Clock::now();
                    replaced_ = 0;
                }
                else
                    ++replaced_;
                pending_ = state;
                if (!thread_.joinable())
                    thread_ = std::thread([this] { retryLoop(); });
                wake_.notify_all();
            }
            else
            {
                priority = Poco::Message::PRIO_DEBUG;
                line = failureLine(attempt);
            }
        }
        log(priority, line);
    }

private:
    enum class Outcome
    {
        Sent,
        QueueFull, // the manager is there but does not read
        Failed,    // no manager at the address, or no address
    };

    struct Attempt
    {
        Outcome outcome = Outcome::Sent;
        const char* failure = nullptr;
        int error = 0;
    };

    // One non-blocking send.
    Attempt trySend(const std::string& state) QRN_REQUIRES(mutex_)
    {
        Attempt attempt;
        sockaddr_un target{};
        target.sun_family = AF_UNIX;
        // A path, or an abstract name: '@' stands for its leading NUL byte,
        // and the name is as long as given, without a terminating NUL.
        const bool abstract = address_[0] == '@';
        if ((address_[0] != '/' && !abstract) || address_.size() >= sizeof target.sun_path)
        {
            attempt.outcome = Outcome::Failed;
            attempt.failure = "not a socket path or abstract socket name";
            return attempt;
        }
        std::memcpy(target.sun_path, address_.data(), address_.size());
        if (abstract)
            target.sun_path[0] = '\0';
        const auto length =
            static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address_.size() + (abstract ? 0 : 1));
        if (socket_ < 0)
            socket_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (socket_ < 0)
        {
            attempt.outcome = Outcome::Failed;
            attempt.error = errno;
            attempt.failure = "cannot make a socket";
            return attempt;
        }
        ssize_t sent;
        do
            sent = ::sendto(socket_, state.data(), state.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                            reinterpret_cast<const sockaddr*>(&target), length);
        while (sent < 0 && errno == EINTR);
        if (sent >= 0)
            return attempt;
        attempt.error = errno;
        attempt.failure = "cannot send";
        attempt.outcome = attempt.error == EAGAIN || attempt.error == EWOULDBLOCK || attempt.error == ENOBUFS
                              ? Outcome::QueueFull
                              : Outcome::Failed;
        return attempt;
    }

    // The debug line of the first failure that is not a full queue; empty
    // for the later ones.
    std::string failureLine(const Attempt& attempt) QRN_REQUIRES(mutex_)
    {
        if (failureLogged_)
            return {};
        failureLogged_ = true;
        std::string text = "service manager not notified through NOTIFY_SOCKET " + address_ + ": " + attempt.failure;
        if (attempt.error != 0)
            text += std::string(": ") + std::strerror(attempt.error);
        return text;
    }

    void retryLoop()
    {
        UniqueLock lock(mutex_);
        while (!stop_)
        {
            if (pending_.empty())
            {
                wake_.wait(lock.native(), [this]() QRN_REQUIRES(mutex_) { return stop_ || !pending_.empty(); });
                continue;
            }
            if (wake_.wait_for(lock.native(), retryPeriod, [this]() QRN_REQUIRES(mutex_) { return stop_; }))
                break;
            if (pending_.empty())
                continue;
            const Attempt attempt = trySend(pending_);
            const auto waited = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - pendingSince_);
            std::string line;
            Poco::Message::Priority priority = Poco::Message::PRIO_WARNING;
            const std::string replaced =
                replaced_ == 0 ? std::string() : "; " + std::to_string(replaced_) + " earlier state(s) never sent";
            if (attempt.outcome == Outcome::Sent)
            {
                priority = Poco::Message::PRIO_INFORMATION;
                line = stateName(pending_) + " sent to the service manager at NOTIFY_SOCKET " + address_ + " after " +
                       std::to_string(waited.count()) + " s" + replaced;
            }
            else if (attempt.outcome == Outcome::Failed)
                line = stateName(pending_) + " not sent to the service manager at NOTIFY_SOCKET " + address_ + ": " +
                       attempt.failure + (attempt.error != 0 ? std::string(": ") + std::strerror(attempt.error) : "") +
                       "; dropped" + replaced;
            else if (waited >= retryLimit)
                line = stateName(pending_) + " not sent to the service manager at NOTIFY_SOCKET " + address_ +
                       " within " + std::to_string(std::chrono::seconds(retryLimit).count()) +
                       " s: its queue stayed full; dropped" + replaced;
            else
                continue;
            pending_.clear();
            lock.unlock();
            log(priority, line);
            lock.lock();
        }
    }

    static void log(Poco::Message::Priority priority, const std::string& line)
    {
        if (line.empty())
            return;
        // Logged in every build, not through POCO's debug macros, which
        // release builds leave out: the debug line is the one that tells
        // why systemd saw nothing.
        Poco::Logger& out = logger();
        if (out.getLevel() < priority)
            return;
        out.log(Poco::Message(out.name(), line, priority, __FILE__, __LINE__));
    }

    const std::string address_; // as NOTIFY_SOCKET gives it

    Mutex mutex_;
    std::condition_variable wake_; // a state to retry, or the stop
    int socket_ QRN_GUARDED_BY(mutex_) = -1;
    bool failureLogged_ QRN_GUARDED_BY(mutex_) = false;
    // The newest state that found the queue full, empty when none waits;
    // since when states have waited, and how many newer ones replaced older.
    std::string pending_ QRN_GUARDED_BY(mutex_);
    Clock::time_point pendingSince_ QRN_GUARDED_BY(mutex_){};
    unsigned replaced_ QRN_GUARDED_BY(mutex_) = 0;
    bool stop_ QRN_GUARDED_BY(mutex_) = false;
    std::thread thread_ QRN_GUARDED_BY(mutex_); // started at the first full queue
};

ServiceNotifier::ServiceNotifier()
{
    const char* value = std::getenv("NOTIFY_SOCKET");
    if (value == nullptr || *value == '\0')
        return;
    impl_ = std::make_unique<Impl>(value);
    ::unsetenv("NOTIFY_SOCKET");
}

ServiceNotifier::~ServiceNotifier() = default;

bool ServiceNotifier::enabled() const
{
    return impl_ != nullptr;
}

void ServiceNotifier::ready(const std::string& status)
{
    if (impl_)
        impl_->send("READY=1\nSTATUS=" + status);
}

void ServiceNotifier::reloading(const std::string& status)
{
    if (!impl_)
        return;
    // The service manager pairs a reload with the request that caused it by
    // this clock (it needs it for Type=notify-reload; others ignore it).
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const unsigned long long micros =
        static_cast<unsigned long long>(now.tv_sec) * 1000000ULL + static_cast<unsigned long long>(now.tv_nsec) / 1000;
    impl_->send("RELOADING=1\nMONOTONIC_USEC=" + std::to_string(micros) + "\nSTATUS=" + status);
}

void ServiceNotifier::stopping(const std::string& status)
{
    if (impl_)
        impl_->send("STOPPING=1\nSTATUS=" + status);
}

} // namespace qrn
