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
        {"burst of 1: the first, then one a period", 1000ms, 1, {0, 1, 999, 1000, 1001, 2500},
         {0, -1, -1, 2, -1, 1}},
        {"quiet for longer than the period: no count", 1000ms, 1, {0, 5000, 9000}, {0, 0, 0}},
        {"burst of 3", 1000ms, 3, {0, 10, 20, 30, 40, 1000, 1010, 1020, 1030}, {0, 0, 0, -1, -1, 2, 0, 0, -1}},
        {"the period runs from its first line, not from the last event", 1000ms, 2, {0, 900, 950, 1000, 1900, 2001},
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

TEST(LogThrottle, HeldBackTextNamesTheCount)
{
    EXPECT_EQ(qrn::heldBackText(0, "refused"), "");
    EXPECT_EQ(qrn::heldBackText(1, "refused"), "; 1 more refused since the last such line");
    EXPECT_EQ(qrn::heldBackText(4096, "held back"), "; 4096 more held back since the last such line");
    EXPECT_EQ(qrn::heldBackText(7, ""), "; 7 more since the last such line");
}

} // namespace
