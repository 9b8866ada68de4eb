#include "http/HttpConnection.h"

#include "base/LogText.h"
#include "base/SharedLogger.h"
#include "base/Guarded.h"
#include "http/HttpEventLoop.h"
#include "http/HttpExchange.h"
#include "http/HttpServerContext.h"
#include "http/RefusalLog.h"
#include <quarn/JsonReply.h>

#include <Poco/Logger.h>

#include <algorithm>
#include <utility>

namespace qrn {

namespace {

using Clock = std::chrono::steady_clock;

const std::string continueLine = "HTTP/1.1 100 Continue\r\n\r\n";

} // namespace

HttpConnection::HttpConnection(HttpEventLoop& owner, asio::ip::tcp::socket s)
    : loop(owner), socket(std::move(s)), parser(owner.shared.limits)
{
}

void HttpConnection::read()
{
    if (reading)
        return;
    reading = true;
    socket.async_read_some(
        asio::buffer(buffer),
        asio::bind_executor(loop.strand, [this, self = shared_from_this()](const asio::error_code& ec, std::size_t n) {
            reading = false;
            onRead(ec, n);
        }));
}

void HttpConnection::onRead(const asio::error_code& ec, std::size_t n)
{
    if (phase == Closed)
        return;
    if (ec)
    {
        // POCO's debug macros are compiled out of release builds.
        if (phase == Receiving && logger().debug())
            logger().debug("connection closed in the middle of a request; nothing was done with it");
        loop.close(*this);
        return;
    }
    if (phase == Draining || closeAfterWrite)
    {
        drained += n;
        if (drained >= drainBytes)
            loop.close(*this);
        else
            read();
        return;
    }
    parser.feed(buffer.data(), n);
    serve();
}

/// Acts on what the parser holds: a whole request goes to a handler, an
/// error is answered, otherwise more is read.
void HttpConnection::serve()
{
    switch (parser.parse())
    {
    case HttpRequestParser::Result::Error:
        refuse(parser.errorStatus(), parser.errorMessage(), parser.errorReason());
        return;
    case HttpRequestParser::Result::Complete:
        handle(parser.take());
        loop.account(*this);
        return;
    case HttpRequestParser::Result::NeedMore:
        break;
    }
    // The request's time runs from its first byte, so entering Receiving
    // once is all the bookkeeping a trickle gets.
    if (parser.inRequest() && phase == Idle)
        loop.enter(*this, Receiving);
    loop.account(*this);
    loop.keepUnfinishedInBudget();
    if (phase == Closed)
        return;
    if (parser.awaitingBody() && parser.current().expectContinue && !continueSent)
    {
        continueSent = true;
        asio::async_write(socket, asio::buffer(continueLine),
                          asio::bind_executor(loop.strand, [this, self = shared_from_this()](const asio::error_code& ec,
                                                                                             std::size_t) {
                              if (ec)
                                  loop.close(*this);
                          }));
    }
    read();
}

void HttpConnection::handle(ParsedRequest request)
{
    HttpServerContext& shared = loop.shared;
    const bool onLoop = shared.runsOnLoop(request.target);
    if (!onLoop && shared.routeRequests >= shared.settings.routeThreads + shared.settings.maxWaitingRequests)
    {
        if (const std::size_t n = shared.routesBusy.due())
            logger().warning("HTTP server: " + std::to_string(shared.routeRequests.load()) +
                             " requests are handled or wait for a route thread; a new one was answered 503 (" +
                             std::to_string(n) + " times)");
        refuse(503, "server busy", nullptr);
        return;
    }
    ++served;
    const bool last = served >= shared.settings.maxRequestsPerConnection;
    const bool sentContinue = continueSent;
    continueSent = false;
    loop.enter(*this, Handling);
    if (!onLoop)
    {
        // A route that may wait runs on a route thread: it holds up no
        // loop, and past the pool's threads it waits for one in turn.
        ++shared.routeRequests;
        shared.routeThreads.start(
            [this, self = shared_from_this(), request = std::move(request), last, sentContinue]() mutable {
                if (!loop.shared.routesStopping)
                    runHandler(std::move(request), last, sentContinue);
                --loop.shared.routeRequests;
            });
        return;
    }
    // Off the strand: the loop's thread runs the handler next, without a
    // hand-over to another thread; should it block, the watch gives the
    // loop another thread, which then carries on with the strand's work.
    asio::post(loop.io, [this, self = shared_from_this(), request = std::move(request), last, sentContinue]() mutable {
        ++loop.inHandlers;
        loop.lastHandlerEvent = Clock::now().time_since_epoch().count();
        runHandler(std::move(request), last, sentContinue);
        --loop.inHandlers;
        loop.lastHandlerEvent = Clock::now().time_since_epoch().count();
    });
}

void HttpConnection::runHandler(ParsedRequest request, bool last, bool sentContinue)
{
    guarded(
        Poco::Message::PRIO_CRITICAL, "serving an HTTP request",
        [&] { exchange(std::move(request), last, sentContinue); },
        [](const std::string& what) { return "HTTP request failed: " + what; });
}

/// Off the strand: runs the handler and hands the reply's bytes back.
void HttpConnection::exchange(ParsedRequest parsed, bool last, bool sentContinue)
{
    const bool head = parsed.method == "HEAD";
    bool keepAlive = parsed.keepAlive && !last;
    std::string bytes;
    try
    {
        ServerResponse response;
        {
            ServerRequest request(std::move(parsed), peer, local, *loop.shared.params, response);
            loop.shared.dispatch(request, response);
        }
        // A handler (or the registry's own refusal) may ask to close.
        keepAlive = keepAlive && response.getKeepAlive();
        if (response.continueRequested() && !sentContinue)
            bytes = continueLine;
        bytes += response.serialize(keepAlive, head);
    }
    catch (...)
    {
        // The dispatch answers whatever a handler throws; what is left
        // (memory running out) ends the connection rather than leave it
        // waiting for a reply that never comes.
        asio::post(loop.strand, [this, self = shared_from_this()] { loop.close(*this); });
        throw;
    }
    asio::post(loop.strand, [this, self = shared_from_this(), bytes = std::move(bytes), keepAlive]() mutable {
        write(std::move(bytes), !keepAlive);
    });
}

void HttpConnection::write(std::string bytes, bool thenClose)
{
    if (phase == Closed)
        return;
    out = std::move(bytes);
    closeAfterWrite = thenClose;
    loop.enter(*this, Writing);
    asio::async_write(socket, asio::buffer(out),
                      asio::bind_executor(loop.strand,
                                          [this, self = shared_from_this()](const asio::error_code& ec, std::size_t) {
                                              if (phase == Closed)
                                                  return;
                                              std::string().swap(out);
                                              if (ec)
                                              {
                                                  loop.close(*this);
                                                  return;
                                              }
                                              if (closeAfterWrite)
                                              {
                                                  drain();
                                                  return;
                                              }
                                              loop.enter(*this, parser.inRequest() ? Receiving : Idle);
                                              // Requests that came pipelined behind this one are
                                              // served next.
                                              serve();
                                          }));
}

/// The send side is shut, and what the client still sends is read and
/// dropped until it closes or a bound is reached.
void HttpConnection::drain()
{
    asio::error_code ignored;
    socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    drained = 0;
    loop.enter(*this, Draining);
    read();
}

void HttpConnection::refuse(int status, const std::string& message, const char* reason)
{
    // The same line as the route registry's own refusals, where the
    // request line was read: the path, cut to a bound, never the query.
    HttpServerContext& shared = loop.shared;
    const std::string& target = parser.current().target;
    const bool logLine = reason != nullptr && shared.refusals->admit(status, reason);
    if (logLine && !target.empty())
    {
        const std::string path = logText(target.substr(0, target.find('?')), logTextLimit, CutNote::None);
        poco_error_f2(logger(), "request on '%s' refused: %s", path, message);
    }
    else if (logLine)
    {
        poco_error_f1(logger(), "request refused: %s", message);
    }
    ServerResponse response;
    response.setStatusAndReason(static_cast<Poco::Net::HTTPResponse::HTTPStatus>(status));
    response.setContentType("application/json");
    response.send() << makeJsonDefault(-1, message);
    // Nothing more is parsed on this connection: what the refused request
    // held goes now, not when a client that does not read is dropped.
    parser = HttpRequestParser(shared.limits);
    loop.account(*this);
    // A read may still be out; what it brings is dropped.
    write(response.serialize(false, false), true);
}

} // namespace qrn
