// Where well-formed UTF-8 sequences begin and end. Internal, header-only.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qrn {

/// What utf8SequenceLength gives for bytes that are well-formed as far as
/// they go but end before the sequence does.
constexpr std::size_t utf8Incomplete = SIZE_MAX;

/// The length (2 to 4) of the well-formed UTF-8 sequence that starts with
/// the lead byte `p[0]`, read no further than `end`; 0 when the bytes there
/// are not one, and utf8Incomplete when they are one as far as they go but
/// `end` comes first. Overlong forms, surrogates and values beyond U+10FFFF
/// are not well-formed (RFC 3629), so that every sequence let through is one
/// character to whatever reads it. An ASCII byte is no lead byte here: 0.
inline std::size_t utf8SequenceLength(const unsigned char* p, const unsigned char* end)
{
    const unsigned char c = p[0];
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF; // the bounds of the second byte
    if (c >= 0xC2 && c <= 0xDF)
        length = 2;
    else if (c >= 0xE0 && c <= 0xEF)
    {
        length = 3;
        if (c == 0xE0)
            low = 0xA0;
        else if (c == 0xED)
            high = 0x9F;
    }
    else if (c >= 0xF0 && c <= 0xF4)
    {
        length = 4;
        if (c == 0xF0)
            low = 0x90;
        else if (c == 0xF4)
            high = 0x8F;
    }
    else
        return 0;
    for (std::size_t i = 1; i < length; ++i)
    {
        if (p + i >= end)
            return utf8Incomplete;
        const unsigned char b = p[i];
        if (i == 1 ? (b < low || b > high) : (b < 0x80 || b > 0xBF))
            return 0;
    }
    return length;
}

} // namespace qrn
