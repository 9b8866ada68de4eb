/*
 * Serves HTTP/1.1 on one accepted socket per connection object, from the first byte read to the
 * close. Bytes go from the socket into the parser, each whole request goes to the dispatch
 * function, and the handler fills a response held in memory that is serialized and sent once the
 * handler has returned. Errors and timeouts in the middle of a request are answered with a JSON
 * refusal, after which the connection ends. Connections enter themselves in a shared registry,
 * through which stopAll() can shut their sockets from another thread.
 */
#include "HttpConnection.h"

#include "JsonReply.h"
#include "Logging.h"

#include <Poco/Exception.h>
#include <Poco/FileStream.h>
#include <Poco/Logger.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/StreamCopier.h>
#include <Poco/String.h>

#include <sys/types.h>
#if !defined(_WIN32)
#include <sys/socket.h>
#endif

namespace qrn {

namespace {

#if defined(MSG_NOSIGNAL)
// A peer that has gone must not raise SIGPIPE in a process that did not
// ask for it.
constexpr int sendFlags = MSG_NOSIGNAL;
#else
constexpr int sendFlags = 0;
#endif

const std::string continueLine = "HTTP/1.1 100 Continue\r\n\r\n";

Poco::Logger& logger()
{
    static Poco::Logger& instance = Poco::Logger::get(logName());
    return instance;
}

// Header values a handler set go out on one line each: a line break in one
// would let it add fields or end the head.
std::string oneLine(const std::string& text)
{
    // Each bad character becomes one space, so the length stays the same: "a\r\nb" turns into "a",
    // two spaces and "b".
    std::string out = text;
    for (char& c : out)
        if (c == '\r' || c == '\n' || c == '\0')
            c = ' ';
    return out;
}

// serialize() writes the length and the connection field itself from the real body and the
// keep-alive decision. A handler's own copy could contradict them and make the client misjudge
// where the reply ends, so these names are skipped in any letter case.
bool isFramingField(const std::string& name)
{
    return Poco::icompare(name, "Content-Length") == 0 || Poco::icompare(name, "Transfer-Encoding") == 0 ||
           Poco::icompare(name, "Connection") == 0;
}

/// Writes all of `bytes`; false when the peer is gone.
bool sendAll(Poco::Net::StreamSocket& socket, const std::string& bytes)
{
    std::size_t sent = 0;
    try
    {
        // sendBytes may accept only part of the data, so the loop goes on from the first unsent
        // byte. A send timeout arrives as a Poco exception and counts as a peer that is gone.
        while (sent < bytes.size())
        {
            const int n = socket.sendBytes(bytes.data() + sent, static_cast<int>(bytes.size() - sent), sendFlags);
            if (n <= 0)
                return false;
            sent += static_cast<std::size_t>(n);
        }
    }
    catch (const Poco::Exception&)
    {
        return false;
    }
    return true;
}

class HttpConnection : public Poco::Net::TCPServerConnection
{
public:
    HttpConnection(const Poco::Net::StreamSocket& socket, RequestDispatch dispatch, ConnectionSettings settings,
                   std::shared_ptr<ConnectionRegistry> registry, Poco::Net::HTTPServerParams::Ptr params)
        : Poco::Net::TCPServerConnection(socket), dispatch_(std::move(dispatch)), settings_(std::move(settings)),
          registry_(std::move(registry)), params_(std::move(params)), parser_(settings_.limits)
    {
    }

    void run() override
    {
        Poco::Net::StreamSocket& s = socket();
        // add() refuses once stopAll() has run, so a connection accepted late ends here without
        // reading anything.
        if (!registry_->add(s))
            return;
        try
        {
            serve(s);
        }
        catch (const Poco::Exception& e)
        {
            if (logger().debug())
                logger().debug("connection ended: " + e.displayText());
        }
        catch (const std::exception& e)
        {
            if (logger().debug())
                logger().debug(std::string("connection ended: ") + e.what());
        }
        // The registry holds the bare address of this socket, so the entry must be gone before the
        // connection object is destroyed. Both handlers above fall through to this line for that
        // reason.
        registry_->remove(s);
    }

private:
    using Clock = std::chrono::steady_clock;

