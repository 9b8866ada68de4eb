// The request framing on bytes the test gives it: the Host field, the
// protocol version, chunk extensions and the bound on a head as a whole.
#include "http/HttpRequestParser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using qrn::HttpRequestParser;
using Result = HttpRequestParser::Result;

// What one parser made of one input. `status` is filled only after an error and `request` only
// after a complete parse, so input that merely ends too early leaves status 0 with an empty
// request. Telling that apart from success takes `result`.
struct Outcome
{
    Result result = Result::NeedMore;
    int status = 0; // 0 unless refused
    qrn::ParsedRequest request;
};

// Feeds `bytes` whole, or `step` bytes at a time, and parses after each.
Outcome parse(const std::string& bytes, std::size_t step = 0)
{
    // A new parser for each call, so no row can be affected by what an earlier one fed.
    HttpRequestParser parser;
    Outcome out;
    // The `at == 0` lets an empty input through once, so that it is parsed too. As `at` then stays
    // 0, the loop relies on the check for empty bytes at its end to stop.
    for (std::size_t at = 0; at < bytes.size() || at == 0;)
    {
        // The last piece may be shorter than `step`: 10 bytes in steps of 4 go in as 4, 4 and 2.
        const std::size_t n = step == 0 ? bytes.size() : std::min(step, bytes.size() - at);
        parser.feed(bytes.data() + at, n);
        at += n;
        out.result = parser.parse();
        // A verdict ends the feeding, so when fed in steps, the bytes after the one that settled
        // it are never handed over.
        if (out.result != Result::NeedMore)
            break;
        if (bytes.empty())
            break;
    }
    if (out.result == Result::Error)
        out.status = parser.errorStatus();
    else if (out.result == Result::Complete)
        out.request = parser.take();
    return out;
}

struct Row
{
    const char* name;
    std::string bytes;
    int status; // 0: a whole request
};

void check(const std::vector<Row>& rows)
{
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        // Step 0 hands over everything in one call. Step 1 puts a break between every two bytes,
        // also inside each CR LF, so a verdict that hangs on how the bytes arrive shows up here.
        for (const std::size_t step : {std::size_t(0), std::size_t(1)})
        {
            const Outcome out = parse(row.bytes, step);
            EXPECT_EQ(row.status, out.status) << "fed " << (step ? "a byte at a time" : "at once");
            // A request still waiting for more bytes also has status 0 and would pass the
            // comparison above; this one tells it from a complete request.
            EXPECT_EQ(row.status == 0, out.result == Result::Complete);
        }
    }
}

// Each field in `fields` must bring its own CR LF, since the one added here is the blank line that
// ends the head. With no fields, the request line is followed directly by that blank line.
std::string get(const std::string& version, const std::string& fields)
{
    return "GET /index/api/all/report HTTP/" + version + "\r\n" + fields + "\r\n";
}

TEST(HttpRequestParser, HostFieldOnceAndValidInEveryHttp11Request)
{
    check({
        {"HTTP/1.1 with a host and port", get("1.1", "Host: 127.0.0.1:8790\r\n"), 0},
        {"HTTP/1.1 with a name", get("1.1", "Host: example.org\r\n"), 0},
        {"HTTP/1.1 with an IPv6 literal", get("1.1", "Host: [::1]:8790\r\n"), 0},
        {"HTTP/1.1 with a percent escape", get("1.1", "Host: ex%41mple.org\r\n"), 0},
        {"HTTP/1.1 with an empty host", get("1.1", "Host:\r\n"), 0},
        {"field name in another case", get("1.1", "hOST: a\r\n"), 0},
        {"HTTP/1.0 without a host", get("1.0", ""), 0},
        {"HTTP/1.0 with a host", get("1.0", "Host: a\r\n"), 0},
        {"HTTP/1.1 without a host", get("1.1", "X-Other: a\r\n"), 400},
        {"HTTP/1.1 with two", get("1.1", "Host: a\r\nHost: a\r\n"), 400},
        {"HTTP/1.1 with two, differing", get("1.1", "Host: a\r\nX: y\r\nhost: b\r\n"), 400},
        {"HTTP/1.0 with two", get("1.0", "Host: a\r\nHost: b\r\n"), 400},
        {"a blank inside", get("1.1", "Host: exa mple.org\r\n"), 400},
        {"a list", get("1.1", "Host: a, b\r\n"), 400},
        {"user info", get("1.1", "Host: user@example.org\r\n"), 400},
        {"a path", get("1.1", "Host: example.org/x\r\n"), 400},
        {"a port that is no number", get("1.1", "Host: example.org:80a\r\n"), 400},
        {"two ports", get("1.1", "Host: example.org:80:81\r\n"), 400},
        {"an unclosed IPv6 literal", get("1.1", "Host: [::1\r\n"), 400},
        {"an empty IPv6 literal", get("1.1", "Host: []\r\n"), 400},
        {"a bad percent escape", get("1.1", "Host: ex%zzmple\r\n"), 400},
        {"a byte beyond ASCII", get("1.1", "Host: caf\xc3\xa9.org\r\n"), 400},
        {"HTTP/1.1 without a host, a later minor version", get("1.4", ""), 400},
    });
}

