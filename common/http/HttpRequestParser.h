// Framing of HTTP/1.1 requests, read strictly: where a request starts and
// ends, and what its head says. Internal to QuarnCommon.
//
// Every byte of a connection goes through this parser before anything acts
// on it, so a request whose length is ambiguous (two Content-Length values,
// Content-Length beside Transfer-Encoding, a negative or unparseable length)
// is refused instead of guessed at, and a body is always consumed as a body:
// it can never be read as the next request. Incomplete requests are never
// complete: a body cut short stays "need more" until the connection gives up.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qrn {

/// One complete request as it came off the connection.
struct ParsedRequest
{
    std::string method;
    /// The request target exactly as sent (path and query).
    std::string target;
    /// "HTTP/1.0" or "HTTP/1.1"; a later minor version of HTTP/1 is served
    /// as, and named, "HTTP/1.1".
    std::string version;
    /// Header fields in order, names as sent, values without surrounding
    /// blanks.
    std::vector<std::pair<std::string, std::string>> fields;
    /// The body, de-chunked.
    std::string body;
    /// Whether the client allows the connection to be kept after the reply.
    bool keepAlive = true;
    /// Whether the client asked for "100 Continue" before it sends its body.
    bool expectContinue = false;
};

/// Bounds on one request.
struct HttpLimits
{
    std::size_t maxMethod = 32;
    std::size_t maxTarget = 16 * 1024;
    std::size_t maxFieldName = 256;
    std::size_t maxFieldValue = 8 * 1024;
    std::size_t maxFields = 100;
    /// The whole head, request line and fields with their line ends; beyond
    /// it 431 (at the line that passes it). Each field within its own bounds,
    /// a client could otherwise make one request hold maxFields times
    /// maxFieldValue.
    std::size_t maxHead = 64 * 1024;
    /// Largest body, after de-chunking; beyond it 413.
    std::size_t maxBody = 64 * 1024;
    /// Empty lines tolerated before a request line (RFC 9112 2.2).
    std::size_t maxLeadingEmptyLines = 8;
};

/// Parses the requests of one connection from the bytes fed to it, one after
/// the other (pipelined requests stay buffered for the next call).
class HttpRequestParser
{
public:
    enum class Result
    {
        NeedMore, ///< the request is not complete yet
        Complete, ///< take() gives it
        Error,    ///< errorStatus() and errorMessage() say why; the connection cannot go on
    };

    explicit HttpRequestParser(const HttpLimits& limits = HttpLimits());

    /// Adds bytes read from the connection.
    void feed(const char* data, std::size_t size);

    /// Parses on from what was fed.
    Result parse();

    /// The request parse() found complete; the parser moves on to the next.
    ParsedRequest take();

    /// Whether some byte of a request that is not complete has been fed: a
    /// connection that goes quiet now leaves a request half sent.
    bool inRequest() const;
    /// Whether the head of the current request is complete and its body is
    /// still to come.
    bool awaitingBody() const { return state_ > State::Fields && state_ < State::Done; }
    /// The request whose head is complete, while its body is read.
    const ParsedRequest& current() const { return request_; }

    int errorStatus() const { return errorStatus_; }
    /// Why, as the client is told: the reason, and for some the part of the
    /// request it is about.
    const std::string& errorMessage() const { return errorMessage_; }
    /// Why, without any of the request's bytes: one of a fixed set of texts.
    const char* errorReason() const { return errorReason_; }

    /// Bytes fed and not yet parsed into a request.
    std::size_t buffered() const { return buffer_.size() - pos_; }

    /// Memory the parser holds for the connection: what was fed and not yet
    /// dropped, and the request read so far.
    std::size_t heldBytes() const { return buffer_.capacity() + request_.body.capacity() + fieldBytes_; }

private:
    enum class State
    {
        RequestLine,
        Fields,
        Body,
        ChunkSize,
        ChunkData,
        ChunkEnd,
        Trailer,
        Done,
        Error,
    };

    Result fail(int status, const char* reason, const std::string& detail = std::string());
    /// The next complete line from pos_ (without its line end), or false when
    /// it is still coming; fails when it grows beyond `limit`.
    bool nextLine(std::string& line, std::size_t limit, bool& tooLong);
    // One step of parse() in the state of its name: what parse() returns,
    // or none when it goes on with the next state.
    std::optional<Result> takeRequestLine();
    std::optional<Result> takeFieldLine();
    std::optional<Result> takeBodyBytes();
    std::optional<Result> takeChunkEnd();
    std::optional<Result> takeChunkSize();
    Result parseRequestLine(const std::string& line);
    Result parseField(const std::string& line, bool trailer);
    Result endOfHead();
    Result checkHost();
    Result parseChunkExtensions(const std::string& line, std::size_t from);
    void compact();

    HttpLimits limits_;
    std::string buffer_;
    std::size_t pos_ = 0;  // start of what is not yet parsed
    std::size_t scan_ = 0; // where the search for the next line end goes on
    State state_ = State::RequestLine;
    ParsedRequest request_;
    std::size_t emptyLines_ = 0;
    std::size_t remaining_ = 0; // body or chunk bytes still to come
    std::size_t trailerFields_ = 0;
    std::size_t headBytes_ = 0;  // of the current head, lines taken so far
    std::size_t fieldBytes_ = 0; // held by request_.fields
    int errorStatus_ = 0;
    std::string errorMessage_;
    const char* errorReason_ = "";
};

} // namespace qrn