    // Alternates between draining the parser and reading more bytes. Returning from here is what
    // ends the connection; the paths that owe the client an explanation call refuse() first.
    void serve(Poco::Net::StreamSocket& s)
    {
        s.setSendTimeout(Poco::Timespan(std::chrono::duration_cast<std::chrono::microseconds>(settings_.requestTimeout).count()));
        int served = 0;
        bool continueSent = false;
        Clock::time_point requestStart;
        bool timing = false;
        char buffer[16 * 1024];
        for (;;)
        {
            // Whole requests already buffered (pipelined) are served first.
            for (;;)
            {
                const HttpRequestParser::Result r = parser_.parse();
                if (r == HttpRequestParser::Result::Error)
                {
                    refuse(s, parser_.errorStatus(), parser_.errorMessage());
                    return;
                }
                if (r == HttpRequestParser::Result::NeedMore)
                    break;
                // The next request gets its own deadline and its own 100 Continue.
                timing = false;
                continueSent = false;
                ++served;
                // With maxRequests at 100, the 100th request is still served, but its reply says
                // close and the loop ends.
                if (!serveOne(s, parser_.take(), served >= settings_.maxRequests))
                    return;
            }
            // The client may hold its body back until it sees this line. The flag keeps it to one
            // per request, since the loop passes here again after each partial read.
            if (parser_.awaitingBody() && parser_.current().expectContinue && !continueSent)
            {
                continueSent = true;
                if (!sendAll(s, continueLine))
                    return;
            }

            const bool inRequest = parser_.inRequest();
            // The clock starts when part of a request is first seen and later bytes do not restart
            // it, so a client that sends a byte now and then cannot stretch the limit.
            if (inRequest && !timing)
            {
                timing = true;
                requestStart = Clock::now();
            }
            // In a request only the remainder is waited for: with a limit of 30 s and 12 s gone,
            // at most 18 s. Between requests the full idle timeout applies each time.
            const auto wait = inRequest ? settings_.requestTimeout - (Clock::now() - requestStart)
                                        : std::chrono::duration_cast<Clock::duration>(settings_.idleTimeout);
            const auto waitUs = std::chrono::duration_cast<std::chrono::microseconds>(wait).count();
            if (waitUs <= 0 || !s.poll(Poco::Timespan(waitUs), Poco::Net::Socket::SELECT_READ | Poco::Net::Socket::SELECT_ERROR))
            {
                // Quiet between requests: closed without a word. Quiet in
                // the middle of one: it will not be acted on, and the
                // client is told so.
                if (inRequest)
                    refuse(s, 408, "request not complete in time");
                return;
            }
            const int n = s.receiveBytes(buffer, sizeof buffer);
            if (n <= 0)
            {
                // POCO's debug macros are compiled out of release builds.
                if (parser_.inRequest() && logger().debug())
                    logger().debug("connection closed in the middle of a request; nothing was done with it");
                return;
            }
            parser_.feed(buffer, static_cast<std::size_t>(n));
        }
    }

    /// Serves one request; false when the connection is to end.
    bool serveOne(Poco::Net::StreamSocket& s, ParsedRequest parsed, bool last)
    {
        // Both values are read before parsed is moved into the request below.
        const bool head = parsed.method == "HEAD";
        bool keepAlive = parsed.keepAlive && !last;
        ServerResponse response([&s] { sendAll(s, continueLine); });
        ServerRequest request(std::move(parsed), s.peerAddress(), s.address(), *params_, response);
        // Runs the handler to its end before anything but a 100 Continue is sent. An exception
        // that escapes it goes up to run(), which closes the connection without a reply.
        dispatch_(request, response);
        // A handler (or the registry's own refusal) may ask to close.
        keepAlive = keepAlive && response.getKeepAlive();
        if (!sendAll(s, response.serialize(keepAlive, head)))
            return false;
        return keepAlive;
    }

