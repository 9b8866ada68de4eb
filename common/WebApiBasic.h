// The host's HTTP server and its registry of routes.
#pragma once

#include "HttpServerSettings.h"
#include "QuarnCommonExport.h"
#include "RequestParameters.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace Poco::Net {
class HTTPServerRequest;
class HTTPServerResponse;
} // namespace Poco::Net

namespace qrn {

class HttpServer;

/// The process-wide route registry and the HTTP server that serves it.
///
/// Requests are framed strictly before anything acts on them (RFC 9112): a
/// request whose length is ambiguous or invalid, whose request line holds
/// bytes that are not allowed, or whose version is not HTTP/1.x is refused
/// with 400 (505, 501 where those apply) and its connection closed; a
/// handler only ever sees a request whose head and body have arrived whole,
/// and one that does not arrive whole within 10 s of its first byte is
/// answered 408. Every answer is HTTP/1.1 and carries a makeJsonDefault
/// body.
///
/// A request is routed by its URI path, compared exactly (after percent
/// decoding); GET and POST are accepted. The handler gets the request's
/// parameters by name, from the query string and from an
/// application/x-www-form-urlencoded body (see readRequestParameters).
/// Answers the server gives on its own, each with a makeJsonDefault body:
/// 404 for an unknown route, 405 for another method, 400 or 413 for a request
/// beyond the bounds of RequestLimits, or that cannot be decoded, 431 for a
/// head beyond 64 KiB as a whole, and 500 when
/// a handler throws, whatever it throws, before it has sent anything (the
/// exception is logged at critical level).
///
/// What a handler writes to the stream of its response's send() is collected
/// and goes out when the handler returns, with its Content-Length, so the
/// connection stays open for the client's next request; a handler that
/// throws after writing there has its partial reply replaced by the 500.
///
/// Connections are held by one event loop: a client that connects and sends
/// nothing, or sends a byte now and then, holds no thread, only its bounds
/// (HttpServerSettings: idle and request timeouts, a cap on open
/// connections). Handlers run on the server's handler threads, several at
/// once, and only once their request has arrived whole.
class QRN_COMMON_API WebApiBasic
{
public:
    using Handler = std::function<void(Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse&,
                                       const std::unordered_map<std::string, std::string>&)>;

    /// Handler threads at most: more than the usual few are started only
    /// while handlers are slow to return, so that one that blocks does not
    /// hold up the requests behind it.
    static constexpr int maxThreads = 256;

    static std::shared_ptr<WebApiBasic> instance();

    WebApiBasic();
    ~WebApiBasic();
    WebApiBasic(const WebApiBasic&) = delete;
    WebApiBasic& operator=(const WebApiBasic&) = delete;

    /// Registers `handler` for `route`, replacing any earlier handler of the
    /// same route. Any thread may call it, also while the server runs.
    void apiRegist(std::string route, Handler handler);

    /// The handler registered for `route`, or an empty function.
    Handler find(const std::string& route) const;

    /// Starts serving on `address`:`port`; port 0 takes any free port.
    /// Throws Poco::Exception when the address cannot be bound, or when the
    /// server already runs.
    void start(const std::string& address, unsigned short port);

    /// The port the server is bound to; 0 when it does not run.
    unsigned short port() const;

    /// The connection bounds the next start() uses; the defaults are those
    /// of HttpServerSettings. A server that runs keeps the ones it started
    /// with. Where the process may open fewer files than maxConnections,
    /// start() lowers the cap to fit and logs it.
    void setServerSettings(const HttpServerSettings& settings);
    HttpServerSettings serverSettings() const;

    /// Connections open now; 0 when the server does not run.
    std::size_t openConnections() const;

    /// Stops accepting, closes the open connections and waits for the
    /// handlers that run. Does nothing when the server does not run.
    void stop();

    /// Serves one request: routing, parameters and the answers listed above.
    /// The server calls it for every request.
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response);

    const RequestLimits& limits() const { return limits_; }

private:
    mutable std::mutex routesMutex_;
    std::unordered_map<std::string, Handler> routes_;

    mutable std::mutex serverMutex_;
    std::unique_ptr<HttpServer> server_;
    HttpServerSettings settings_;
    unsigned short port_ = 0;
    RequestLimits limits_;
};

} // namespace qrn
