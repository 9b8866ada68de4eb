// Reading the parameters of an HTTP request, within fixed bounds.
#pragma once

#include <quarn/QuarnCommonExport.h>

#include <Poco/Exception.h>

#include <istream>
#include <string>
#include <unordered_map>

namespace qrn {

/// Bounds on what one request may carry. The request line and header sizes
/// are bounded by POCO's own parser (URI 16 KiB, 100 header fields, 8 KiB a
/// value); these bound what the host reads beyond that.
struct RequestLimits
{
    /// Largest body read, in bytes. A form body is parsed as a whole, so this
    /// bounds the memory one request can make the server hold.
    std::size_t maxBody = 64 * 1024;
    /// Most parameters taken from the query and the body together.
    int maxFields = 100;
    /// Longest parameter name or value, in bytes, after decoding.
    int maxValueLength = 16 * 1024;
};

/// Raised when a request goes beyond a RequestLimits bound; `status` is the
/// HTTP status to answer with (413 for a body, 400 otherwise).
class QRN_COMMON_API RequestLimitException : public Poco::Exception
{
public:
    RequestLimitException(const std::string& msg, int status);
    const char* name() const noexcept override;
    const char* className() const noexcept override;
    Poco::Exception* clone() const override;
    void rethrow() const override;
    int status() const { return status_; }

private:
    int status_;
};

using RequestParams = std::unordered_map<std::string, std::string>;

/// The parameters of a request by name: those of the query string of `uri`,
/// then, when `contentType` is application/x-www-form-urlencoded, those of
/// `body`. Names and values are percent-decoded and '+' reads as a space. A
/// name given more than once keeps its last value, so a body value wins over
/// a query value of the same name. A field without '=' has an empty value;
/// empty fields ("a=1&&b=2") are skipped.
///
/// `contentLength` is the declared body length, or -1 when unknown
/// (chunked); at most limits.maxBody bytes are read from `body` either way.
/// Throws RequestLimitException beyond a bound and Poco::SyntaxException
/// (or another Poco::Exception) for an encoding that cannot be read.
QRN_COMMON_API RequestParams readRequestParameters(const std::string& uri, const std::string& contentType,
                                                   std::istream& body, long long contentLength,
                                                   const RequestLimits& limits = RequestLimits());

} // namespace qrn