    void refuse(Poco::Net::StreamSocket& s, int status, const std::string& message)
    {
        // The same line as the route registry's own refusals, where the
        // request line was read: the path, cut to a bound, never the query.
        const std::string& target = parser_.current().target;
        if (!target.empty())
        {
            // "/a/b?x=1" is cut at index 4 and logs "/a/b". Without a query find() gives npos, and
            // the minimum leaves 256 as the bound.
            std::string path = target.substr(0, std::min(target.find('?'), std::size_t(256)));
            poco_error_f2(logger(), "request on '%s' refused: %s", path, message);
        }
        else
        {
            poco_error_f1(logger(), "request refused: %s", message);
        }
        ServerResponse response([] {});
        response.setStatusAndReason(static_cast<Poco::Net::HTTPResponse::HTTPStatus>(status));
        response.setContentType("application/json");
        response.send() << makeJsonDefault(-1, message);
        sendAll(s, response.serialize(false, false));
        // The peer may still be sending what is refused. Closing with its
        // bytes unread resets the connection, which can destroy the reply
        // before the peer reads it; so the sending half is shut and what
        // still comes is read and dropped, within a bound of time and bytes.
        try
        {
            s.shutdownSend();
            char sink[4096];
            std::size_t drained = 0;
            const auto until = Clock::now() + std::chrono::milliseconds(500);
            // Stops at whichever comes first: 256 KiB read (64 full buffers), 500 ms gone, 50 ms
            // of silence or the peer's end of file. A poll begun just before the deadline can run
            // up to 50 ms past it.
            while (drained < 256 * 1024 && Clock::now() < until &&
                   s.poll(Poco::Timespan(50 * 1000), Poco::Net::Socket::SELECT_READ))
            {
                const int n = s.receiveBytes(sink, sizeof sink);
                if (n <= 0)
                    break;
                drained += static_cast<std::size_t>(n);
            }
        }
        catch (const Poco::Exception&)
        {
        }
    }

