// The table of "quarn-host status" and its verdict, for a program in each
// state the supervisor gives: which count as the operator's intent, which
// as a program that does not do its work, and what the table says of them.
#include "StatusCommand.h"

#include <Poco/DateTimeFormat.h>
#include <Poco/DateTimeFormatter.h>
#include <Poco/Timespan.h>
#include <Poco/Timestamp.h>

#include <gtest/gtest.h>

#include <string>

namespace qrn {
namespace {

// A status object with one program that runs and `other`'s members.
std::string statusWith(const std::string& other)
{
    return R"({"host":{"pid":1,"version":"9.9","listen":"127.0.0.1:1","home":"/h","uptime_s":5},)"
           R"("microservices":[)"
           R"({"name":"alpha","state":"running","pid":10,"uptime_s":3,"launches":1,"last_exit":null,"crash_looping":false,"error":null},)"
           R"({"name":"beta",)" +
           other + R"(}],"plugins":[]})";
}

std::string program(const std::string& state, const std::string& error = "null", const std::string& extra = "")
{
    return R"("state":")" + state +
           R"(","pid":0,"uptime_s":0,"launches":2,"last_exit":null,"crash_looping":false,"error":)" + error + extra;
}

TEST(StatusTable, CountsOnlyTheOperatorsIntentAsWell)
{
    struct Case
    {
        const char* state;
        bool wellEnough;
    };
    const Case cases[] = {
        {"running", true},   {"stopped", true},           {"disabled", true},
        {"exited", false},   {"stopping", false},         {"failed", false},
        {"finished", false}, {"invalid settings", false}, {"cannot be launched", false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.state);
        bool allRunning = !c.wellEnough;
        const std::string table = statusTable(statusWith(program(c.state)), allRunning);
        EXPECT_EQ(c.wellEnough, allRunning) << table;
        EXPECT_NE(std::string::npos, table.find("\nbeta   " + std::string(c.state) + "  ")) << table;
    }
}

TEST(StatusTable, SaysWhyAProgramDoesNotRunAndWhenItIsLaunchedAgain)
{
    bool allRunning = true;
    const std::string invalid = statusWith(
        program("invalid settings", R"("/h/microservices/beta.toml:3: unknown key 'colour'\nsee the reference")"));
    const std::string table = statusTable(invalid, allRunning);
    EXPECT_FALSE(allRunning);
    EXPECT_NE(std::string::npos,
              table.find("\nbeta: /h/microservices/beta.toml:3: unknown key 'colour' see the reference\n"))
        << table;

    const Poco::Timestamp due = Poco::Timestamp() + Poco::Timespan(125, 0);
    const std::string waiting =
        statusWith(program("exited", "null",
                           R"(,"next_launch_at":")" +
                               Poco::DateTimeFormatter::format(due, Poco::DateTimeFormat::ISO8601_FRAC_FORMAT) + "\""));
    const std::string backOff = statusTable(waiting, allRunning);
    // 2m05s, or a second less on a slow machine.
    EXPECT_NE(std::string::npos, backOff.find("exited, next launch in 2m0")) << backOff;
    EXPECT_EQ(std::string::npos, table.find("next launch")) << table;
}

// A program a lease or a probe watches gets a HEALTH column, and why it
// does not answer after the table; being unresponsive does not change the
// verdict of a program that runs, while one waiting for its start order
// does not run yet. A table without health has no such column.
TEST(StatusTable, ShowsHealthWhereItIsWatchedAndCountsOnlyWhetherItRuns)
{
    struct Case
    {
        const char* name;
        std::string beta;
        bool wellEnough;
        std::string row;     // beta's row, from its name on
        std::string problem; // the line after the table; empty: none
    };
    const Case cases[] = {
        {"unresponsive, running",
         program("running", "null",
                 R"(,"health":"unresponsive","lapses":2,"health_detail":"no report for 30 s","guids":["g1"])"),
         true, "\nbeta   running  -    ", "\nbeta: unresponsive: no report for 30 s\n"},
        {"responsive", program("running", "null", R"(,"health":"responsive","lapses":0,"health_detail":null)"), true,
         "\nbeta   running  -    ", ""},
        {"waiting for its order",
         program("waiting", "null",
                 R"(,"health":"starting","lapses":0,"health_detail":null,"waiting_for":["alpha","db"])"),
         false, "\nbeta   waiting for alpha, db  ", ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        bool allRunning = !c.wellEnough;
        const std::string table = statusTable(statusWith(c.beta), allRunning);
        EXPECT_EQ(c.wellEnough, allRunning) << table;
        EXPECT_NE(std::string::npos, table.find("LAST EXIT  HEALTH\n")) << table;
        EXPECT_NE(std::string::npos, table.find(c.row)) << table;
        // alpha is watched by nothing.
        EXPECT_NE(std::string::npos, table.find(" -          -\n")) << table;
        if (!c.problem.empty())
        {
            EXPECT_NE(std::string::npos, table.find(c.problem)) << table;
        }
        else
        {
            EXPECT_EQ(std::string::npos, table.find("\nbeta: ")) << table;
        }
    }
    bool allRunning = false;
    const std::string plain = statusTable(statusWith(program("running")), allRunning);
    EXPECT_TRUE(allRunning);
    EXPECT_EQ(std::string::npos, plain.find("HEALTH")) << plain;
}

} // namespace
} // namespace qrn
