#include "http/HttpRequestParser.h"

#include "http/HttpSyntax.h"

#include <algorithm>
#include <cctype>

namespace qrn {

using namespace httpsyntax;

namespace {

// A connection's buffer is given back once a request is taken when it has
// grown past this (a report's head and body fit many times over).
constexpr std::size_t keptBuffer = 16 * 1024;

} // namespace

HttpRequestParser::HttpRequestParser(const HttpLimits& limits) : limits_(limits)
{
}

void HttpRequestParser::feed(const char* data, std::size_t size)
{
    compact();
    buffer_.append(data, size);
}

void HttpRequestParser::compact()
{
    // Parsed bytes are dropped once they are the larger part of the buffer,
    // so a long-lived connection does not grow it and a trickle does not
    // move it on every byte.
    if (pos_ > 0 && pos_ >= buffer_.size() / 2)
    {
        buffer_.erase(0, pos_);
        scan_ -= pos_;
        pos_ = 0;
    }
}

bool HttpRequestParser::inRequest() const
{
    return state_ != State::RequestLine || buffer_.size() > pos_;
}

HttpRequestParser::Result HttpRequestParser::fail(int status, const char* reason, const std::string& detail)
{
    state_ = State::Error;
    errorStatus_ = status;
    errorReason_ = reason;
    errorMessage_ = detail.empty() ? std::string(reason) : std::string(reason) + ": " + detail;
    return Result::Error;
}

bool HttpRequestParser::nextLine(std::string& line, std::size_t limit, bool& tooLong)
{
    tooLong = false;
    const auto nl = buffer_.find('\n', std::max(scan_, pos_));
    if (nl == std::string::npos)
    {
        // A byte that no request line or header field may hold fails the
        // line at once, so that a client speaking another protocol (a TLS
        // handshake, binary noise) is told so now rather than at the timeout.
        if (state_ == State::RequestLine || state_ == State::Fields || state_ == State::Trailer)
        {
            for (std::size_t i = std::max(scan_, pos_); i < buffer_.size(); ++i)
            {
                const auto c = static_cast<unsigned char>(buffer_[i]);
                if ((c < 0x20 && c != '\t' && c != '\r') || c == 0x7f || (state_ == State::RequestLine && c >= 0x80))
                {
                    tooLong = true;
                    return false;
                }
            }
        }
        scan_ = buffer_.size();
        // Room for the CR LF as well.
        tooLong = buffer_.size() - pos_ > limit + 2;
        return false;
    }
    std::size_t end = nl;
    if (end > pos_ && buffer_[end - 1] == '\r')
        --end;
    line.assign(buffer_, pos_, end - pos_);
    pos_ = nl + 1;
    scan_ = pos_;
    tooLong = line.size() > limit;
    return true;
}

HttpRequestParser::Result HttpRequestParser::parse()
{
    for (;;)
    {
        std::optional<Result> stop;
        switch (state_)
        {
        case State::Done:
            return Result::Complete;
        case State::Error:
            return Result::Error;
        case State::RequestLine:
            stop = takeRequestLine();
            break;
        case State::Fields:
        case State::Trailer:
            stop = takeFieldLine();
            break;
        case State::Body:
        case State::ChunkData:
            stop = takeBodyBytes();
            break;
        case State::ChunkEnd:
            stop = takeChunkEnd();
            break;
        case State::ChunkSize:
            stop = takeChunkSize();
            break;
        }
        if (stop)
            return *stop;
    }
}

std::optional<HttpRequestParser::Result> HttpRequestParser::takeRequestLine()
{
    std::string line;
    bool tooLong = false;
    const std::size_t limit = limits_.maxMethod + limits_.maxTarget + sizeof " HTTP/1.1";
    const std::size_t lineStart = pos_;
    if (!nextLine(line, limit, tooLong))
        return tooLong ? fail(400, "malformed request line") : Result::NeedMore;
    if (tooLong)
        return fail(400, "request line too long");
    if (line.empty())
    {
        if (++emptyLines_ > limits_.maxLeadingEmptyLines)
            return fail(400, "malformed request line");
        return std::nullopt;
    }
    const Result r = parseRequestLine(line);
    if (r == Result::Error)
        return r;
    headBytes_ = pos_ - lineStart;
    state_ = State::Fields;
    return std::nullopt;
}

std::optional<HttpRequestParser::Result> HttpRequestParser::takeFieldLine()
{
    std::string line;
    bool tooLong = false;
    const std::size_t limit = limits_.maxFieldName + 1 + limits_.maxFieldValue + 64;
    const std::size_t lineStart = pos_;
    if (!nextLine(line, limit, tooLong))
        return tooLong ? fail(400, "malformed header field") : Result::NeedMore;
    if (tooLong)
        return fail(400, "header field too long");
    if (!line.empty())
    {
        const Result r = parseField(line, state_ == State::Trailer);
        if (r == Result::Error)
            return r;
    }
    // The head as a whole, once each line has passed its own checks: a line
    // still coming is held to its own bound, so the answer does not depend
    // on how the bytes were cut into reads.
    if (state_ == State::Fields)
    {
        headBytes_ += pos_ - lineStart;
        if (headBytes_ > limits_.maxHead)
            return fail(431, "request header fields too large");
    }
    if (!line.empty())
        return std::nullopt;
    if (state_ == State::Trailer)
    {
        state_ = State::Done;
        return std::nullopt;
    }
    const Result r = endOfHead();
    if (r == Result::Error)
        return r;
    return std::nullopt;
}

std::optional<HttpRequestParser::Result> HttpRequestParser::takeBodyBytes()
{
    const std::size_t take = std::min(remaining_, buffer_.size() - pos_);
    request_.body.append(buffer_, pos_, take);
    pos_ += take;
    scan_ = pos_;
    remaining_ -= take;
    if (remaining_ > 0)
        return Result::NeedMore;
    state_ = state_ == State::Body ? State::Done : State::ChunkEnd;
    return std::nullopt;
}

std::optional<HttpRequestParser::Result> HttpRequestParser::takeChunkEnd()
{
    std::string line;
    bool tooLong = false;
    // The data of a chunk ends with a line end; anything else means the
    // chunk was longer than its size said.
    if (!nextLine(line, 0, tooLong))
        return tooLong ? fail(400, "chunk longer than its size") : Result::NeedMore;
    if (!line.empty())
        return fail(400, "chunk longer than its size");
    state_ = State::ChunkSize;
    return std::nullopt;
}

std::optional<HttpRequestParser::Result> HttpRequestParser::takeChunkSize()
{
    std::string line;
    bool tooLong = false;
    if (!nextLine(line, 4096, tooLong))
        return tooLong ? fail(400, "invalid chunk size") : Result::NeedMore;
    if (tooLong)
        return fail(400, "invalid chunk size");
    std::size_t digits = 0;
    unsigned long long size = 0;
    while (digits < line.size() && std::isxdigit(static_cast<unsigned char>(line[digits])))
    {
        const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(line[digits])));
        size = size * 16 + static_cast<unsigned long long>(c <= '9' ? c - '0' : c - 'a' + 10);
        if (++digits > 15)
            return fail(413, "request body too large");
    }
    if (digits == 0)
        return fail(400, "invalid chunk size");
    // After the size only chunk extensions may follow.
    if (parseChunkExtensions(line, digits) == Result::Error)
        return Result::Error;
    if (size > limits_.maxBody - request_.body.size())
        return fail(413, "request body too large");
    if (size == 0)
    {
        state_ = State::Trailer;
        return std::nullopt;
    }
    remaining_ = static_cast<std::size_t>(size);
    state_ = State::ChunkData;
    return std::nullopt;
}

