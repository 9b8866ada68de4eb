// The one copy of toml++'s implementation in the library (see the header):
// defined before the header is first seen.
#define TOML_IMPLEMENTATION
#include "supervisor/SettingsReading.h"

#include <cmath>
#include <cstdio>
#include <limits>

namespace qrn {
namespace settings {

namespace {

/// The longest duration a file may give: a year, far beyond any delay or
/// grace that makes sense, and far from overflowing milliseconds.
constexpr double longestSeconds = 365.0 * 24 * 3600;

// Each answer carries its own article because it ends the sentence begun in wrongType, as in: must
// be an integer, not a string.
const char* typeName(const toml::node& node)
{
    switch (node.type())
    {
    case toml::node_type::table:
        return "a table";
    case toml::node_type::array:
        return "an array";
    case toml::node_type::string:
        return "a string";
    case toml::node_type::integer:
        return "an integer";
    case toml::node_type::floating_point:
        return "a float";
    case toml::node_type::boolean:
        return "a boolean";
    case toml::node_type::date:
        return "a date";
    case toml::node_type::time:
        return "a time";
    case toml::node_type::date_time:
        return "a date-time";
    case toml::node_type::none:
        break;
    }
    return "nothing";
}

} // namespace

// Reports at the value's own position, not the key's. Like badValue it only records, so the caller
// must still return nothing itself.
void wrongType(Reading& reading, const std::string& name, const toml::node& node, const char* wanted)
{
    reading.findings.add(node.source(), quotedFileText(name) + " must be " + wanted + ", not " + typeName(node));
}

void badValue(Reading& reading, const std::string& name, const toml::node& node, const std::string& reason)
{
    reading.findings.add(node.source(), quotedFileText(name) + " " + reason);
}

// Nothing is converted: the integer 1 or the string "true" is refused as the wrong type.
std::optional<bool> flag(Reading& reading, const std::string& name, const toml::node& node)
{
    if (const auto* value = node.as_boolean())
        return value->get();
    wrongType(reading, name, node, "true or false");
    return std::nullopt;
}

/// A string; `emptyOk` false refuses "". No string that holds a NUL: no
/// argument, path or name handed to the system can.
std::optional<std::string> text(Reading& reading, const std::string& name, const toml::node& node, bool emptyOk)
{
    const auto* value = node.as_string();
    if (!value)
    {
        wrongType(reading, name, node, "a string");
        return std::nullopt;
    }
    // A TOML string can hold a NUL through an escape, so the search covers the full length and
    // does not stop where a C string would.
    const std::string& got = value->get();
    if (!emptyOk && got.empty())
        badValue(reading, name, node, "must not be empty");
    else if (got.find('\0') != std::string::npos)
        badValue(reading, name, node, "must not hold a NUL character");
    else
        return got;
    return std::nullopt;
}

// All or nothing: the first bad item ends the reading and drops the items before it. An empty
// array is valid and gives an empty vector, which callers can tell from the nullopt of a mistake.
std::optional<std::vector<std::string>> texts(Reading& reading, const std::string& name, const toml::node& node,
                                              bool emptyOk)
{
    const auto* array = node.as_array();
    if (!array)
    {
        wrongType(reading, name, node, "an array of strings");
        return std::nullopt;
    }
    std::vector<std::string> got;
    for (const toml::node& item : *array)
    {
        // Every earlier item was pushed, so the size of got is this item's index: the third item
        // of "args" is told as args[2].
        const std::string itemName = name + "[" + std::to_string(got.size()) + "]";
        if (!item.is_string())
        {
            wrongType(reading, itemName, item, "a string");
            return std::nullopt;
        }
        auto one = text(reading, itemName, item, emptyOk);
        if (!one)
            return std::nullopt;
        got.push_back(*one);
    }
    return got;
}

// Both bounds are inclusive. Passing the largest long long as most means no upper bound, and the
// error then names only the lower one.
std::optional<long long> integer(Reading& reading, const std::string& name, const toml::node& node, long long least,
                                 long long most)
{
    const auto* value = node.as_integer();
    if (!value)
    {
        wrongType(reading, name, node, "an integer");
        return std::nullopt;
    }
    const long long got = value->get();
    // The order of the tests picks the wording. With least 1 and most 10, -5 must not be negative,
    // while 0 must be from 1 to 10; with no upper bound, 0 must be at least 1.
    if (got < 0 && least >= 0)
        badValue(reading, name, node, "must not be negative");
    else if (got < least && most == std::numeric_limits<long long>::max())
        badValue(reading, name, node, "must be at least " + std::to_string(least));
    else if (got < least || got > most)
        badValue(reading, name, node, "must be from " + std::to_string(least) + " to " + std::to_string(most));
    else
        return got;
    return std::nullopt;
}

/// A number, integer or not, within [least, most].
std::optional<double> number(Reading& reading, const std::string& name, const toml::node& node, double least,
                             double most)
{
    double got = 0;
    if (const auto* whole = node.as_integer())
        got = static_cast<double>(whole->get());
    else if (const auto* real = node.as_floating_point())
        got = real->get();
    else
    {
        wrongType(reading, name, node, "a number");
        return std::nullopt;
    }
    // This test has to come first: NaN compares false with both bounds and would otherwise be
    // returned as a good value.
    if (!std::isfinite(got))
        badValue(reading, name, node, "must be a finite number");
    else if (got < 0 && least >= 0)
        badValue(reading, name, node, "must not be negative");
    else if (got < least || got > most)
    {
        // Ten significant digits keep each bound to 17 characters at most, so the whole text fits
        // the buffer.
        char range[64];
        std::snprintf(range, sizeof range, "must be from %.10g to %.10g", least, most);
        badValue(reading, name, node, range);
    }
    else
        return got;
    return std::nullopt;
}

// Rounds to the nearest millisecond: 1.5 gives 1500, and 0.0004 gives 0, so a positive setting can
// still come back as zero. The upper bound keeps the product well within what llround can return.
std::optional<std::chrono::milliseconds> duration(Reading& reading, const std::string& name, const toml::node& node)
{
    const auto seconds = number(reading, name, node, 0, longestSeconds);
    if (!seconds)
        return std::nullopt;
    return std::chrono::milliseconds(std::llround(*seconds * 1000));
}

/// A size: integer bytes, or a string of digits with an optional K, M or G
/// (or KiB, MiB, GiB) after them.
std::optional<unsigned long long> size(Reading& reading, const std::string& name, const toml::node& node)
{
    if (node.is_integer())
    {
        // The lower bound of 0 is what makes the cast to unsigned below keep the value.
        const auto bytes = integer(reading, name, node, 0, std::numeric_limits<long long>::max());
        return bytes ? std::optional<unsigned long long>(static_cast<unsigned long long>(*bytes)) : std::nullopt;
    }
    if (!node.is_string())
    {
        wrongType(reading, name, node, "a size (bytes, or a string such as \"64M\")");
        return std::nullopt;
    }
    const std::string& given = node.as_string()->get();
    std::size_t at = 0;
    unsigned long long digits = 0;
    bool overflow = false;
    while (at < given.size() && given[at] >= '0' && given[at] <= '9')
    {
        // Tested before the multiplication, with room for a next digit of 9. The flag stays set
        // once raised, because digits wraps round on overflow and may look small again afterwards.
        overflow = overflow || digits > (std::numeric_limits<unsigned long long>::max() - 9) / 10;
        digits = digits * 10 + static_cast<unsigned long long>(given[at++] - '0');
    }
    const bool hasDigits = at > 0;
    // Spaces may stand between number and unit, so "64 M" reads like "64M". A leading space leaves
    // no digits and is refused, and units are case-sensitive.
    while (at < given.size() && given[at] == ' ')
        ++at;
    const std::string unit = given.substr(at);
    unsigned long long scale = 0;
    if (unit.empty())
        scale = 1;
    else if (unit == "K" || unit == "KiB")
        scale = 1ULL << 10;
    else if (unit == "M" || unit == "MiB")
        scale = 1ULL << 20;
    else if (unit == "G" || unit == "GiB")
        scale = 1ULL << 30;
    // A scale of 0 marks an unknown unit and is refused here, before the next test divides by it.
    // For "64M", digits is 64 and scale 1048576, which gives 67108864 bytes.
    if (!hasDigits || scale == 0)
        badValue(reading, name, node,
                 "must be a size: bytes, or a number with K, M or G after it, not " + quotedFileText(given));
    else if (overflow || digits > std::numeric_limits<unsigned long long>::max() / scale)
        badValue(reading, name, node, "is too large: " + quotedFileText(given));
    else
        return digits * scale;
    return std::nullopt;
}

// Keeps the earliest position, by line and then by column; of two findings at the same place the
// first added stays. An empty reason_ means nothing was found yet, so reason must not be empty.
void Findings::add(const toml::source_region& where, const std::string& reason)
{
    const auto at = std::make_pair(where.begin.line, where.begin.column);
    if (!reason_.empty() && !(at < at_))
        return;
    at_ = at;
    reason_ = reason;
}

// Gives "FILE:12: reason", or "FILE: reason" when the line is 0, which stands for no known
// position. Only meaningful once any() is true.
std::string Findings::line(const std::string& file) const
{
    return file + (at_.first ? ":" + std::to_string(at_.first) : std::string()) + ": " + reason_;
}

} // namespace settings
} // namespace qrn
