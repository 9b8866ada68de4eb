#include "HttpClient.h"

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/StreamCopier.h>
#include <Poco/URI.h>

#include <sstream>

namespace qrn::test {

namespace {

HttpReply exchange(unsigned short port, Poco::Net::HTTPRequest& request, const std::string* body)
{
    Poco::Net::HTTPClientSession session("127.0.0.1", port);
    // A reply is at once; the bound is for a host gone silent, and allows
    // for two busy cores and a cold Wine prefix.
    session.setTimeout(Poco::Timespan(30, 0));
    if (body)
    {
        request.setContentLength(static_cast<std::streamsize>(body->size()));
        session.sendRequest(request) << *body;
    }
    else
        session.sendRequest(request);
    Poco::Net::HTTPResponse response;
    std::istream& in = session.receiveResponse(response);
    HttpReply reply;
    reply.status = response.getStatus();
    std::ostringstream out;
    Poco::StreamCopier::copyStream(in, out);
    reply.body = out.str();
    return reply;
}

} // namespace

HttpReply httpGet(unsigned short port, const std::string& pathAndQuery)
{
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, pathAndQuery, Poco::Net::HTTPMessage::HTTP_1_1);
    return exchange(port, request, nullptr);
}

HttpReply httpPost(unsigned short port, const std::string& path, const std::string& body,
                   const std::string& contentType)
{
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_POST, path, Poco::Net::HTTPMessage::HTTP_1_1);
    request.setContentType(contentType);
    return exchange(port, request, &body);
}

std::string rawExchange(unsigned short port, const std::string& raw, int timeoutMs, bool* closed)
{
    if (closed)
        *closed = false;
    Poco::Net::StreamSocket socket(Poco::Net::SocketAddress("127.0.0.1", port));
    socket.setReceiveTimeout(Poco::Timespan(0, timeoutMs * 1000));
    try
    {
        socket.sendBytes(raw.data(), static_cast<int>(raw.size()));
    }
    catch (const Poco::Net::NetException&)
    {
        // Refused and closed before all of it was taken: the answer may
        // still be there to read.
    }
    std::string out;
    char buf[4096];
    try
    {
        for (;;)
        {
            const int n = socket.receiveBytes(buf, sizeof buf);
            if (n <= 0)
            {
                if (closed)
                    *closed = true;
                break;
            }
            out.append(buf, static_cast<std::size_t>(n));
        }
    }
    catch (const Poco::TimeoutException&)
    {
    }
    catch (const Poco::Net::NetException&)
    {
        // A server that closes with part of the request unread resets the
        // connection after its answer; what came before the reset is kept.
        if (closed)
            *closed = true;
    }
    return out;
}

std::string urlEncode(const std::string& text)
{
    std::string out;
    Poco::URI::encode(text, "!#$&'()*+,/:;=?@[]", out);
    return out;
}

std::string formOf(const std::map<std::string, std::string>& fields)
{
    std::string out;
    for (const auto& f : fields)
        out += (out.empty() ? "" : "&") + urlEncode(f.first) + "=" + urlEncode(f.second);
    return out;
}

} // namespace qrn::test
