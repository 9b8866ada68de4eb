// Telling the service manager that started the host (systemd) how its state
// changes: ready, reloading, stopping.
#pragma once

#include <memory>
#include <string>

namespace qrn {

/// Sends state changes as datagrams to the socket the service manager names
/// in NOTIFY_SOCKET (a file system path, or an abstract socket written with a
/// leading '@'). Without that variable, and on Windows, every call does
/// nothing.
///
/// No call ever waits for the service manager: a manager that stopped
/// reading (its socket's queue full) must not hold up the host's start, its
/// reloads or its stop. A state that finds the queue full is logged with one
/// warning and retried each second, on a thread of the notifier's own, until
/// it is sent, a newer state replaces it, or 90 s have passed; one more line
/// says how that ended. A state that cannot be sent for any other reason
/// (nobody at the address, not an address) is lost: the service manager then
/// sees the host late or not at all, which is its concern, not a reason to
/// stop serving. The first such failure is logged at debug level, the later
/// ones not.
///
/// The host's main thread calls it; the retries run on their own thread.
class ServiceNotifier
{
public:
    /// Takes NOTIFY_SOCKET out of the environment. Call it before any thread
    /// is started: the environment is changed. Launched microservices must
    /// not inherit it, or their own notifications would reach the host's
    /// service manager as if the host had sent them.
    ServiceNotifier();
    /// Stops the retries (a state still waiting is not sent) and joins their
    /// thread.
    ~ServiceNotifier();
    ServiceNotifier(const ServiceNotifier&) = delete;
    ServiceNotifier& operator=(const ServiceNotifier&) = delete;

    /// Whether there is a service manager to tell.
    bool enabled() const;

    /// READY=1: start-up (or a reload) is done.
    void ready(const std::string& status);
    /// RELOADING=1: a reload begins; ready() tells its end.
    void reloading(const std::string& status);
    /// STOPPING=1: the orderly shutdown begins.
    void stopping(const std::string& status);

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace qrn
