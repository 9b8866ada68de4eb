// Which topics and filters the client takes, and which topics a filter
// matches: the protocol's rules, with the corner cases brokers agree on.
#include "mqtt/MqttTopic.h"

#include <gtest/gtest.h>

namespace qrn {
namespace {

// Both functions return an error text, and an empty one means the string is accepted. Wildcards
// belong to filters only, so "a/+" fails as a topic and passes as a filter. "a/b#" fails as both,
// because a wildcard must fill its whole level.
TEST(MqttTopic, ValidTopicsAndFilters)
{
    struct Row
    {
        std::string text;
        bool topicOk;
        bool filterOk;
    };
    // The null row passes its length, 3: built from the bare literal, the string would end at "a"
    // and be accepted. The last two rows stand on either side of the length limit.
    const Row rows[] = {
        {"a", true, true},
        {"a/b/c", true, true},
        {"/", true, true},
        {"a//b", true, true},
        {"$SYS/x", true, true},
        {"", false, false},
        {"a/+", false, true},
        {"+", false, true},
        {"#", false, true},
        {"a/#", false, true},
        {"+/+/#", false, true},
        {"a/b#", false, false},
        {"a/#/b", false, false},
        {"a+/b", false, false},
        {"a/++", false, false},
        {std::string("a\0b", 3), false, false},
        {std::string(65535, 'x'), true, true},
        {std::string(65536, 'x'), false, false},
    };
    for (const Row& row : rows)
    {
        // Cut short so that a failing long row does not fill the log.
        SCOPED_TRACE(row.text.substr(0, 20));
        EXPECT_EQ(row.topicOk, mqttTopicError(row.text).empty()) << mqttTopicError(row.text);
        EXPECT_EQ(row.filterOk, mqttFilterError(row.text).empty()) << mqttFilterError(row.text);
    }
}

TEST(MqttTopic, FiltersMatchTopics)
{
    struct Row
    {
        std::string filter;
        std::string topic;
        bool matches;
    };
    // "a/" has two levels, the second empty, so "a/+" matches it but not "a". "a/#" also takes its
    // parent "a". A leading wildcard misses topics that begin with "$", hence "$SYS/#" is needed
    // for "$SYS/broker".
    const Row rows[] = {
        {"a/b", "a/b", true},
        {"a/b", "a/c", false},
        {"a/b", "a/b/c", false},
        {"a/b/c", "a/b", false},
        {"a/+", "a/b", true},
        {"a/+", "a/b/c", false},
        {"a/+", "a/", true},
        {"a/+", "a", false},
        {"+/+", "/x", true},
        {"+", "a", true},
        {"+", "a/b", false},
        {"a/#", "a", true},
        {"a/#", "a/b/c", true},
        {"a/#", "ab", false},
        {"#", "a/b", true},
        {"#", "/", true},
        {"+/b/#", "x/b", true},
        {"+/b/#", "x/c/b", false},
        {"#", "$SYS/broker", false},
        {"+/broker", "$SYS/broker", false},
        {"$SYS/#", "$SYS/broker", true},
        {"A/b", "a/b", false},
    };
    for (const Row& row : rows)
        EXPECT_EQ(row.matches, mqttTopicMatches(row.filter, row.topic)) << row.filter << " ~ " << row.topic;
}

} // namespace
} // namespace qrn
