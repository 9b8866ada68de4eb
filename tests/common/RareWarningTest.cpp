// The throttle of the HTTP server's warnings, on a clock the test sets.
#include "RareWarning.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <vector>

namespace {

using namespace std::chrono_literals;
using qrn::RareWarning;

// Occurrences at the given times (from a start) and the count each one
// returns: a line is due at the first, then at the first occurrence a whole
// period after the last line, naming every occurrence since.
TEST(RareWarning, OneLineAPeriodNamingTheOccurrencesSinceTheLast)
{
    struct Row
    {
        const char* name;
        std::vector<std::chrono::milliseconds> at;
        std::vector<std::size_t> due;
    };
    const std::vector<Row> rows = {
        {"the first goes out at once", {0ms}, {1}},
        {"a burst within the period is counted, not logged", {0ms, 1ms, 2ms, 9999ms}, {1, 0, 0, 0}},
        {"the first after the period names all since the last line", {0ms, 1ms, 2ms, 10000ms}, {1, 0, 0, 3}},
        {"the period runs from the last line, not the last occurrence",
         {0ms, 9000ms, 10000ms, 15000ms, 19999ms, 20000ms}, {1, 0, 2, 0, 0, 3}},
        {"occurrences far apart each get their own line", {0ms, 10000ms, 30000ms}, {1, 1, 1}},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        RareWarning warning(10s);
        const auto start = RareWarning::Clock::now();
        std::vector<std::size_t> got;
        for (const auto at : row.at)
            got.push_back(warning.due(start + at));
        EXPECT_EQ(row.due, got);
    }
}

// However often it fires within a period, one line is due.
TEST(RareWarning, TenThousandOccurrencesWithinAPeriodGiveOneLine)
{
    RareWarning warning(10s);
    const auto start = RareWarning::Clock::now();
    std::size_t lines = 0;
    for (int i = 0; i < 10000; ++i)
        lines += warning.due(start + std::chrono::microseconds(i)) != 0 ? 1 : 0;
    EXPECT_EQ(1u, lines);
    EXPECT_EQ(10000u, warning.due(start + 10s));
}

} // namespace