HttpRequestParser::Result HttpRequestParser::parseRequestLine(const std::string& line)
{
    // method SP request-target SP HTTP-version, single spaces.
    const auto sp1 = line.find(' ');
    const auto sp2 = sp1 == std::string::npos ? std::string::npos : line.find(' ', sp1 + 1);
    if (sp2 == std::string::npos || line.find(' ', sp2 + 1) != std::string::npos)
        return fail(400, "malformed request line");
    request_.method = line.substr(0, sp1);
    request_.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    request_.version = line.substr(sp2 + 1);
    if (!isToken(request_.method, limits_.maxMethod))
        return fail(400, "malformed request line: invalid method");
    if (request_.target.empty() || request_.target.size() > limits_.maxTarget)
        return fail(400, "malformed request line: invalid target");
    // Only visible ASCII: other bytes are refused, never dropped, so what is
    // routed is what was sent.
    for (const char ch : request_.target)
    {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x21 || c > 0x7e)
            return fail(400, "malformed request line: invalid byte in target");
    }
    std::string& v = request_.version;
    if (v == "HTTP/1.1" || v == "HTTP/1.0")
        return Result::NeedMore;
    if (v.size() != 8 || v.compare(0, 5, "HTTP/") != 0 || !std::isdigit(static_cast<unsigned char>(v[5])) ||
        v[6] != '.' || !std::isdigit(static_cast<unsigned char>(v[7])))
        return fail(400, "malformed request line: invalid version");
    // A later minor version of HTTP/1 keeps 1.1's framing and is served
    // as 1.1 (RFC 9110 2.5); another major version is not ours to speak.
    if (v[5] != '1')
        return fail(505, "HTTP version not supported");
    v = "HTTP/1.1";
    return Result::NeedMore;
}

