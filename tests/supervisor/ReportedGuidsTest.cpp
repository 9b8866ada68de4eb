// Which guid gives way when the supervisor's table is full: the order of
// the guids without a plugin as reports, forgetting and the plugin host's
// filing change it.
#include "supervisor/ReportedGuids.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace {

// One step: "r X" X reports, "f X" X is forgotten, "p X,Y" the plugins are
// filed under X and Y (all of them; "p" alone: none).
void apply(qrn::ReportedGuids& guids, const std::string& step)
{
    const std::string what = step.substr(0, 1);
    const std::string rest = step.size() > 2 ? step.substr(2) : std::string();
    if (what == "r")
        guids.reported(rest, 1, std::chrono::system_clock::now());
    else if (what == "f")
        guids.forget(rest);
    else if (what == "p")
    {
        std::vector<std::string> filed;
        for (std::size_t begin = 0; begin < rest.size();)
        {
            const std::size_t comma = std::min(rest.find(',', begin), rest.size());
            filed.push_back(rest.substr(begin, comma - begin));
            begin = comma + 1;
        }
        guids.setFiled(filed);
    }
    else
        FAIL() << "bad step " << step;
}

// The order in which the guids would give way, all of them.
std::vector<std::string> order(const qrn::ReportedGuids& guids)
{
    std::vector<std::string> out;
    for (;;)
    {
        const std::optional<std::string> next = guids.oldestUnfiled([&](const std::string& guid) {
            for (const std::string& taken : out)
                if (taken == guid)
                    return false;
            return true;
        });
        if (!next)
            return out;
        out.push_back(*next);
    }
}

TEST(ReportedGuids, TheGuidWithoutAPluginThatReportedLeastRecentlyGivesWay)
{
    struct Row
    {
        const char* name;
        std::vector<std::string> steps;
        std::vector<std::string> order; // who gives way, first to last
        std::size_t known;
    };
    const std::vector<Row> rows = {
        {"in the order of the reports", {"r a", "r b", "r c"}, {"a", "b", "c"}, 3},
        {"a new report puts a guid last", {"r a", "r b", "r c", "r a"}, {"b", "c", "a"}, 3},
        {"a guid with a plugin never gives way", {"p b", "r a", "r b", "r c"}, {"a", "c"}, 3},
        {"filed after it reported: leaves the order", {"r a", "r b", "p a"}, {"b"}, 2},
        {"its plugin gone: joins at the recent end", {"p a", "r a", "r b", "p"}, {"b", "a"}, 2},
        {"forgotten: gone from the order", {"r a", "r b", "f a"}, {"b"}, 1},
        {"forgotten and back", {"r a", "r b", "f a", "r a"}, {"b", "a"}, 2},
        {"forgetting a filed guid keeps it filed", {"p a", "r a", "f a", "r a", "r b"}, {"b"}, 2},
        {"the empty guid is a guid", {"r ", "r a"}, {"", "a"}, 2},
        {"filing a guid not yet reported", {"p x", "r a", "r x"}, {"a"}, 2},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        qrn::ReportedGuids guids;
        for (const std::string& step : row.steps)
            apply(guids, step);
        EXPECT_EQ(order(guids), row.order);
        EXPECT_EQ(guids.size(), row.known);
    }
}

TEST(ReportedGuids, KeepsTheTypeAndTimeOfTheLastReport)
{
    qrn::ReportedGuids guids;
    const auto t1 = std::chrono::system_clock::time_point() + std::chrono::hours(1);
    const auto t2 = t1 + std::chrono::seconds(5);
    EXPECT_EQ(guids.find("a"), nullptr);
    guids.reported("a", 3, t1);
    guids.reported("a", -7, t2);
    ASSERT_NE(guids.find("a"), nullptr);
    EXPECT_EQ(guids.find("a")->type, -7);
    EXPECT_EQ(guids.find("a")->at, t2);
    guids.forget("a");
    EXPECT_EQ(guids.find("a"), nullptr);
}

} // namespace
