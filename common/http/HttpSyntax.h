// The grammar of HTTP/1.1's request head (RFC 9110, RFC 9112, RFC 3986) as
// the request parser checks it: tokens, field values, list elements, the
// Host field and quoted strings. Internal to QuarnCommon, header-only.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <string>
#include <vector>

namespace qrn::httpsyntax {

// RFC 9110 5.6.2: the characters of a token (method, field name).
inline bool isTokenChar(unsigned char c)
{
    if (std::isalnum(c))
        return true;
    switch (c)
    {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
        return true;
    default:
        return false;
    }
}

inline bool isToken(const std::string& text, std::size_t maxLength)
{
    if (text.empty() || text.size() > maxLength)
        return false;
    return std::all_of(text.begin(), text.end(), [](char c) { return isTokenChar(static_cast<unsigned char>(c)); });
}

// A field value may hold visible characters, blanks and obs-text; never a
// control character (a NUL, a bare CR).
inline bool isFieldValue(const std::string& text)
{
    return std::all_of(text.begin(), text.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return c == '\t' || (c >= 0x20 && c != 0x7f);
    });
}

inline std::string lower(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

inline std::string trim(const std::string& text)
{
    const auto begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos)
        return std::string();
    const auto end = text.find_last_not_of(" \t");
    return text.substr(begin, end - begin + 1);
}

// The elements of a comma-separated field value, trimmed; empty elements
// kept, so that "5," is not read as "5".
inline std::vector<std::string> listElements(const std::string& value)
{
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;)
    {
        const auto comma = value.find(',', start);
        out.push_back(trim(value.substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
        if (comma == std::string::npos)
            return out;
        start = comma + 1;
    }
}

// RFC 3986 2.3 and 2.2: what a host name may hold unencoded.
inline bool isUnreservedOrSubDelim(unsigned char c)
{
    if (std::isalnum(c))
        return true;
    switch (c)
    {
    case '-':
    case '.':
    case '_':
    case '~':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
        return true;
    default:
        return false;
    }
}

// RFC 9110 7.2: Host = uri-host [ ":" port ], where uri-host is an IP
// literal in brackets, or an IPv4 address or a registered name (letters,
// digits, a few marks and percent escapes). Empty is allowed: a target
// without an authority.
inline bool isHostValue(const std::string& value)
{
    std::size_t at = 0;
    if (!value.empty() && value[0] == '[')
    {
        const auto close = value.find(']');
        if (close == std::string::npos || close == 1)
            return false;
        for (std::size_t i = 1; i < close; ++i)
        {
            const auto c = static_cast<unsigned char>(value[i]);
            if (!isUnreservedOrSubDelim(c) && c != ':')
                return false;
        }
        at = close + 1;
    }
    else
    {
        for (; at < value.size() && value[at] != ':'; ++at)
        {
            const auto c = static_cast<unsigned char>(value[at]);
            if (c == '%')
            {
                if (at + 2 >= value.size() || !std::isxdigit(static_cast<unsigned char>(value[at + 1])) ||
                    !std::isxdigit(static_cast<unsigned char>(value[at + 2])))
                    return false;
                at += 2;
            }
            else if (!isUnreservedOrSubDelim(c))
                return false;
        }
    }
    if (at == value.size())
        return true;
    if (value[at] != ':')
        return false;
    return std::all_of(value.begin() + static_cast<std::ptrdiff_t>(at) + 1, value.end(),
                       [](char c) { return c >= '0' && c <= '9'; });
}

// RFC 9110 5.6.4: qdtext and quoted-pair, without the quotes; `at` points
// past the opening quote and ends past the closing one.
inline bool skipQuotedString(const std::string& text, std::size_t& at)
{
    for (; at < text.size(); ++at)
    {
        const auto c = static_cast<unsigned char>(text[at]);
        if (c == '"')
        {
            ++at;
            return true;
        }
        if (c == '\\')
        {
            if (++at == text.size())
                return false;
            const auto escaped = static_cast<unsigned char>(text[at]);
            if (escaped != '\t' && (escaped < 0x20 || escaped == 0x7f))
                return false;
        }
        else if (c != '\t' && (c < 0x20 || c == 0x7f))
            return false;
    }
    return false;
}

inline bool hasToken(const std::vector<std::string>& elements, const char* token)
{
    return std::any_of(elements.begin(), elements.end(), [token](const std::string& e) { return lower(e) == token; });
}

} // namespace qrn::httpsyntax
