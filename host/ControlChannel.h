// The channel on which the running host takes control requests
// (`quarn-host stop NAME` and the others), both of its ends: the host's,
// which listens, and the client's, which asks once.
//
// On Linux a Unix stream socket, by default "quarn-host.sock" in the home:
// a host is known by its home, and a client finds it with the same --home.
// The file is made with mode 0600, so that the kernel lets only the host's
// user (and root) connect; the host checks each peer's user again
// (SO_PEERCRED), should the mode be changed. On Windows a named pipe whose
// name is made from the home, with an ACL that admits the host's own user,
// SYSTEM and the Administrators.
#pragma once

#include "ControlProtocol.h"

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace Poco {
class Logger;
}

namespace qrn {

/// The channel's file (Linux) or pipe name (Windows) for the home `home`
/// when `given` (the --control option) is empty; else `given`, a relative
/// path taken in the home.
std::string controlAddress(const std::string& home, const std::string& given);

/// The host's end cannot be opened: another host answers on it, or it
/// cannot be made (the folder cannot be written, the path is too long).
/// what() is the line for the operator.
class ControlChannelError : public std::runtime_error
{
public:
    enum class Kind
    {
        taken,      ///< a live host listens on it
        cannotMake, ///< any other reason
    };
    ControlChannelError(Kind kind_, const std::string& what) : std::runtime_error(what), kind(kind_) {}
    Kind kind;
};

/// What the host answers a request with.
using ControlHandler = std::function<ControlReply(const ControlRequest&)>;

/// The host's end. The constructor makes the channel, replacing a stale one
/// that no one listens on; serve() answers requests on a thread of its own,
/// one connection at a time, each bounded in length and in the time the
/// peer takes to send and to read; the destructor ends the thread (after the
/// request it is answering) and removes the channel.
class ControlChannel
{
public:
    /// Throws ControlChannelError.
    ControlChannel(const std::string& address, Poco::Logger& logger);
    ~ControlChannel();
    ControlChannel(const ControlChannel&) = delete;
    ControlChannel& operator=(const ControlChannel&) = delete;

    /// Starts answering requests with `handler`. Called once.
    void serve(ControlHandler handler);
    /// Ends the thread and removes the channel; the destructor calls it.
    void close();

    const std::string& address() const { return address_; }

    /// How long a peer may take to send its request, and to read the reply.
    static constexpr std::chrono::seconds peerDeadline{5};

    class Impl;

private:
    std::string address_;
    std::unique_ptr<Impl> impl_;
};

/// The reply to one request, as the host's thread writes it: `bytes` is
/// what the peer sent (a line, or what came before the deadline or the
/// close), `timedOut` whether it stopped sending before its newline.
std::string answerControlBytes(const std::string& bytes, bool timedOut, const ControlHandler& handler);

/// What the client's end got.
struct ControlExchange
{
    enum class Result
    {
        answered,   ///< `reply` holds the host's line
        noHost,     ///< nothing listens there (`problem` says what was found)
        notAllowed, ///< the system refused the connection to this user
        noAnswer,   ///< connected, but no whole reply within the deadline
        broken,     ///< anything else (`problem` says what)
    };
    Result result = Result::broken;
    std::string reply; ///< without its newline
    std::string problem;
};

/// Sends `requestLine` to the host listening on `address` and waits up to
/// `deadline` (from the connect to the reply's newline) for its reply.
ControlExchange askHost(const std::string& address, const std::string& requestLine, std::chrono::milliseconds deadline);

} // namespace qrn
