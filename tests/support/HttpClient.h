// A small HTTP client for tests against a server on loopback.
#pragma once

#include <map>
#include <string>

namespace qrn::test {

struct HttpReply
{
    int status = 0;
    std::string body;
};

/// GET `pathAndQuery` from 127.0.0.1:`port`.
HttpReply httpGet(unsigned short port, const std::string& pathAndQuery);

/// POST `body` as application/x-www-form-urlencoded (or `contentType`).
HttpReply httpPost(unsigned short port, const std::string& path, const std::string& body,
                   const std::string& contentType = "application/x-www-form-urlencoded");

/// Sends `raw` bytes as they are and returns what the server answers until it
/// closes (or resets the connection) or `timeoutMs` passes; `closed`, when
/// given, tells which of the two ended it.
std::string rawExchange(unsigned short port, const std::string& raw, int timeoutMs = 3000, bool* closed = nullptr);

/// Percent-encodes `text` for a query string or form body.
std::string urlEncode(const std::string& text);

/// A query/form text from name=value pairs, encoded.
std::string formOf(const std::map<std::string, std::string>& fields);

} // namespace qrn::test
