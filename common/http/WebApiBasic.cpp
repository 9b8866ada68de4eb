#include <quarn/WebApiBasic.h>

#include "base/Guarded.h"
#include "http/HttpServer.h"
#include <quarn/JsonReply.h>
#include "base/SharedLogger.h"
#include "http/RefusalLog.h"

#include <Poco/Logger.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/URI.h>

#include <algorithm>
#include <chrono>
#include <ostream>
#include <sstream>

namespace qrn {

namespace {

// The length of the body to read: without a length and without chunks the
// body is empty, and reading on would wait for the peer to close.
long long bodyLength(Poco::Net::HTTPServerRequest& request)
{
    if (request.getChunkedTransferEncoding())
        return -1;
    return request.hasContentLength() ? static_cast<long long>(request.getContentLength64()) : 0;
}

void sendJson(Poco::Net::HTTPServerResponse& response, Poco::Net::HTTPResponse::HTTPStatus status, int code,
              const std::string& msg)
{
    response.setStatusAndReason(status);
    response.setContentType("application/json");
    const std::string body = makeJsonDefault(code, msg);
    response.setContentLength(static_cast<std::streamsize>(body.size()));
    response.send() << body;
}

// What a route handler sees as its response: the reply, status and headers
// it writes stay here until it returns, and finish() hands them to the real
// response. Should the handler throw midway, nothing of what it wrote has
// reached the real response, which can still carry the 500 in its place (the
// host's own server would frame a partial reply as whole). It also gives the
// reply its Content-Length where handleRequest is called with the response of
// another server, such as POCO's, which would send a reply without one
// unframed and close the connection after it. Status, reason and headers
// start as the server set them and go out as the handler left them.
class BufferedResponse : public Poco::Net::HTTPServerResponse
{
public:
    explicit BufferedResponse(Poco::Net::HTTPServerResponse& real) : real_(real)
    {
        setVersion(real.getVersion());
        setStatusAndReason(real.getStatus(), real.getReason());
        for (const auto& field : real)
            add(field.first, field.second);
    }

    void sendContinue() override { real_.sendContinue(); }

    std::ostream& send() override
    {
        poco_assert(!sent());
        buffered_ = true;
        return body_;
    }

    // The replies that are not written through send() go out at once.
    void sendFile(const std::string& path, const std::string& mediaType) override
    {
        commit();
        real_.sendFile(path, mediaType);
    }
    void sendBuffer(const void* buffer, std::size_t length) override
    {
        commit();
        real_.sendBuffer(buffer, length);
    }
    void redirect(const std::string& uri, HTTPStatus status) override
    {
        commit();
        real_.redirect(uri, status);
    }
    void requireAuthentication(const std::string& realm) override
    {
        commit();
        real_.requireAuthentication(realm);
    }

    bool sent() const override { return buffered_ || real_.sent(); }

    /// Sends what the handler wrote to send(), if it did.
    void finish()
    {
        if (!buffered_ || real_.sent())
            return;
        commit();
        const std::string body = body_.str();
        if (!real_.getChunkedTransferEncoding())
            real_.setContentLength64(static_cast<Poco::UInt64>(body.size()));
        real_.send().write(body.data(), static_cast<std::streamsize>(body.size()));
    }

private:
    void commit()
    {
        real_.clear();
        real_.setVersion(getVersion());
        real_.setStatusAndReason(getStatus(), getReason());
        for (const auto& field : *this)
            real_.add(field.first, field.second);
    }

