#include <quarn/RequestParameters.h>

#include <Poco/Net/MediaType.h>
#include <Poco/URI.h>

#include <algorithm>
#include <cstring>
#include <typeinfo>

namespace qrn {

RequestLimitException::RequestLimitException(const std::string& msg, int status) : Poco::Exception(msg), status_(status)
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

// text[begin, end) decoded as a form field: '+' reads as a space, "%XX" as
// the byte XX. A '%' without two hex digits makes the request unreadable.
//
// URI::decode's own plusAsSpace turns '+' into a space only after a '?' in
// the text it is given, so the '+' are rewritten first; an encoded "%2B"
// holds no '+' yet and still decodes to one. Most fields a host sees (an
// address, a port, a guid) hold no '%' at all and are taken as they are;
// passing them through decode, which appends byte by byte, doubled their
// cost.
std::string decodeField(const std::string& text, std::size_t begin, std::size_t end)
{
    const char* const first = text.data() + begin;
    const std::size_t size = end - begin;
    const bool escaped = std::memchr(first, '%', size) != nullptr;
    std::string field(first, size);
    std::replace(field.begin(), field.end(), '+', ' ');
    if (!escaped)
        return field;
    std::string out;
    out.reserve(size);
    try
    {
        Poco::URI::decode(field, out);
    }
    catch (const Poco::URISyntaxException&)
    {
        // The words and the type callers already answer 400 "malformed
        // request" on, with the field as it came, '+' and all.
        throw Poco::SyntaxException("bad percent-encoding", std::string(first, size));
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
