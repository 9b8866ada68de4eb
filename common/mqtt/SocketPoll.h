// Waiting on a few native sockets at once, without select()'s bound on
// descriptor numbers: a process that holds thousands of connections may
// open a socket numbered past it. Internal to QuarnCommon.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace qrn {

struct PolledSocket
{
    std::intptr_t handle = -1; ///< a descriptor, or a SOCKET on Windows
    bool wantRead = false;
    bool wantWrite = false;
    bool readable = false; ///< set by pollSockets: readable, or closed by the peer
    bool writable = false; ///< set by pollSockets
    bool failed = false;   ///< set by pollSockets: an error is pending on it
};

/// Waits until one of `sockets` is ready or `timeout` passes. Returns false
/// when interrupted by a signal; throws Poco::IOException on any other
/// failure.
bool pollSockets(PolledSocket* sockets, std::size_t count, std::chrono::milliseconds timeout);

/// Whether errno, as a socket call left it, says the call would have blocked.
bool lastSocketCallWouldBlock();

/// The error pending on a socket (SO_ERROR), such as why a connection
/// failed, in words; empty when there is none.
std::string pendingSocketError(std::intptr_t handle);

/// Ends both directions of a connection at once, without closing the
/// socket: its owner's next read sees the end and closes it as it would
/// any other.
void shutdownSocket(std::intptr_t handle);

} // namespace qrn
