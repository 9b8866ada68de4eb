// The host's HTTP server: connections on event loops, whole requests to
// handler threads. Internal to QuarnCommon.
#pragma once

#include "http/HttpRequestParser.h"
#include "http/HttpServerContext.h"
#include <quarn/HttpServerSettings.h>

#include <memory>
#include <string>

namespace qrn {

class RefusalLog;

/// Event loops own the connections: they accept, read, frame requests with
/// HttpRequestParser, enforce the timeouts and write the replies, never
/// blocking on a client. A request whose head and body are complete is
/// handled on its loop, or, unless its route answers at once, on a route
/// thread of a bounded pool; its reply comes back to the loop to be written.
/// An idle or trickling client therefore costs a few kilobytes and no
/// thread, and a handler that waits holds up no loop.
///
/// The parts: HttpListener accepts and keeps the cap, HttpEventLoop runs an
/// io_context and holds its connections, HttpConnection serves one
/// connection; this class puts them together and watches the loops.
class HttpServer
{
public:
    /// `refusals` decides which refused requests get an error line (the
    /// server's own refusals and any its dispatch counts there); none: one
    /// of the server's own.
    HttpServer(RequestDispatch dispatch, RunsOnLoop runsOnLoop, const HttpServerSettings& settings,
               const HttpLimits& limits, std::shared_ptr<RefusalLog> refusals = nullptr);
    /// Stops the server.
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    /// Binds `address`:`port` (port 0 takes a free one) and starts serving.
    /// Throws Poco::Exception when the address cannot be resolved or bound.
    void start(const std::string& address, unsigned short port);

    /// The port bound; 0 before start.
    unsigned short port() const;

    /// Connections open now.
    std::size_t openConnections() const;

    /// Keeps at least `files` open files free beside the connections from now
    /// on, lowering the cap where the limit on open files calls for it; a
    /// smaller figure than the one in force changes nothing. Connections past
    /// a lowered cap are closed as newcomers come, as past any cap.
    void reserveFiles(std::size_t files);

    /// Stops accepting, closes every connection, lets the handlers that run
    /// finish (their replies are dropped) and ends the threads.
    void stop();

private:
    struct Parts;
    std::unique_ptr<Parts> parts_;
};

} // namespace qrn
