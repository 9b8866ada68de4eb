#include "RequestParameters.h"

#include <Poco/Net/MediaType.h>

#include <typeinfo>

namespace qrn {

RequestLimitException::RequestLimitException(const std::string& msg, int status)
    : Poco::Exception(msg), status_(status)
{
}

const char* RequestLimitException::name() const noexcept
{
    return "Request beyond limits";
}

const char* RequestLimitException::className() const noexcept
{
    return typeid(*this).name();
}

Poco::Exception* RequestLimitException::clone() const
{
    return new RequestLimitException(*this);
}

void RequestLimitException::rethrow() const
{
    throw *this;
}

namespace {

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// text[begin, end) decoded as a form field: '+' reads as a space, "%XX" as
// the byte XX. A '%' without two hex digits makes the request unreadable.
std::string decodeField(const std::string& text, std::size_t begin, std::size_t end)
{
    std::string out;
    out.reserve(end - begin);
    for (std::size_t i = begin; i < end; ++i)
    {
        const char c = text[i];
        if (c == '+')
            out += ' ';
        else if (c != '%')
            out += c;
        else
        {
            const int hi = end - i > 2 ? hexDigit(text[i + 1]) : -1;
            const int lo = end - i > 2 ? hexDigit(text[i + 2]) : -1;
            if (hi < 0 || lo < 0)
                throw Poco::SyntaxException("bad percent-encoding", text.substr(begin, end - begin));
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        }
    }
    return out;
}

// Adds the fields of "name=value&name=value" to `params`; `fields` counts
// the fields of the whole request against the bound. A field without '='
// has an empty value; empty fields ("&&") are skipped.
//
// The text is split and decoded here rather than by Poco::Net::HTMLForm,
// which reads it one character at a time through a stream and keeps the
// fields in a list of its own before they are copied: every request to the
// host is parsed, and that was a large share of its cost per request.
void addForm(RequestParams& params, int& fields, const std::string& encoded, const RequestLimits& limits)
{
    const std::size_t limit = limits.maxValueLength < 0 ? 0 : static_cast<std::size_t>(limits.maxValueLength);
    std::size_t pos = 0;
    while (pos < encoded.size())
    {
        std::size_t amp = encoded.find('&', pos);
        if (amp == std::string::npos)
            amp = encoded.size();
        if (amp > pos)
        {
            if (++fields > limits.maxFields)
                throw RequestLimitException("too many parameters", 400);
            const std::size_t eq = encoded.find('=', pos);
            const bool hasValue = eq < amp;
            std::string name = decodeField(encoded, pos, hasValue ? eq : amp);
            std::string value = hasValue ? decodeField(encoded, eq + 1, amp) : std::string();
            if (name.size() > limit)
                throw RequestLimitException("parameter name too long", 400);
            if (value.size() > limit)
                throw RequestLimitException("parameter value too long", 400);
            params[std::move(name)] = std::move(value);
        }
        pos = amp + 1;
    }
}

// The raw query of a request target: what follows the first '?', up to a
// '#'. Neither can appear unencoded before the query in a valid target.
std::string rawQueryOf(const std::string& uri)
{
    const std::size_t q = uri.find('?');
    if (q == std::string::npos)
        return std::string();
    const std::size_t hash = uri.find('#', q + 1);
    return uri.substr(q + 1, hash == std::string::npos ? std::string::npos : hash - q - 1);
}

bool isFormType(const std::string& contentType)
{
    if (contentType.empty())
        return false;
    try
    {
        Poco::Net::MediaType type(contentType);
        return type.matches("application", "x-www-form-urlencoded");
    }
    catch (const Poco::Exception&)
    {
        return false;
    }
}

} // namespace

RequestParams readRequestParameters(const std::string& uri, const std::string& contentType, std::istream& body,
                                    long long contentLength, const RequestLimits& limits)
{
    RequestParams params;
    int fields = 0;
    addForm(params, fields, rawQueryOf(uri), limits);

    if (contentLength == 0)
        return params;
    if (contentLength > static_cast<long long>(limits.maxBody))
        throw RequestLimitException("request body too large", 413);
    // Read the body even when it is not a form, so that the next request on a
    // kept-alive connection starts where it should.
    std::string data;
    const std::size_t want = contentLength >= 0 ? static_cast<std::size_t>(contentLength) : limits.maxBody + 1;
    data.resize(want);
    body.read(&data[0], static_cast<std::streamsize>(want));
    data.resize(static_cast<std::size_t>(body.gcount()));
    if (data.size() > limits.maxBody)
        throw RequestLimitException("request body too large", 413);
    if (isFormType(contentType))
        addForm(params, fields, data, limits);
    return params;
}

} // namespace qrn
