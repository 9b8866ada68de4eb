// Fuzz target: the reading of request parameters from a query and a body.
// Input: the first byte picks the content type, then the URI up to the
// first newline, then the body.
#include <quarn/RequestParameters.h>

#include <cstdint>
#include <cstdlib>
#include <sstream>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    static const char* const types[] = {"application/x-www-form-urlencoded",
                                        "application/x-www-form-urlencoded; charset=utf-8",
                                        "text/plain",
                                        "",
                                        "multipart/form-data; boundary=x",
                                        "APPLICATION/X-WWW-FORM-URLENCODED"};
    const std::string contentType = types[data[0] % (sizeof types / sizeof types[0])];
    const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    const auto newline = rest.find('\n');
    const std::string uri = rest.substr(0, newline);
    const std::string body = newline == std::string::npos ? std::string() : rest.substr(newline + 1);

    qrn::RequestLimits limits;
    limits.maxBody = 256;
    limits.maxFields = 8;
    limits.maxValueLength = 64;
    std::istringstream in(body);
    const long long length = (data[0] & 0x80) ? -1 : static_cast<long long>(body.size());
    try
    {
        const qrn::RequestParams params = qrn::readRequestParameters(uri, contentType, in, length, limits);
        // The bounds hold for whatever was accepted.
        if (params.size() > static_cast<std::size_t>(limits.maxFields))
            std::abort();
        for (const auto& p : params)
            if (p.second.size() > static_cast<std::size_t>(limits.maxValueLength))
                std::abort();
    }
    catch (const Poco::Exception&)
    {
    }
    return 0;
}
