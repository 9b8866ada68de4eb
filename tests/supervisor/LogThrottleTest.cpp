// The throttle of the lines a client can cause at will, on a clock of the
// test's own: which events of a run get a line, and the count each line
// carries of the events held back before it.
#include "base/LogText.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

TEST(LogThrottle, LetsABurstThroughEachPeriodAndCountsTheRest)
{
    struct Row
    {
        const char* name;
        std::chrono::milliseconds period;
        unsigned burst;
        std::vector<int> at;          // event times, ms after the start
        std::vector<long long> lines; // per event: -1 held back, else the count its line carries
    };
    const std::vector<Row> rows = {
        {"one event", 1000ms, 1, {0}, {0}},
        {"burst of 1: the first, then one a period", 1000ms, 1, {0, 1, 999, 1000, 1001, 2500}, {0, -1, -1, 2, -1, 1}},
        {"quiet for longer than the period: no count", 1000ms, 1, {0, 5000, 9000}, {0, 0, 0}},
        {"burst of 3", 1000ms, 3, {0, 10, 20, 30, 40, 1000, 1010, 1020, 1030}, {0, 0, 0, -1, -1, 2, 0, 0, -1}},
        {"the period runs from its first line, not from the last event",
         1000ms,
         2,
         {0, 900, 950, 1000, 1900, 2001},
         {0, 0, -1, 1, 0, 0}},
        {"burst of 0 is read as 1", 1000ms, 0, {0, 1, 1000}, {0, -1, 1}},
        {"events at one instant", 10ms, 2, {5, 5, 5, 5, 15}, {0, 0, -1, -1, 2}},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        ASSERT_EQ(row.at.size(), row.lines.size());
        qrn::LogThrottle throttle(row.period, row.burst);
        const auto start = std::chrono::steady_clock::time_point() + 1h;
        std::vector<long long> seen;
        for (int at : row.at)
        {
            unsigned long long heldBack = 12345;
            const bool admitted = throttle.admit(heldBack, start + std::chrono::milliseconds(at));
            seen.push_back(admitted ? static_cast<long long>(heldBack) : -1);
        }
        EXPECT_EQ(seen, row.lines);
    }
}

// The count a line stands for, asked the three ways: admit() (held back
// before this event), due() (all since the last line, this one included) and
// heldBack() (the held-back ones that no later event comes to tell of).
TEST(LogThrottle, EachWayOfAskingCountsTheEventsHeldBack)
{
    enum Ask
    {
        Admit,
        Due,
        Flush,    // heldBack(), once the period is over
        FlushNow, // heldBack(evenWithinPeriod)
    };
    struct Step
    {
        int at; // ms after the start
        Ask ask;
        long long got; // admit: -1 held back, else its count; the others: what they return
    };
    struct Row
    {
        const char* name;
        unsigned burst;
        std::vector<Step> steps;
    };
    const std::vector<Row> rows = {
        {"due counts this event too, admit only those before it",
         1,
         {{0, Due, 1}, {1, Admit, -1}, {2, Due, 0}, {1000, Due, 3}, {1001, Admit, -1}, {2000, Admit, 1}}},
        {"held back within the period stays held until it is over",
         1,
         {{0, Admit, 0}, {1, Admit, -1}, {2, Admit, -1}, {999, Flush, 0}, {1000, Flush, 2}, {1001, Flush, 0}}},
        {"a flush line starts the next period",
         1,
         {{0, Admit, 0}, {1, Admit, -1}, {1000, Flush, 1}, {1500, Admit, -1}, {2000, Admit, 1}}},
        {"at the end, whatever is held goes out at once",
         1,
         {{0, Due, 1}, {1, Due, 0}, {2, Due, 0}, {3, FlushNow, 2}, {4, FlushNow, 0}}},
        {"nothing held, nothing to flush", 2, {{0, Admit, 0}, {1, Admit, 0}, {5000, FlushNow, 0}}},
        {"a flush counts as one line of the burst",
         2,
         {{0, Admit, 0},
          {1, Admit, 0},
          {2, Admit, -1},
          {1000, Flush, 1},
          {1001, Admit, 0},
          {1002, Admit, -1},
          {2000, Admit, 1}}},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        qrn::LogThrottle throttle(1000ms, row.burst);
        const auto start = std::chrono::steady_clock::time_point() + 1h;
        std::vector<long long> seen, expected;
        for (const Step& step : row.steps)
        {
            const auto now = start + std::chrono::milliseconds(step.at);
            long long got = 0;
            if (step.ask == Admit)
            {
                unsigned long long heldBack = 12345;
                got = throttle.admit(heldBack, now) ? static_cast<long long>(heldBack) : -1;
            }
            else if (step.ask == Due)
                got = static_cast<long long>(throttle.due(now));
            else
                got = static_cast<long long>(throttle.heldBack(now, nullptr, step.ask == FlushNow));
            seen.push_back(got);
            expected.push_back(step.got);
        }
        EXPECT_EQ(seen, expected);
    }
}

TEST(LogThrottle, HeldBackTextNamesTheCount)
{
    EXPECT_EQ(qrn::heldBackText(0, "refused"), "");
    EXPECT_EQ(qrn::heldBackText(1, "refused"), "; 1 more refused since the last such line");
    EXPECT_EQ(qrn::heldBackText(4096, "held back"), "; 4096 more held back since the last such line");
    EXPECT_EQ(qrn::heldBackText(7, ""), "; 7 more since the last such line");
}

} // namespace
