// The listening socket of the host's HTTP server: it accepts, deals the
// connections out to the event loops, keeps the cap on open connections
// and rides out a lack of file descriptors. Internal to QuarnCommon.
#pragma once

// Asio comes first: on Windows it includes winsock2.h before anything can
// include windows.h.
#include <asio.hpp>

#include <quarn/ThreadSafety.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace qrn {

class HttpEventLoop;
struct HttpServerContext;

/// The listening socket, on the first loop, deals the connections out to
/// the loops in turn. The cap on open connections is the settings' one,
/// lowered where the limit on open files calls for it.
class HttpListener
{
public:
    /// `loops` must not be empty and must outlive the listener.
    HttpListener(HttpServerContext& shared, const std::vector<std::unique_ptr<HttpEventLoop>>& loops);
    HttpListener(const HttpListener&) = delete;
    HttpListener& operator=(const HttpListener&) = delete;

    /// Binds `address`:`port` (port 0 takes a free one) and fits the cap.
    /// Throws Poco::Net::NetException when the address cannot be bound.
    void bind(const std::string& address, unsigned short port);
    /// Starts accepting, once the loops are ready to run.
    void startAccepting();
    /// Stops accepting and closes the socket; returns once done.
    void close();

    /// The port bound; 0 before bind().
    unsigned short port() const { return boundPort; }

    /// Keeps at least `files` open files free beside the connections from now
    /// on, lowering the cap where needed; a smaller figure changes nothing.
    void reserveFiles(std::size_t files);

private:
    void fitCapLocked() QRN_REQUIRES(capMutex);
    void accept();
    void onAccepted(HttpEventLoop& target, const asio::error_code& ec, asio::ip::tcp::socket socket);
    void onTaken();
    void acceptAfter(std::chrono::milliseconds pause);
    /// Sockets accepted and not yet taken in or closed by their loop, at
    /// most one per loop: each holds a descriptor the loops' counts do not.
    std::size_t takingInAtMost() const { return loops.size(); }

    HttpServerContext& shared;
    const std::vector<std::unique_ptr<HttpEventLoop>>& loops;
    asio::ip::tcp::acceptor acceptor;
    asio::strand<asio::io_context::executor_type> acceptStrand;
    asio::steady_timer retryTimer;
    std::size_t next = 0;
    /// On the accept strand: sockets handed to a loop not yet taken in, and
    /// whether accepting waits for one of them.
    std::size_t takingIn = 0;
    bool waitingForLoops = false;
    Mutex capMutex;
    /// Open files kept free beside the connections; only ever raised.
    std::size_t reservedFiles QRN_GUARDED_BY(capMutex) = 0;
    unsigned short boundPort = 0;
    bool stopping = false;
};

} // namespace qrn
