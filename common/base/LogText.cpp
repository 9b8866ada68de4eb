/*
 * Shortens long text for a log line and words the count of what was held back.
 */
#include "base/LogText.h"

namespace qrn {

std::string logText(const std::string& text, std::size_t limit, CutNote note)
{
    if (text.size() <= limit)
        return text;
    // The limit covers the kept bytes only: "abcdef" with limit 4 and WithLength gives
    // "abcd...(cut, 6 bytes)".
    std::string out = text.substr(0, limit);
    switch (note)
    {
    case CutNote::WithLength:
        out += "...(cut, ";
        out += std::to_string(text.size());
        out += " bytes)";
        break;
    case CutNote::Plain:
        out += "...(cut)";
        break;
    case CutNote::None:
        break;
    }
    return out;
}

std::string heldBackText(unsigned long long heldBack, const std::string& what)
{
    // Empty for zero, so the result can be appended without a check.
    if (heldBack == 0)
        return std::string();
    return "; " + std::to_string(heldBack) + " more " + (what.empty() ? std::string() : what + " ") +
           "since the last such line";
}

} // namespace qrn
