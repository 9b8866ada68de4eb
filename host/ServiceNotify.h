// Telling the service manager that started the host (systemd) how its state
// changes: ready, reloading, stopping.
#pragma once

#include <string>

namespace qrn {

/// Sends state changes as datagrams to the socket the service manager names
/// in NOTIFY_SOCKET (a file system path, or an abstract socket written with a
/// leading '@'). Without that variable, and on Windows, every call does
/// nothing.
///
/// A message that cannot be sent is lost: the service manager then sees the
/// host late or not at all, which is its concern, not a reason to stop
/// serving. The first failure is logged at debug level, the later ones not.
/// The host's main thread alone calls it: there is no lock.
class ServiceNotifier
{
public:
    /// Takes NOTIFY_SOCKET out of the environment. Call it before any thread
    /// is started: the environment is changed. Launched microservices must
    /// not inherit it, or their own notifications would reach the host's
    /// service manager as if the host had sent them.
    ServiceNotifier();
    ~ServiceNotifier();
    ServiceNotifier(const ServiceNotifier&) = delete;
    ServiceNotifier& operator=(const ServiceNotifier&) = delete;

    /// Whether there is a service manager to tell.
    bool enabled() const { return !address_.empty(); }

    /// READY=1: start-up (or a reload) is done.
    void ready(const std::string& status);
    /// RELOADING=1: a reload begins; ready() tells its end.
    void reloading(const std::string& status);
    /// STOPPING=1: the orderly shutdown begins.
    void stopping(const std::string& status);

private:
    /// Sends `state`, newline-separated VARIABLE=value lines, in one datagram.
    void send(const std::string& state);

    std::string address_; // as NOTIFY_SOCKET gives it
    int socket_ = -1;
    bool failureLogged_ = false;
};

} // namespace qrn