    RequestDispatch dispatch_;
    ConnectionSettings settings_;
    std::shared_ptr<ConnectionRegistry> registry_;
    Poco::Net::HTTPServerParams::Ptr params_;
    HttpRequestParser parser_;
};

} // namespace

// Only the body is moved out of parsed; the other members are still intact when the constructor's
// body reads them.
ServerRequest::ServerRequest(ParsedRequest parsed, const Poco::Net::SocketAddress& client,
                             const Poco::Net::SocketAddress& server, const Poco::Net::HTTPServerParams& params,
                             ServerResponse& response)
    : body_(std::move(parsed.body)), client_(client), server_(server), params_(params), response_(response)
{
    setMethod(parsed.method);
    setURI(parsed.target);
    setVersion(parsed.version);
    // add() keeps repeated fields as separate entries, where set() would leave only the last one.
    for (auto& field : parsed.fields)
        add(field.first, field.second);
}

Poco::Net::HTTPServerResponse& ServerRequest::response() const
{
    return response_;
}

ServerResponse::ServerResponse(std::function<void()> sendContinue) : sendContinue_(std::move(sendContinue))
{
    setVersion(HTTP_1_1);
}

void ServerResponse::sendContinue()
{
    // Calling an empty std::function would throw.
    if (sendContinue_)
        sendContinue_();
}

// Hands out the in-memory body stream. Nothing reaches the socket until serialize() has turned the
// response into bytes, so status and headers can still be changed after this call.
std::ostream& ServerResponse::send()
{
    sent_ = true;
    return body_;
}

void ServerResponse::sendFile(const std::string& path, const std::string& mediaType)
{
    // Opened first: a file that cannot be opened throws here, before the content type or sent_ has
    // changed.
    Poco::FileInputStream in(path);
    setContentType(mediaType);
    sent_ = true;
    Poco::StreamCopier::copyStream(in, body_);
}

void ServerResponse::sendBuffer(const void* buffer, std::size_t length)
{
    sent_ = true;
    body_.write(static_cast<const char*>(buffer), static_cast<std::streamsize>(length));
}

void ServerResponse::redirect(const std::string& uri, HTTPStatus status)
{
    setStatusAndReason(status);
    set("Location", uri);
    sent_ = true;
}

void ServerResponse::requireAuthentication(const std::string& realm)
{
    setStatusAndReason(HTTP_UNAUTHORIZED);
    set("WWW-Authenticate", "Basic realm=\"" + realm + "\"");
    sent_ = true;
}

// Builds the head and the body as one string. The length is known by then, so chunked encoding is
// not needed.
std::string ServerResponse::serialize(bool keepAlive, bool head) const
{
    const std::string body = body_.str();
    // setStatus() leaves the reason of the 200 a response starts with.
    const bool stale = getReason().empty() || (getReason() == HTTP_REASON_OK && getStatus() != HTTP_OK);
    // Status 404 with the leftover reason "OK" goes out as "Not Found", while a reason the handler
    // chose itself is kept.
    const std::string& reason = stale ? getReasonForStatus(getStatus()) : getReason();
    std::string out;
    out.reserve(128 + body.size());
    out += "HTTP/1.1 ";
    out += std::to_string(static_cast<int>(getStatus()));
    out += ' ';
    out += oneLine(reason);
    out += "\r\n";
    for (const auto& field : *this)
    {
        if (isFramingField(field.first))
            continue;
        out += oneLine(field.first);
        out += ": ";
        out += oneLine(field.second);
        out += "\r\n";
    }
    // For HEAD this is still the length of the full body, although the body itself is left out
    // below.
    out += "Content-Length: ";
    out += std::to_string(body.size());
    out += keepAlive ? "\r\nConnection: keep-alive\r\n\r\n" : "\r\nConnection: close\r\n\r\n";
    if (!head)
        out += body;
    return out;
}

// Testing stopping_ and inserting happen under one lock, so a socket is either refused here or
// seen by stopAll(). Only the address is stored; the caller must keep the socket alive until
// remove().
bool ConnectionRegistry::add(Poco::Net::StreamSocket& socket)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_)
        return false;
    open_.insert(&socket);
    return true;
}

void ConnectionRegistry::remove(Poco::Net::StreamSocket& socket)
{
    std::lock_guard<std::mutex> lock(mutex_);
    open_.erase(&socket);
}

void ConnectionRegistry::stopAll()
{
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    // The lock is held throughout, so a connection that is ending waits in remove() and its socket
    // cannot vanish during the loop. Entries stay in the set, and each connection takes out its
    // own.
    for (Poco::Net::StreamSocket* socket : open_)
    {
        try
        {
            socket->shutdown();
        }
        catch (const Poco::Exception&)
        {
            // Already gone.
        }
    }
}

HttpConnectionFactory::HttpConnectionFactory(RequestDispatch dispatch, ConnectionSettings settings,
                                             std::shared_ptr<ConnectionRegistry> registry)
    : dispatch_(std::move(dispatch)), settings_(std::move(settings)), registry_(std::move(registry)),
      params_(new Poco::Net::HTTPServerParams)
{
    // These parameters only inform handlers through the request. The limits that serve() enforces
    // come from settings_ directly.
    params_->setKeepAlive(true);
    params_->setKeepAliveTimeout(
        Poco::Timespan(std::chrono::duration_cast<std::chrono::microseconds>(settings_.idleTimeout).count()));
    params_->setTimeout(
        Poco::Timespan(std::chrono::duration_cast<std::chrono::microseconds>(settings_.requestTimeout).count()));
    params_->setMaxKeepAliveRequests(settings_.maxRequests);
}

Poco::Net::TCPServerConnection* HttpConnectionFactory::createConnection(const Poco::Net::StreamSocket& socket)
{
    // The TCP server takes ownership of the returned object. Each connection has its own copy of
    // the dispatch function and the settings, while the registry and the parameters are shared.
    return new HttpConnection(socket, dispatch_, settings_, registry_, params_);
}

} // namespace qrn