HttpRequestParser::Result HttpRequestParser::parseField(const std::string& line, bool trailer)
{
    if (line[0] == ' ' || line[0] == '\t')
        return fail(400, "obsolete line folding in header");
    const auto colon = line.find(':');
    if (colon == std::string::npos)
        return fail(400, "header field without a colon");
    std::string name = line.substr(0, colon);
    // A blank before the colon is refused (RFC 9112 5.1): a lenient parser
    // would read "Content-Length : 5" as another field than this one does.
    if (!isToken(name, limits_.maxFieldName))
        return fail(400, "invalid header field name");
    std::string value = trim(line.substr(colon + 1));
    if (value.size() > limits_.maxFieldValue)
        return fail(400, "header field too long");
    if (!isFieldValue(value))
        return fail(400, "invalid header field value");
    if (trailer)
    {
        // Trailer fields are read for their bound, not kept.
        if (++trailerFields_ > limits_.maxFields)
            return fail(400, "too many header fields");
        return Result::NeedMore;
    }
    if (request_.fields.size() >= limits_.maxFields)
        return fail(400, "too many header fields");
    fieldBytes_ += sizeof(request_.fields.front()) + name.capacity() + value.capacity();
    request_.fields.emplace_back(std::move(name), std::move(value));
    return Result::NeedMore;
}

HttpRequestParser::Result HttpRequestParser::endOfHead()
{
    bool haveLength = false, chunked = false, haveCoding = false;
    std::string length;
    std::vector<std::string> connection;
    for (const auto& field : request_.fields)
    {
        const std::string name = lower(field.first);
        if (name == "content-length")
        {
            // Every value of every Content-Length field must be the same
            // number: a list or a repeat that disagrees is ambiguous.
            for (const std::string& element : listElements(field.second))
            {
                if (element.empty() || element.size() > 18 ||
                    !std::all_of(element.begin(), element.end(), [](char c) { return c >= '0' && c <= '9'; }))
                    return fail(400, "invalid Content-Length");
                const std::string normal = element.substr(std::min(element.find_first_not_of('0'), element.size() - 1));
                if (haveLength && normal != length)
                    return fail(400, "conflicting Content-Length values");
                length = normal;
                haveLength = true;
            }
        }
        else if (name == "transfer-encoding")
        {
            for (const std::string& element : listElements(field.second))
            {
                if (chunked)
                    return fail(400, "chunked must be the last transfer coding");
                if (lower(element) != "chunked")
                    return fail(501, "transfer coding not supported", element.substr(0, 64));
                chunked = true;
            }
            haveCoding = true;
        }
        else if (name == "connection")
        {
            for (const std::string& element : listElements(field.second))
                connection.push_back(element);
        }
        else if (name == "expect")
            request_.expectContinue = lower(field.second) == "100-continue";
    }

    const bool http10 = request_.version == "HTTP/1.0";
    if (checkHost() == Result::Error)
        return Result::Error;
    if (haveCoding && http10)
        return fail(400, "Transfer-Encoding in an HTTP/1.0 request");
    if (haveCoding && haveLength)
        return fail(400, "both Content-Length and Transfer-Encoding");
    if (haveCoding && !chunked)
        return fail(400, "invalid Transfer-Encoding");
    request_.keepAlive = !hasToken(connection, "close") && (!http10 || hasToken(connection, "keep-alive"));

    if (chunked)
    {
        state_ = State::ChunkSize;
        return Result::NeedMore;
    }
    const unsigned long long bodyLength = haveLength ? std::stoull(length) : 0;
    if (bodyLength > limits_.maxBody)
        return fail(413, "request body too large");
    remaining_ = static_cast<std::size_t>(bodyLength);
    state_ = remaining_ > 0 ? State::Body : State::Done;
    return Result::NeedMore;
}

