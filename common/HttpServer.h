// The host's HTTP server: connections on one event loop, whole requests to
// handler threads. Internal to QuarnCommon.
#pragma once

#include "HttpRequestParser.h"
#include "HttpServerSettings.h"

#include <functional>
#include <memory>
#include <string>

namespace Poco::Net {
class HTTPServerRequest;
class HTTPServerResponse;
} // namespace Poco::Net

namespace qrn {

/// Serves one request: given the request and the response to fill.
using RequestDispatch = std::function<void(Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse&)>;

/// One event-loop thread owns every connection: it accepts, reads, frames
/// requests with HttpRequestParser, enforces the timeouts and writes the
/// replies, never blocking on a client. A request whose head and body are
/// complete goes to a handler thread; its reply comes back to the loop to be
/// written. An idle or trickling client therefore costs a few kilobytes and
/// no thread.
class HttpServer
{
public:
    HttpServer(RequestDispatch dispatch, const HttpServerSettings& settings, const HttpLimits& limits);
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

    /// Stops accepting, closes every connection, lets the handlers that run
    /// finish (their replies are dropped) and ends the threads.
    void stop();

private:
    struct Loop;
    std::unique_ptr<Loop> loop_;
};

} // namespace qrn