TEST(HttpRequestParser, LaterMinorVersionsOfHttp1AreServedAs11)
{
    struct VersionRow
    {
        const char* version;
        int status;
        const char* served; // the version a handler sees
    };
    const std::vector<VersionRow> rows = {
        {"1.0", 0, "HTTP/1.0"}, {"1.1", 0, "HTTP/1.1"}, {"1.2", 0, "HTTP/1.1"}, {"1.9", 0, "HTTP/1.1"},
        {"0.9", 505, ""},       {"2.0", 505, ""},       {"3.0", 505, ""},       {"9.9", 505, ""},
        {"1.10", 400, ""},      {"1", 400, ""},         {"1.x", 400, ""},
    };
    for (const VersionRow& row : rows)
    {
        SCOPED_TRACE(row.version);
        // The Host field is there so that a 1.x row cannot be refused for lacking one, which would
        // hide the verdict on the version.
        const Outcome out = parse(get(row.version, "Host: a\r\n"));
        EXPECT_EQ(row.status, out.status);
        if (row.status == 0)
        {
            // Stops the test here, as the request compared below is only a default one unless the
            // parse completed.
            ASSERT_EQ(Result::Complete, out.result);
            EXPECT_EQ(row.served, out.request.version);
            // 1.1's rules go with it: kept alive unless asked otherwise.
            EXPECT_EQ(std::string(row.served) == "HTTP/1.1", out.request.keepAlive);
        }
    }
}

TEST(HttpRequestParser, ChunkExtensionsFollowTheirGrammarWithoutControlBytes)
{
    // The body is fixed at the five bytes of "hello", then the closing chunk of size 0, so every
    // size line passed in has to start with 5. What differs between rows is then only the text
    // after that digit.
    const auto chunked = [](const std::string& sizeLine) {
        return "POST /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n" + sizeLine +
               "\r\nhello\r\n0\r\n\r\n";
    };
    // The row with a NUL gives its length, 9, by hand: built from the bare literal, the string
    // would end before the NUL as "5;ext=a", a valid line.
    check({
        {"no extension", chunked("5"), 0},
        {"a name", chunked("5;ext"), 0},
        {"a name and a token", chunked("5;ext=v"), 0},
        {"blanks around", chunked("5 ; ext = v ;b"), 0},
        {"a quoted value", chunked("5;ext=\"a b;c\""), 0},
        {"a quoted pair", chunked("5;ext=\"a\\\"b\""), 0},
        {"a control byte in a name", chunked("5;e\x01xt"), 400},
        {"a NUL in a value", chunked(std::string("5;ext=a\0b", 9)), 400},
        {"DEL in a value", chunked("5;ext=a\x7f"), 400},
        {"a control byte in a quoted value", chunked("5;ext=\"a\x1b[31m\""), 400},
        {"an escaped control byte", chunked("5;ext=\"a\\\x01\""), 400},
        {"a bare CR", chunked("5;ext=a\rb"), 400},
        {"an unclosed quote", chunked("5;ext=\"a"), 400},
        {"no name", chunked("5;=v"), 400},
        {"a lone semicolon", chunked("5;"), 400},
        {"no value after the equals sign", chunked("5;ext="), 400},
        {"two values", chunked("5;ext=a b"), 400},
        {"something else than an extension", chunked("5 x"), 400},
    });
}

