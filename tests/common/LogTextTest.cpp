// The one cutter of request text for the log, with each ending its lines
// have.
#include "base/LogText.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using qrn::CutNote;

TEST(LogText, CutsAtTheLimitAndEndsAsTheLineHasIt)
{
    struct Row
    {
        const char* name;
        std::string text;
        std::size_t limit;
        CutNote note;
        std::string logged;
    };
    const std::string longText(300, 'x');
    const std::vector<Row> rows = {
        {"shorter than the limit", "abc", 4, CutNote::WithLength, "abc"},
        {"exactly the limit", "abcd", 4, CutNote::WithLength, "abcd"},
        {"exactly the limit, plain", "abcd", 4, CutNote::Plain, "abcd"},
        {"one past, with the length", "abcde", 4, CutNote::WithLength, "abcd...(cut, 5 bytes)"},
        {"one past, plain", "abcde", 4, CutNote::Plain, "abcd...(cut)"},
        {"one past, no note", "abcde", 4, CutNote::None, "abcd"},
        {"the default limit", longText, qrn::logTextLimit, CutNote::WithLength,
         std::string(256, 'x') + "...(cut, 300 bytes)"},
        // The cut counts bytes: it keeps the limit even inside a character.
        {"inside a two-byte character", "a\xC3\xA9z", 2, CutNote::WithLength, "a\xC3...(cut, 4 bytes)"},
        {"at a character's end", "a\xC3\xA9z", 3, CutNote::Plain, "a\xC3\xA9...(cut)"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(qrn::logText(row.text, row.limit, row.note), row.logged) << row.name;
    EXPECT_EQ(qrn::logText(longText), rows[6].logged) << "the defaults";
}

} // namespace
