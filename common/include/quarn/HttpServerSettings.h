// How the host's HTTP server holds its connections.
#pragma once

#include <chrono>
#include <cstddef>

namespace qrn {

/// Timing and bounds of the HTTP server's connections. Connections are held
/// by one event loop and cost no thread while they wait, so these bounds,
/// not a number of threads, are what limits the clients.
struct HttpServerSettings
{
    /// A connection that waits this long for the first byte of a request
    /// (its first, or the next one on a kept-alive connection) is closed
    /// without a reply.
    std::chrono::milliseconds idleTimeout{5000};
    /// A request must arrive whole, head and body, within this of its first
    /// byte; otherwise it is answered 408 and its connection closed. A total,
    /// not a time between bytes, so that a client trickling a byte now and
    /// then cannot stretch it.
    std::chrono::milliseconds requestTimeout{10000};
    /// A reply the client does not take within this is dropped with its
    /// connection.
    std::chrono::milliseconds writeTimeout{10000};
    /// Open connections at most. Past it a new connection closes the one
    /// that has been idle longest; when none is idle, the one whose request
    /// has been arriving longest; a connection whose request is complete
    /// (being handled, or its reply being written) is never closed for a
    /// newcomer. When every open connection has a request in hand, the
    /// newcomer is closed. The limit on open files lowers it further (see
    /// WebApiBasic::start).
    std::size_t maxConnections = 16384;
    /// Open files kept free for everything else the process does (plugins,
    /// logs, the programs it launches and their pipes) where the limit on
    /// open files lowers the cap: the cap is at most that limit less these,
    /// and less one for each event loop, for a connection being taken in.
    /// A process that launches programs counts what they take; see
    /// WebApiBasic::reserveFiles for raising it while the server runs.
    std::size_t reservedFiles = 64;
    /// Bytes that requests still arriving may hold, over all connections:
    /// what their clients sent of them and the server keeps. Each loop keeps
    /// its share; past it the loop closes, without a reply, the connection
    /// whose request has been arriving longest until its requests fit again.
    /// A request that has arrived whole is never closed for it. Each request
    /// is bounded by HttpLimits as well (a head by 64 KiB, a body by 64 KiB),
    /// so this bounds what a crowd of large unfinished requests costs where
    /// the cap on connections alone would let them hold gigabytes.
    std::size_t maxUnfinishedBytes = 64 * 1024 * 1024;
    /// Requests served on one connection before it is closed.
    int maxRequestsPerConnection = 10000;
    /// Event loops, each holding its share of the connections on a thread
    /// of its own; 0 sizes them to the machine (one a core, 1 to 8).
    std::size_t eventLoops = 0;
    /// A loop runs the handlers of the routes that answer at once itself
    /// (WebApiBasic::RouteThreads::Loop), once a request has arrived whole.
    /// When every thread of a loop has been inside such a handler with none
    /// starting or ending for handlerStall, the loop gets one more thread, so
    /// that one that blocks nonetheless holds up no other connection for
    /// long; threads added so are ended once they have not been needed for
    /// half a minute. maxHandlerThreads bounds a loop's threads, its own
    /// included.
    std::chrono::milliseconds handlerStall{100};
    std::size_t maxHandlerThreads = 32;
    /// Threads for the handlers of every other route, apart from the loops:
    /// a handler that waits holds one of these, and requests beyond them
    /// wait for one in turn. The server's threads are thus at most
    /// eventLoops * maxHandlerThreads + routeThreads + 1 (its watch), however
    /// many requests come.
    std::size_t routeThreads = 32;
    /// Whole requests that may wait for a route thread; one past it is
    /// answered 503 and its connection closed.
    std::size_t maxWaitingRequests = 4096;
};

} // namespace qrn
