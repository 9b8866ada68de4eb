// Fuzz target: the framing of requests from the raw bytes of a connection.
// Input: the first byte picks how the rest is cut into reads (the parser
// must give the same requests whatever the cuts), then the bytes as they
// come off the wire, pipelined requests and all.
#include "http/HttpRequestParser.h"

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct Outcome
{
    std::vector<qrn::ParsedRequest> requests;
    int errorStatus = 0;
};

bool same(const qrn::ParsedRequest& a, const qrn::ParsedRequest& b)
{
    return a.method == b.method && a.target == b.target && a.version == b.version && a.fields == b.fields &&
           a.body == b.body && a.keepAlive == b.keepAlive && a.expectContinue == b.expectContinue;
}

// Feeds `bytes` in pieces of `step` bytes (0: all at once) and collects what
// the parser makes of them.
Outcome run(const std::string& bytes, std::size_t step, const qrn::HttpLimits& limits)
{
    qrn::HttpRequestParser parser(limits);
    Outcome out;
    std::size_t at = 0;
    do
    {
        const std::size_t n = step == 0 ? bytes.size() : std::min(step, bytes.size() - at);
        parser.feed(bytes.data() + at, n);
        at += n;
        for (;;)
        {
            const auto r = parser.parse();
            if (r == qrn::HttpRequestParser::Result::Error)
            {
                out.errorStatus = parser.errorStatus();
                return out;
            }
            if (r == qrn::HttpRequestParser::Result::NeedMore)
                break;
            out.requests.push_back(parser.take());
        }
    } while (at < bytes.size());
    return out;
}

void check(const qrn::ParsedRequest& r, const qrn::HttpLimits& limits)
{
    // What a handler can be given holds to the bounds and to the grammar.
    if (r.method.empty() || r.method.size() > limits.maxMethod || r.target.empty() ||
        r.target.size() > limits.maxTarget || r.body.size() > limits.maxBody || r.fields.size() > limits.maxFields)
        std::abort();
    if (r.version != "HTTP/1.0" && r.version != "HTTP/1.1")
        std::abort();
    for (const char c : r.target)
        if (static_cast<unsigned char>(c) < 0x21 || static_cast<unsigned char>(c) > 0x7e)
            std::abort();
    for (const auto& f : r.fields)
        for (const char c : f.first + f.second)
            if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f)
                std::abort();
    // The head within its bound as a whole (at least what was kept of it),
    // and the host named once where HTTP/1.1 asks for it, never twice.
    std::size_t head = r.method.size() + r.target.size() + r.version.size() + 4;
    std::size_t hosts = 0;
    for (const auto& f : r.fields)
    {
        head += f.first.size() + f.second.size() + 3;
        std::string name = f.first;
        for (char& c : name)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        hosts += name == "host" ? 1 : 0;
    }
    if (head > limits.maxHead || hosts > 1 || (r.version == "HTTP/1.1" && hosts == 0))
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    qrn::HttpLimits limits;
    limits.maxTarget = 512;
    limits.maxFieldValue = 256;
    limits.maxFields = 16;
    limits.maxBody = 1024;
    limits.maxHead = 2048;
    const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    const Outcome whole = run(bytes, 0, limits);
    const Outcome cut = run(bytes, 1 + data[0] % 7, limits);
    if (whole.errorStatus != cut.errorStatus || whole.requests.size() != cut.requests.size())
        std::abort();
    for (std::size_t i = 0; i < whole.requests.size(); ++i)
    {
        check(whole.requests[i], limits);
        if (!same(whole.requests[i], cut.requests[i]))
            std::abort();
    }
    if (whole.errorStatus != 0 && whole.errorStatus != 400 && whole.errorStatus != 413 && whole.errorStatus != 431 &&
        whole.errorStatus != 501 && whole.errorStatus != 505)
        std::abort();
    return 0;
}
