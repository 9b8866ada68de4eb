/*
 * Validates MQTT topic names and filters, and matches one against the other level by level. Both
 * error functions return text describing the fault, or an empty string for valid input, and run
 * commonError first for the rules they share. mqttTopicMatches checks nothing itself and relies on
 * strings that are already valid.
 */
#include "mqtt/MqttTopic.h"

#include <cstddef>

namespace qrn {

namespace {

constexpr std::size_t maxLength = 65535; // the protocol's length field

std::string commonError(const std::string& text, const char* what)
{
    if (text.empty())
        return std::string("an empty ") + what;
    if (text.size() > maxLength)
        return std::string("a ") + what + " of " + std::to_string(text.size()) + " bytes (at most 65535)";
    if (text.find('\0') != std::string::npos)
        return std::string("a ") + what + " holding a NUL byte";
    return {};
}

} // namespace

std::string mqttTopicError(const std::string& topic)
{
    std::string error = commonError(topic, "topic");
    if (error.empty() && topic.find_first_of("+#") != std::string::npos)
        error = "a topic holding a wildcard ('+' or '#')";
    return error;
}

std::string mqttFilterError(const std::string& filter)
{
    std::string error = commonError(filter, "topic filter");
    if (!error.empty())
        return error;
    std::size_t start = 0;
    for (;;)
    {
        const std::size_t end = filter.find('/', start);
        const std::string level = filter.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // A wildcard must fill its level: "a/+/b" passes, while "a/b+" is refused because of level
        // "b+".
        if (level.find_first_of("+#") != std::string::npos && level.size() != 1)
            return "a topic filter with a wildcard inside a level: " + level;
        if (level == "#" && end != std::string::npos)
            return "a topic filter with '#' before its last level";
        if (end == std::string::npos)
            return {};
        start = end + 1;
    }
}

bool mqttTopicMatches(const std::string& filter, const std::string& topic)
{
    if (!topic.empty() && topic[0] == '$' && !filter.empty() && (filter[0] == '+' || filter[0] == '#'))
        return false;
    // Starts of the current levels. For "a/+" and "a/b", "a" equals "a" and both move to 2; then
    // "+" takes "b" and both strings end, a match.
    std::size_t f = 0, t = 0;
    for (;;)
    {
        const std::size_t fEnd = filter.find('/', f);
        const std::string level = filter.substr(f, fEnd == std::string::npos ? std::string::npos : fEnd - f);
        if (level == "#")
            return true; // also matches the parent level ("a/#" matches "a")
        // Strictly greater, because t == size() is still a level: the empty one after the slash in
        // "a/".
        if (t > topic.size())
            return false; // the topic has no level left
        const std::size_t tEnd = topic.find('/', t);
        const std::string part = topic.substr(t, tEnd == std::string::npos ? std::string::npos : tEnd - t);
        if (level != "+" && level != part)
            return false;
        // The filter's last level must meet the topic's last, so "a" does not match "a/b".
        if (fEnd == std::string::npos)
            return tEnd == std::string::npos;
        f = fEnd + 1;
        // Past the topic's last level: only a following "#" can still match.
        t = tEnd == std::string::npos ? topic.size() + 1 : tEnd + 1;
    }
}

} // namespace qrn
