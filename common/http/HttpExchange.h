// The request and response objects a handler of the host's server gets: POCO's
// server interfaces over a request the parser found complete and a reply
// collected whole. Internal to QuarnCommon.
#pragma once

#include "http/HttpRequestParser.h"

#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/SocketAddress.h>

#include <sstream>
#include <string>

namespace qrn {

class ServerResponse;

/// A request that the parser found complete: head and body are all there
/// before a handler sees it. The addresses are referred to, not copied: they
/// must outlive the request.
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
    // The connection's own addresses, which outlive every request on it.
    const Poco::Net::SocketAddress& client_;
    const Poco::Net::SocketAddress& server_;
    const Poco::Net::HTTPServerParams& params_;
    ServerResponse& response_;
};

/// A reply collected whole and sent with its Content-Length once the handler
/// returns; always HTTP/1.1, whatever version the request named.
class ServerResponse : public Poco::Net::HTTPServerResponse
{
public:
    ServerResponse();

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

    /// Whether the handler asked for the interim "100 Continue". The body is
    /// all there before a handler runs, so the interim line goes out just
    /// before the reply, unless the server sent it already.
    bool continueRequested() const { return continueRequested_; }

private:
    bool continueRequested_ = false;
    std::ostringstream body_;
    bool sent_ = false;
};

} // namespace qrn
