/*
 * Puts POCO's handler interface over memory: a request is built from parsed parts, and a reply
 * gathers in a string stream. The send methods write to no socket; they fill the fields or body_
 * and mark the reply as sent. serialize() then turns status, fields and body into one block of
 * bytes, with framing fields of its own.
 */
#include "http/HttpExchange.h"

#include <Poco/Exception.h>
#include <Poco/FileStream.h>
#include <Poco/StreamCopier.h>
#include <Poco/String.h>

namespace qrn {

namespace {

// Header values a handler set go out on one line each: a line break in one
// would let it add fields or end the head.
std::string oneLine(const std::string& text)
{
    // Each such character becomes one space, so "a\r\nb" goes out as "a", two spaces and "b".
    std::string out = text;
    for (char& c : out)
        if (c == '\r' || c == '\n' || c == '\0')
            c = ' ';
    return out;
}

// serialize() writes these fields itself; a handler's own copy could contradict the real length or
// whether the connection stays open.
bool isFramingField(const std::string& name)
{
    return Poco::icompare(name, "Content-Length") == 0 || Poco::icompare(name, "Transfer-Encoding") == 0 ||
           Poco::icompare(name, "Connection") == 0;
}

} // namespace

ServerRequest::ServerRequest(ParsedRequest parsed, const Poco::Net::SocketAddress& client,
                             const Poco::Net::SocketAddress& server, const Poco::Net::HTTPServerParams& params,
                             ServerResponse& response)
    : body_(std::move(parsed.body)), client_(client), server_(server), params_(params), response_(response)
{
    setMethod(parsed.method);
    setURI(parsed.target);
    setVersion(parsed.version);
    for (auto& field : parsed.fields)
        add(field.first, field.second);
}

Poco::Net::HTTPServerResponse& ServerRequest::response() const
{
    return response_;
}

ServerResponse::ServerResponse()
{
    setVersion(HTTP_1_1);
}

void ServerResponse::sendContinue()
{
    continueRequested_ = true;
}

std::ostream& ServerResponse::send()
{
    // Nothing has left yet, so status and fields set after this call still reach the client.
    sent_ = true;
    return body_;
}

void ServerResponse::sendFile(const std::string& path, const std::string& mediaType)
{
    // Opened before anything changes: if the file is missing this throws with sent_ and the
    // content type untouched.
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

std::string ServerResponse::serialize(bool keepAlive, bool head) const
{
    const std::string body = body_.str();
    // setStatus() leaves the reason of the 200 a response starts with.
    const bool stale = getReason().empty() || (getReason() == HTTP_REASON_OK && getStatus() != HTTP_OK);
    // After setStatus(404) alone the line would read "404 OK"; the lookup makes it "404 Not
    // Found".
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
    // The length is that of the collected body even for HEAD: a body of 1200 bytes is announced as
    // 1200 and then left out.
    out += "Content-Length: ";
    out += std::to_string(body.size());
    out += keepAlive ? "\r\nConnection: keep-alive\r\n\r\n" : "\r\nConnection: close\r\n\r\n";
    if (!head)
        out += body;
    return out;
}

} // namespace qrn