HttpRequestParser::Result HttpRequestParser::checkHost()
{
    // RFC 9112 3.2: an HTTP/1.1 request names its host once; HTTP/1.0 may
    // leave it out. Two, or one that is no host, are refused either way:
    // which one a proxy before us routed by cannot be known.
    const std::pair<std::string, std::string>* host = nullptr;
    for (const auto& field : request_.fields)
    {
        if (lower(field.first) != "host")
            continue;
        if (host)
            return fail(400, "more than one Host field");
        host = &field;
    }
    if (!host)
        return request_.version == "HTTP/1.0" ? Result::NeedMore : fail(400, "missing Host field");
    if (!isHostValue(host->second))
        return fail(400, "invalid Host field");
    return Result::NeedMore;
}

HttpRequestParser::Result HttpRequestParser::parseChunkExtensions(const std::string& line, std::size_t from)
{
    // RFC 9112 7.1.1: *( BWS ";" BWS name [ BWS "=" BWS ( token / quoted-string ) ] ).
    // Read for their grammar and dropped; a control byte in one is refused
    // like one in a field.
    const auto blanks = [&](std::size_t& at) {
        while (at < line.size() && (line[at] == ' ' || line[at] == '\t'))
            ++at;
    };
    const auto token = [&](std::size_t& at) {
        const std::size_t start = at;
        while (at < line.size() && isTokenChar(static_cast<unsigned char>(line[at])))
            ++at;
        return at > start;
    };
    std::size_t at = from;
    for (;;)
    {
        blanks(at);
        if (at == line.size())
            return Result::NeedMore;
        if (line[at] != ';')
            return fail(400, at == from ? "invalid chunk size" : "invalid chunk extension");
        ++at;
        blanks(at);
        if (!token(at))
            return fail(400, "invalid chunk extension");
        std::size_t next = at;
        blanks(next);
        if (next == line.size() || line[next] != '=')
            continue;
        at = next + 1;
        blanks(at);
        if (at < line.size() && line[at] == '"')
        {
            ++at;
            if (!skipQuotedString(line, at))
                return fail(400, "invalid chunk extension");
        }
        else if (!token(at))
            return fail(400, "invalid chunk extension");
    }
}

ParsedRequest HttpRequestParser::take()
{
    ParsedRequest out = std::move(request_);
    request_ = ParsedRequest();
    state_ = State::RequestLine;
    emptyLines_ = 0;
    trailerFields_ = 0;
    remaining_ = 0;
    headBytes_ = 0;
    fieldBytes_ = 0;
    // A large request leaves no large buffer behind it on a connection that
    // then waits for its next one.
    if (buffer_.capacity() > keptBuffer)
    {
        std::string rest(buffer_, pos_);
        scan_ = scan_ > pos_ ? scan_ - pos_ : 0;
        pos_ = 0;
        buffer_.swap(rest);
    }
    return out;
}

} // namespace qrn
