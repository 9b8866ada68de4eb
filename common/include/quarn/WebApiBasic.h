// The host's HTTP server and its registry of routes.
#pragma once

#include <quarn/HttpServerSettings.h>
#include <quarn/QuarnCommonExport.h>
#include <quarn/RequestParameters.h>
#include <quarn/ThreadSafety.h>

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
class RefusalLog;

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
/// connections). Handlers run, several at once, only once their request has
/// arrived whole: on the server's route threads, or on its event loops for
/// the routes registered to answer at once (RouteThreads).
class QRN_COMMON_API WebApiBasic
{
public:
    using Handler = std::function<void(Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse&,
                                       const std::unordered_map<std::string, std::string>&)>;

    /// Handler threads at most of one event loop in earlier versions; the
    /// server's threads are now bounded by its settings (HttpServerSettings:
    /// eventLoops, maxHandlerThreads, routeThreads).
    static constexpr int maxThreads = 256;

    /// Where the handler of a route runs.
    enum class RouteThreads
    {
        /// On the server's route threads, a bounded pool apart from the event
        /// loops: the handler may wait on anything (another service, a lock,
        /// a plugin's own work) and holds up no connection and no route of
        /// the loops meanwhile. Requests beyond the pool's threads wait for
        /// one in turn. What apiRegist(route, handler) gives.
        Pool,
        /// On the event loop that read the request, with no hand-over between
        /// threads: for a handler that answers at once and never waits (the
        /// report route, the status route). Should one block nonetheless,
        /// its loop gets another thread after a while (maxHandlerThreads).
        Loop,
    };

    static std::shared_ptr<WebApiBasic> instance();

    WebApiBasic();
    ~WebApiBasic();
    WebApiBasic(const WebApiBasic&) = delete;
    WebApiBasic& operator=(const WebApiBasic&) = delete;

    /// Registers `handler` for `route`, replacing any earlier handler of the
    /// same route. Any thread may call it, also while the server runs.
    void apiRegist(std::string route, Handler handler);
    /// The same, choosing where the handler runs.
    void apiRegist(std::string route, Handler handler, RouteThreads threads);

    /// The handler registered for `route`, or an empty function.
    Handler find(const std::string& route) const;

    /// Whether the request to `target` (path and query, as sent) is served on
    /// its event loop: one for a route registered RouteThreads::Loop, and any
    /// the registry answers itself (no such route); false for the others.
    bool runsOnLoop(const std::string& target) const;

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

    /// Keeps at least `files` open files free beside the server's
    /// connections (HttpServerSettings::reservedFiles), for the server that
    /// runs and the next start(); a smaller figure than the one in force
    /// changes nothing. A host that launches programs calls it as their
    /// number grows, so that their pipes always find descriptors.
    void reserveFiles(std::size_t files);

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
    struct Route
    {
        Handler handler;
        RouteThreads threads = RouteThreads::Pool;
    };
    mutable Mutex routesMutex_;
    std::unordered_map<std::string, Route> routes_ QRN_GUARDED_BY(routesMutex_);

    mutable Mutex serverMutex_;
    std::unique_ptr<HttpServer> server_ QRN_GUARDED_BY(serverMutex_);
    HttpServerSettings settings_ QRN_GUARDED_BY(serverMutex_);
    unsigned short port_ QRN_GUARDED_BY(serverMutex_) = 0;
    RequestLimits limits_;
    /// Which refused requests get an error line; shared with the server.
    std::shared_ptr<RefusalLog> refusals_;
};

} // namespace qrn
