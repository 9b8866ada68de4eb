/*
 * Builds small JSON replies: makeJsonDefault writes the fixed frame, and appendJsonString adds the
 * message as a quoted, escaped literal, so that quotes or broken UTF-8 in it cannot break the
 * reply.
 */
#include <quarn/JsonReply.h>

#include "base/Utf8.h"

#include <cstdio>

namespace qrn {

void appendJsonString(std::string& out, const std::string& text)
{
    out.reserve(out.size() + text.size() + 2);
    out += '"';
    for (std::size_t i = 0; i < text.size();)
    {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80)
        {
            switch (c)
            {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20 || c == 0x7F)
                {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                }
                else
                    out += static_cast<char>(c);
            }
            ++i;
            continue;
        }
        const std::size_t len = utf8SequenceLength(reinterpret_cast<const unsigned char*>(text.data()) + i,
                                                   reinterpret_cast<const unsigned char*>(text.data()) + text.size());
        if (len == 0 || len == utf8Incomplete)
        {
            out += "\\ufffd";
            ++i;
        }
        else
        {
            out.append(text, i, len);
            i += len;
        }
    }
    out += '"';
}

} // namespace qrn

std::string makeJsonDefault(int code, std::string message)
{
    // The code goes in as a bare number, only the message needs escaping: 0 and ok give
    // {"code":0,"msg":"ok"}.
    std::string out = "{\"code\":";
    out += std::to_string(code);
    out += ",\"msg\":";
    qrn::appendJsonString(out, message);
    out += '}';
    return out;
}
