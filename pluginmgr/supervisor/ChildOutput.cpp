// The platform-neutral part of the child output: the log's name of a program
// and the cutting of a stream's bytes into lines of printable text.
#include "supervisor/ChildOutput.h"

#include "base/Utf8.h"

#include <algorithm>
#include <cctype>
#include <cstdint>

namespace qrn {

std::string ChildOutput::logNameOf(const std::string& program)
{
    // Both separators on every platform: a Windows path may reach a Linux
    // host in a configuration, and neither may lead out of the folder.
    const std::size_t slash = program.find_last_of("/\\");
    std::string name = slash == std::string::npos ? program : program.substr(slash + 1);
    if (name.size() > 4)
    {
        std::string ext = name.substr(name.size() - 4);
        std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
        if (ext == ".exe")
            name.resize(name.size() - 4);
    }
    for (char& c : name)
    {
        const unsigned char u = static_cast<unsigned char>(c);
        const bool safe = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '.' ||
                          u == '-' || u == '_';
        if (!safe)
            c = '_';
    }
    // "." or ".." would make NAME.log a hidden file that looks like a
    // folder's; an empty name a file called ".log".
    if (name.empty() || name.find_first_not_of('.') == std::string::npos)
        name = "program" + name;
    return name;
}

namespace childoutput {

namespace {

// Smaller bounds could not hold one escaped byte.
constexpr std::size_t smallestLine = 16;

bool printableAscii(unsigned char c)
{
    return (c >= 0x20 && c < 0x7f) || c == '\t';
}

} // namespace

Lines::Lines(std::size_t maxLine) : maxLine_(std::max(maxLine, smallestLine))
{
}

void Lines::add(const char* text, std::size_t size, bool whole, PieceSink& sink)
{
    // A run of ASCII may be cut anywhere; a `whole` unit (one character, one
    // escape) is never cut: it moves to the next piece when it does not fit.
    while (size > 0)
    {
        const std::size_t room = maxLine_ - piece_.size();
        if (room == 0 || (whole && size > room))
        {
            sink.piece(piece_, Ending::Continued);
            piece_.clear();
            continue;
        }
        const std::size_t take = std::min(size, room);
        piece_.append(text, take);
        text += take;
        size -= take;
    }
}

void Lines::addEscaped(unsigned char byte, PieceSink& sink)
{
    static const char digits[] = "0123456789ABCDEF";
    const char escaped[4] = {'\\', 'x', digits[byte >> 4], digits[byte & 0xF]};
    add(escaped, sizeof escaped, true, sink);
}

void Lines::feed(const char* data, std::size_t size, PieceSink& sink)
{
    // A character cut off by the previous read is finished by this one; the
    // copy is made only then.
    std::string joined;
    if (!carry_.empty())
    {
        joined.reserve(carry_.size() + size);
        joined.append(carry_).append(data, size);
        carry_.clear();
        data = joined.data();
        size = joined.size();
    }
    const unsigned char* p = reinterpret_cast<const unsigned char*>(data);
    const unsigned char* const end = p + size;
    while (p < end)
    {
        const unsigned char c = *p;
        if (cr_)
        {
            // CR LF is a line end written by a Windows program or a
            // terminal-minded one; a CR anywhere else is kept, escaped.
            cr_ = false;
            if (c != '\n')
                addEscaped('\r', sink);
        }
        if (c == '\n')
        {
            sink.piece(piece_, Ending::Newline);
            piece_.clear();
            ++p;
        }
        else if (c == '\r')
        {
            cr_ = true;
            ++p;
        }
        else if (printableAscii(c))
        {
            const unsigned char* q = p + 1;
            while (q < end && printableAscii(*q))
                ++q;
            add(reinterpret_cast<const char*>(p), std::size_t(q - p), false, sink);
            p = q;
        }
        else if (c < 0x80)
        {
            addEscaped(c, sink);
            ++p;
        }
        else
        {
            const std::size_t length = utf8SequenceLength(p, end);
            if (length == utf8Incomplete)
            {
                carry_.assign(reinterpret_cast<const char*>(p), std::size_t(end - p));
                return;
            }
            if (length == 0)
            {
                addEscaped(c, sink);
                ++p;
            }
            else if (c == 0xC2 && p[1] < 0xA0)
            {
                // U+0080..U+009F are control codes (0x9B starts a terminal
                // command like ESC [ does).
                addEscaped(p[0], sink);
                addEscaped(p[1], sink);
                p += 2;
            }
            else
            {
                add(reinterpret_cast<const char*>(p), length, true, sink);
                p += length;
            }
        }
    }
}

void Lines::finish(PieceSink& sink)
{
    if (cr_)
        addEscaped('\r', sink);
    cr_ = false;
    for (const char c : carry_)
        addEscaped(static_cast<unsigned char>(c), sink);
    carry_.clear();
    if (!piece_.empty())
        sink.piece(piece_, Ending::Eof);
    piece_.clear();
}

} // namespace childoutput

} // namespace qrn
