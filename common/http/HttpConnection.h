// One connection of the host's HTTP server: its socket and parser, the
// requests it frames, the replies it writes and how it ends. Internal to
// QuarnCommon.
#pragma once

// Asio comes first: on Windows it includes winsock2.h before anything can
// include windows.h.
#include <asio.hpp>

#include "http/HttpRequestParser.h"

#include <Poco/Net/SocketAddress.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <string>

namespace qrn {

class HttpEventLoop;

/// A connection, held by one event loop and served on its strand: it reads,
/// frames requests with HttpRequestParser, hands whole ones to a handler,
/// writes the replies and answers what it refuses. The loop keeps it in the
/// list of its phase and closes it; every handler that runs for it holds a
/// reference, so it outlives them.
class HttpConnection : public std::enable_shared_from_this<HttpConnection>
{
public:
    enum Phase
    {
        Idle,      // no byte of a request yet
        Receiving, // a request is arriving
        Handling,  // a handler has the whole request
        Writing,   // the reply is going out
        Draining,  // refused or done: reading and dropping what still comes
        Closed,
        phaseCount = Closed,
    };

    /// After a refusal the client may still be sending what was refused; it
    /// is read and dropped within these bounds, so that closing does not
    /// reset the connection before the client has read its answer.
    static constexpr auto drainTime = std::chrono::milliseconds(500);
    static constexpr std::size_t drainBytes = 256 * 1024;
    /// Bytes read at once. A reporter's whole request fits; the buffer is a
    /// connection's main cost besides its socket.
    static constexpr std::size_t readChunk = 4096;

    HttpConnection(HttpEventLoop& owner, asio::ip::tcp::socket s);
    HttpConnection(const HttpConnection&) = delete;
    HttpConnection& operator=(const HttpConnection&) = delete;

    // --- on the loop's strand ---------------------------------------------

    /// Reads the first request.
    void start() { read(); }

    /// Answers `status` with `message` and closes. `reason`, the message
    /// without the client's bytes, is the kind of refusal its line is counted
    /// by; none: no line (another one tells of it).
    void refuse(int status, const std::string& message, const char* reason);

private:
    friend class HttpEventLoop;

    void read();
    void onRead(const asio::error_code& ec, std::size_t n);
    void serve();
    void handle(ParsedRequest request);
    void runHandler(ParsedRequest request, bool last, bool continueSent);
    void exchange(ParsedRequest parsed, bool last, bool continueSent);
    void write(std::string bytes, bool thenClose);
    void drain();

    HttpEventLoop& loop;
    asio::ip::tcp::socket socket;
    HttpRequestParser parser;
    Poco::Net::SocketAddress peer;
    Poco::Net::SocketAddress local;
    // The loop's bookkeeping: the phase, the place in its list, since when.
    Phase phase = Closed;
    std::list<std::shared_ptr<HttpConnection>>::iterator place;
    std::chrono::steady_clock::time_point since;
    std::string out;
    std::size_t drained = 0;
    /// What the request still arriving holds, as counted in the loop's
    /// unfinished bytes.
    std::size_t held = 0;
    int served = 0;
    bool reading = false;
    bool closeAfterWrite = false;
    bool continueSent = false;
    std::array<char, readChunk> buffer;
};

using HttpConnectionPtr = std::shared_ptr<HttpConnection>;

} // namespace qrn
