#include "LineChannel.h"

#include "base/LineWriter.h"

#include <Poco/Message.h>

#include <cstdio>
#include <string>

namespace qrn {

LineChannel::LineChannel(std::FILE* out)
    : own_(out == stderr ? nullptr : std::make_unique<LineWriter>(fileno(out))),
      writer_(own_ ? own_.get() : &LineWriter::standardError())
{
}

LineChannel::~LineChannel() = default;

void LineChannel::log(const Poco::Message& msg)
{
    // Logged texts carry what clients sent (a report's parameters, a
    // request's URI). A line break or a terminal control sequence among them
    // must not start a line of its own or rewrite the screen: every control
    // character goes out as \xHH.
    static const char hex[] = "0123456789abcdef";
    const std::string& text = msg.getText();
    std::string line;
    line.reserve(text.size() + 1);
    for (const char c : text)
    {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f)
            line.append("\\x").append(1, hex[u >> 4]).append(1, hex[u & 0xf]);
        else
            line += c;
    }
    line += '\n';
    writer_->write(std::move(line));
}

} // namespace qrn