    Poco::Net::HTTPServerResponse& real_;
    std::ostringstream body_;
    bool buffered_ = false;
};

} // namespace

std::shared_ptr<WebApiBasic> WebApiBasic::instance()
{
    static std::shared_ptr<WebApiBasic> api = std::make_shared<WebApiBasic>();
    return api;
}

// The registry's refusals and its server's are counted by kind together, so
// that a client cannot fill the log with either; at most one line of a kind
// in this time after its first.
WebApiBasic::WebApiBasic() : refusals_(std::make_shared<RefusalLog>(logger(), std::chrono::seconds(10)))
{
}

WebApiBasic::~WebApiBasic()
{
    stop();
}

void WebApiBasic::apiRegist(std::string route, Handler handler)
{
    apiRegist(std::move(route), std::move(handler), RouteThreads::Pool);
}

void WebApiBasic::apiRegist(std::string route, Handler handler, RouteThreads threads)
{
    MutexLock lock(routesMutex_);
    if (!handler)
        routes_.erase(route);
    else
        routes_[std::move(route)] = Route{std::move(handler), threads};
}

bool WebApiBasic::runsOnLoop(const std::string& target) const
{
    // The path as handleRequest routes by: the plain case without a parse.
    std::string path;
    if (!target.empty() && target[0] == '/' && target.find('%') == std::string::npos)
    {
        path = target.substr(0, target.find('?'));
    }
    else
    {
        try
        {
            path = Poco::URI(target).getPath();
        }
        catch (const Poco::Exception&)
        {
            return true; // refused at once by handleRequest
        }
    }
    MutexLock lock(routesMutex_);
    const auto it = routes_.find(path);
    return it == routes_.end() || it->second.threads == RouteThreads::Loop;
}

WebApiBasic::Handler WebApiBasic::find(const std::string& route) const
{
    MutexLock lock(routesMutex_);
    const auto it = routes_.find(route);
    return it == routes_.end() ? Handler() : it->second.handler;
}

void WebApiBasic::start(const std::string& address, unsigned short port)
{
    MutexLock lock(serverMutex_);
    if (server_)
        throw Poco::IllegalStateException("HTTP server already runs", std::to_string(port_));
    HttpLimits limits;
    limits.maxBody = limits_.maxBody;
    auto server = std::make_unique<HttpServer>(
        [this](Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) {
            handleRequest(request, response);
        },
        [this](const std::string& target) { return runsOnLoop(target); }, settings_, limits, refusals_);
    server->start(address, port);
    port_ = server->port();
    server_ = std::move(server);
}

unsigned short WebApiBasic::port() const
{
    MutexLock lock(serverMutex_);
    return port_;
}

void WebApiBasic::setServerSettings(const HttpServerSettings& settings)
{
    MutexLock lock(serverMutex_);
    settings_ = settings;
}

HttpServerSettings WebApiBasic::serverSettings() const
{
    MutexLock lock(serverMutex_);
    return settings_;
}

void WebApiBasic::reserveFiles(std::size_t files)
{
    MutexLock lock(serverMutex_);
    settings_.reservedFiles = std::max(settings_.reservedFiles, files);
    if (server_)
        server_->reserveFiles(files);
}

std::size_t WebApiBasic::openConnections() const
{
    MutexLock lock(serverMutex_);
    return server_ ? server_->openConnections() : 0;
}

void WebApiBasic::stop()
{
    std::unique_ptr<HttpServer> server;
    {
        MutexLock lock(serverMutex_);
        server = std::move(server_);
        port_ = 0;
    }
    // Outside the lock: handlers that run to their end may ask for the port.
    if (server)
        server->stop();
}

namespace {

// A refusal of the registry itself: logged with the route's path (unless
// `refusals` holds the line back: its kind is the status and the message,
// never `why`, which may quote the client), answered with the JSON body, and
// the connection closed, since the rest of the request may not have been
// read.
void refuse(RefusalLog& refusals, Poco::Net::HTTPServerResponse& response, int status, const std::string& path,
            const std::string& why, const std::string& message)
{
    if (refusals.admit(status, message))
    {
        poco_error_f2(logger(), "request on '%s' refused: %s", path, why);
    }
    if (response.sent())
        return;
    response.setKeepAlive(false);
    sendJson(response, static_cast<Poco::Net::HTTPResponse::HTTPStatus>(status), -1, message);
}

} // namespace

void WebApiBasic::handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response)
{
    std::string path;
    // Whatever a handler throws is its own failure: a SyntaxException from
    // its own parsing is not a malformed request. A handler that throws
    // leaves nothing on the wire: what it wrote is dropped with `buffered`
    // and the 500 goes out instead.
    const auto describe = [&path](const std::string& what) {
        return "exception in handler of '" + path + "': " + what;
    };
    const auto failed = [&response] {
        if (response.sent())
            return;
        response.setKeepAlive(false);
        sendJson(response, Poco::Net::HTTPResponse::HTTP_INTERNAL_SERVER_ERROR, -1, "internal error");
    };

    Handler handler;
    RequestParams params;
    bool answered = false;
    const bool read = guarded(
        Poco::Message::PRIO_CRITICAL, "reading a request",
        [&] {
            try
            {
                path = Poco::URI(request.getURI()).getPath();
                const std::string& method = request.getMethod();
                if (method != Poco::Net::HTTPRequest::HTTP_GET && method != Poco::Net::HTTPRequest::HTTP_POST)
                {
                    response.set("Allow", "GET, POST");
                    sendJson(response, Poco::Net::HTTPResponse::HTTP_METHOD_NOT_ALLOWED, -1, "method not allowed");
                    answered = true;
                    return;
                }
                params = readRequestParameters(request.getURI(), request.getContentType(), request.stream(),
                                               bodyLength(request), limits_);
            }
            catch (const RequestLimitException& e)
            {
                refuse(*refusals_, response, e.status(), path, e.message(), e.message());
                answered = true;
                return;
            }
            catch (const Poco::SyntaxException& e)
            {
                refuse(*refusals_, response, 400, path, e.displayText(), "malformed request");
                answered = true;
                return;
            }
            handler = find(path);
            if (!handler)
            {
                sendJson(response, Poco::Net::HTTPResponse::HTTP_NOT_FOUND, -1, "route not found: " + path);
                answered = true;
            }
        },
        describe);
    if (!read)
    {
        failed();
        return;
    }
    if (answered)
        return;

    const bool served = guarded(
        Poco::Message::PRIO_CRITICAL, "serving a request",
        [&] {
            BufferedResponse buffered(response);
            handler(request, buffered, params);
            buffered.finish();
        },
        describe);
    if (!served)
        failed();
}

} // namespace qrn
