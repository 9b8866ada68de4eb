// The throttle of the HTTP server's warnings, on a clock the test sets.
#include "base/RareWarning.h"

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
         {0ms, 9000ms, 10000ms, 15000ms, 19999ms, 20000ms},
         {1, 0, 2, 0, 0, 3}},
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

// What no later occurrence comes to tell of: held back until a period has
// passed since the last line (or at once when asked), then named once.
TEST(RareWarning, HeldBackOccurrencesAreNamedOnceTheirPeriodIsOver)
{
    struct Step
    {
        std::chrono::milliseconds at;
        bool occurrence; // else a look at what is held back
        bool evenWithinPeriod;
    };
    struct Row
    {
        const char* name;
        std::vector<Step> steps;
        std::vector<std::size_t> got;
        std::vector<std::chrono::milliseconds> since; // for each step that returned a count
    };
    const std::vector<Row> rows = {
        {"nothing counted, nothing held", {{20000ms, false, false}}, {0}, {}},
        {"a line named each: nothing held", {{0ms, true, false}, {10000ms, false, false}}, {1, 0}, {0ms}},
        {"held within the period, named after it",
         {{0ms, true, false},
          {1ms, true, false},
          {2ms, true, false},
          {9999ms, false, false},
          {10000ms, false, false},
          {10001ms, false, false}},
         {1, 0, 0, 0, 2, 0},
         {0ms, 10000ms}},
        {"once named, the next period runs from that line",
         {{0ms, true, false},
          {1ms, true, false},
          {10500ms, false, false},
          {11000ms, true, false},
          {12000ms, true, false},
          {20499ms, false, false},
          {20500ms, false, false}},
         {1, 0, 1, 0, 0, 0, 2},
         {0ms, 10500ms, 10000ms}},
        {"at once when asked",
         {{0ms, true, false}, {1ms, true, false}, {3000ms, false, true}, {3001ms, false, true}},
         {1, 0, 1, 0},
         {0ms, 3000ms}},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        RareWarning warning(10s);
        const auto start = RareWarning::Clock::now();
        std::vector<std::size_t> got;
        std::vector<std::chrono::milliseconds> since;
        for (const Step& step : row.steps)
        {
            RareWarning::Clock::duration sinceLast{};
            const std::size_t n = step.occurrence
                                      ? warning.due(start + step.at, &sinceLast)
                                      : warning.heldBack(start + step.at, &sinceLast, step.evenWithinPeriod);
            got.push_back(n);
            if (n != 0)
                since.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(sinceLast));
        }
        EXPECT_EQ(row.got, got);
        EXPECT_EQ(row.since, since);
    }
}

} // namespace
