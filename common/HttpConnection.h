// One HTTP connection of the host's server: bytes in through the strict
// request parser, requests handed to the route registry as POCO request and
// response objects, replies out. Internal to QuarnCommon.
#pragma once

#include "HttpRequestParser.h"

#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/TCPServerConnection.h>
#include <Poco/Net/TCPServerConnectionFactory.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>

namespace qrn {

class ServerResponse;

/// A request that the parser found complete: head and body are all there
/// before a handler sees it.
class ServerRequest : public Poco::Net::HTTPServerRequest
{
public:
    ServerRequest(ParsedRequest parsed, const Poco::Net::SocketAddress& client, const Poco::Net::SocketAddress& server,
                  const Poco::Net::HTTPServerParams& params, ServerResponse& response);

    std::istream& stream() override { return body_; }
    const Poco::Net::SocketAddress& clientAddress() const override { return client_; }
    const Poco::Net::SocketAddress& serverAddress() const override { return server_; }
    const Poco::Net::HTTPServerParams& serverParams() const override { return params_; }
    Poco::Net::HTTPServerResponse& response() const override;
    bool secure() const override { return false; }

private:
    std::istringstream body_;
    Poco::Net::SocketAddress client_;
    Poco::Net::SocketAddress server_;
    const Poco::Net::HTTPServerParams& params_;
    ServerResponse& response_;
};

/// A reply collected whole and sent with its Content-Length once the handler
/// returns; always HTTP/1.1, whatever version the request named.
class ServerResponse : public Poco::Net::HTTPServerResponse
{
public:
    /// `sendContinue` writes the interim "100 Continue" on the connection.
    explicit ServerResponse(std::function<void()> sendContinue);

    void sendContinue() override;
    std::ostream& send() override;
    void sendFile(const std::string& path, const std::string& mediaType) override;
    void sendBuffer(const void* buffer, std::size_t length) override;
    void redirect(const std::string& uri, HTTPStatus status = HTTP_FOUND) override;
    void requireAuthentication(const std::string& realm) override;
    bool sent() const override { return sent_; }

    /// Status line, fields and body as bytes for the wire; without the body
    /// for a HEAD request. `keepAlive` sets the Connection field.
    std::string serialize(bool keepAlive, bool head) const;

private:
    std::function<void()> sendContinue_;
    std::ostringstream body_;
    bool sent_ = false;
};

/// The connections that are open, so that a stopping server can end them.
class ConnectionRegistry
{
public:
    /// False once the server stops: the connection is to end at once.
    bool add(Poco::Net::StreamSocket& socket);
    void remove(Poco::Net::StreamSocket& socket);
    /// Shuts every open connection down; their threads then see the end of
    /// the stream and return.
    void stopAll();

private:
    std::mutex mutex_;
    std::set<Poco::Net::StreamSocket*> open_;
    bool stopping_ = false;
};

/// Timing and bounds of the connections.
struct ConnectionSettings
{
    /// A connection that waits this long for the first byte of its next
    /// request is closed, without a reply.
    std::chrono::milliseconds idleTimeout{5000};
    /// A request must arrive whole within this from its first byte; after
    /// that it is answered 408 and its connection closed. A total, not a
    /// time between bytes, so that a client trickling a byte now and then
    /// cannot hold a connection for ever.
    std::chrono::milliseconds requestTimeout{10000};
    /// Requests served on one connection before it is closed.
    int maxRequests = 10000;
    HttpLimits limits;
};

/// Serves one request: given the request and the response to fill.
using RequestDispatch = std::function<void(Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse&)>;

/// Makes the connection objects of a Poco::Net::TCPServer.
class HttpConnectionFactory : public Poco::Net::TCPServerConnectionFactory
{
public:
    HttpConnectionFactory(RequestDispatch dispatch, ConnectionSettings settings,
                          std::shared_ptr<ConnectionRegistry> registry);
    Poco::Net::TCPServerConnection* createConnection(const Poco::Net::StreamSocket& socket) override;

private:
    RequestDispatch dispatch_;
    ConnectionSettings settings_;
    std::shared_ptr<ConnectionRegistry> registry_;
    Poco::Net::HTTPServerParams::Ptr params_;
};

} // namespace qrn
