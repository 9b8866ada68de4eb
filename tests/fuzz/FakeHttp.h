// An HTTP request and response without a socket, for driving route handlers
// directly.
#pragma once

#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/SocketAddress.h>

#include <sstream>
#include <string>

namespace qrn::test {

// Collects what a handler writes in memory. Each override that stands for a real answer adds one
// to sends, and sent() is derived from that count; sendContinue() leaves it alone, so an interim
// reply does not pass for an answer.
class FakeResponse : public Poco::Net::HTTPServerResponse
{
public:
    void sendContinue() override {}
    std::ostream& send() override
    {
        ++sends;
        return body;
    }
    void sendFile(const std::string&, const std::string&) override { ++sends; }
    void sendBuffer(const void* buffer, std::size_t length) override
    {
        ++sends;
        body.write(static_cast<const char*>(buffer), static_cast<std::streamsize>(length));
    }
    // Only the call is counted: status, headers and body stay as they were, so the target of the
    // redirect cannot be read back.
    void redirect(const std::string&, HTTPStatus) override { ++sends; }
    void requireAuthentication(const std::string&) override { ++sends; }
    bool sent() const override { return sends > 0; }

    std::ostringstream body;
    // A count rather than a flag: a handler that answers twice shows as 2.
    int sends = 0;
};

class FakeRequest : public Poco::Net::HTTPServerRequest
{
public:
    // The smart pointer params_ takes over the one reference the new object starts with and
    // releases it with the request.
    FakeRequest(const std::string& method, const std::string& uri, const std::string& content = std::string())
        : content_(content), params_(new Poco::Net::HTTPServerParams)
    {
        setMethod(method);
        setURI(uri);
    }
    std::istream& stream() override { return content_; }
    const Poco::Net::SocketAddress& clientAddress() const override { return client_; }
    const Poco::Net::SocketAddress& serverAddress() const override { return server_; }
    const Poco::Net::HTTPServerParams& serverParams() const override { return *params_; }
    Poco::Net::HTTPServerResponse& response() const override { return response_; }
    bool secure() const override { return false; }

    // Mutable because response() is const yet must hand out a non-const reference.
    mutable FakeResponse response_;

private:
    std::istringstream content_;
    Poco::Net::SocketAddress client_{"127.0.0.1", 40000};
    Poco::Net::SocketAddress server_{"127.0.0.1", 8790};
    Poco::Net::HTTPServerParams::Ptr params_;
};

} // namespace qrn::test
