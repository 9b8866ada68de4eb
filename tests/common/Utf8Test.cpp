// The one UTF-8 check behind the JSON replies and the captured output.
#include "base/Utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Each result is one of three kinds: the sequence's length, 0 when no later byte could make it
// well formed, or utf8Incomplete when it is right so far but ends too early. So E2 alone is
// incomplete, while E2 28 gives 0.
TEST(Utf8SequenceLength, WellFormedIllFormedAndCutShortSequences)
{
    struct Row
    {
        const char* name;
        // None of the rows holds a NUL, so building the string from a literal keeps every byte.
        std::string bytes;
        std::size_t length;
    };
    const std::size_t incomplete = qrn::utf8Incomplete;
    const std::vector<Row> rows = {
        {"two bytes", "\xC3\xA9", 2},
        {"three bytes", "\xE2\x82\xAC", 3},
        {"four bytes", "\xF0\x9F\x98\x80", 4},
        {"the last before the surrogates", "\xED\x9F\xBF", 3},
        {"the highest code point", "\xF4\x8F\xBF\xBF", 4},
        {"only as long as its lead byte says", "\xC3\xA9\xA9", 2},
        {"ASCII is no lead byte", "A", 0},
        {"a continuation byte is no lead byte", "\x80\x80", 0},
        {"overlong two bytes", "\xC0\xAF", 0},
        {"overlong two bytes, highest", "\xC1\xBF", 0},
        {"overlong three bytes", "\xE0\x80\xAF", 0},
        {"overlong four bytes", "\xF0\x80\x80\xAF", 0},
        {"a surrogate", "\xED\xA0\x80", 0},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", 0},
        {"no lead byte beyond F4", "\xF5\x80\x80\x80", 0},
        {"a bad second byte", "\xE2\x28\xA1", 0},
        {"a bad third byte", "\xE2\x82\x28", 0},
        {"a bad last byte", "\xF0\x9F\x98\x28", 0},
        {"cut short after the lead byte", "\xE2", incomplete},
        {"cut short after two of four", "\xF0\x9F", incomplete},
        {"cut short after three of four", "\xF0\x9F\x98", incomplete},
        // What is there is wrong already: no later byte can mend it.
        {"cut short, but wrong before the cut", "\xE2\x28", 0},
        {"cut short, but its second byte out of range", "\xE0\x80", 0},
    };
    for (const Row& row : rows)
    {
        // The bytes go in as unsigned char, and the end is one past the last byte. For F0 9F that
        // end is p + 2, which is how a sequence of four is seen to be cut short.
        const auto* p = reinterpret_cast<const unsigned char*>(row.bytes.data());
        EXPECT_EQ(qrn::utf8SequenceLength(p, p + row.bytes.size()), row.length) << row.name;
    }
}

} // namespace