// The index keeps the names distinct. With a one-digit index and a value of 8,000 bytes, a field
// takes 8,008 bytes: 6 for "X-F0: ", the value, and 2 for CR LF.
std::string fields(std::size_t count, std::size_t valueSize)
{
    std::string out;
    for (std::size_t i = 0; i < count; ++i)
        out += "X-F" + std::to_string(i) + ": " + std::string(valueSize, 'a') + "\r\n";
    return out;
}

TEST(HttpRequestParser, HeadIsBoundedAsAWhole)
{
    const qrn::HttpLimits limits;
    // The accepted heads come to about 56 KB: 7 fields make 56,056 bytes, plus 47 for the request
    // line, Host and blank line. Nine fields make 72,119, so the rows pin the bound between those
    // two sizes.
    check({
        {"98 fields of 8,000 bytes, each within its bound", get("1.1", "Host: a\r\n" + fields(98, 8000)), 431},
        {"a head just within the bound", get("1.1", "Host: a\r\n" + fields(7, 8000)), 0},
        {"a target of 16 KiB and 5 fields of 8 KiB",
         "GET /" + std::string(16000, 'a') + " HTTP/1.1\r\nHost: a\r\n" + fields(5, 8000) + "\r\n", 0},
        {"9 fields of 8,000 bytes", get("1.1", "Host: a\r\n" + fields(9, 8000)), 431},
    });
    // A head that never ends is refused at the line that passes the bound,
    // not when it ends, and the parser never holds much more than the bound
    // for it.
    HttpRequestParser parser;
    // No blank line follows the fields, so this head of some 785 KB can never be complete.
    const std::string head = "GET / HTTP/1.1\r\nHost: a\r\n" + fields(98, 8000);
    std::size_t fed = 0;
    std::size_t mostHeld = 0;
    Result result = Result::NeedMore;
    // The check on `fed` ends the loop if the parser never refuses, so the test fails at the
    // assertion below rather than hanging.
    while (result == Result::NeedMore && fed < head.size())
    {
        const std::size_t n = std::min<std::size_t>(4096, head.size() - fed);
        parser.feed(head.data() + fed, n);
        fed += n;
        result = parser.parse();
        mostHeld = std::max(mostHeld, parser.heldBytes());
    }
    ASSERT_EQ(Result::Error, result);
    EXPECT_EQ(431, parser.errorStatus());
    // The refusal may wait for the end of the line that passes the bound, hence one more field
    // value, one more piece of 4,096 bytes, and 64 for the field's name and separators.
    EXPECT_LE(fed, limits.maxHead + limits.maxFieldValue + 4096 + 64);
    EXPECT_LT(mostHeld, 3 * limits.maxHead) << "held for one unfinished head";
}

// A connection that once carried a large request keeps no large buffer for
// the requests after it.
TEST(HttpRequestParser, BufferOfALargeRequestIsGivenBackOnceItIsTaken)
{
    HttpRequestParser parser;
    const std::string large = get("1.1", "Host: a\r\n" + fields(6, 8000));
    parser.feed(large.data(), large.size());
    ASSERT_EQ(Result::Complete, parser.parse());
    // Has to be read before `take()`, which is the call expected to shrink the buffer.
    const std::size_t whileLarge = parser.heldBytes();
    parser.take();
    EXPECT_LT(parser.heldBytes(), whileLarge / 4);
    const std::string small = get("1.1", "Host: a\r\n");
    parser.feed(small.data(), small.size());
    EXPECT_EQ(Result::Complete, parser.parse());
    // The same parser serves a second request after the first is taken, and its target shows that
    // nothing of the large one was left in front of it.
    EXPECT_EQ("/index/api/all/report", parser.take().target);
}

} // namespace
