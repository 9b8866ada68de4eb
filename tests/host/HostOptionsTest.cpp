// The host's options of leases and tokens: which command lines are taken,
// what they set, and what the usage tells of them.
#include "HostOptions.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace qrn {
namespace {

TEST(HostOptions, ReportLeaseTakesSecondsAndNeedsTheLaunchTokens)
{
    struct Row
    {
        std::vector<std::string> args;
        bool valid;
        long long leaseMs;
    };
    const Row rows[] = {
        {{}, true, 0},
        {{"--report-token"}, true, 0},
        {{"--report-token", "--report-lease", "30"}, true, 30000},
        {{"--report-lease=2.5", "--report-token"}, true, 2500},
        {{"--report-token", "--report-lease", "0"}, true, 0},
        {{"--report-token", "--report-lease", "86400"}, true, 86400000},
        // A lease cannot be renewed by a report that names no program.
        {{"--report-lease", "30"}, false, 0},
        {{"--report-token", "--report-lease", "0.5"}, false, 0},
        {{"--report-token", "--report-lease", "86401"}, false, 0},
        {{"--report-token", "--report-lease", "-3"}, false, 0},
        {{"--report-token", "--report-lease", "soon"}, false, 0},
        {{"--report-token", "--report-lease"}, false, 0},
        {{"--report-token", "--report-lease="}, false, 0},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(::testing::PrintToString(row.args));
        if (row.valid)
        {
            EXPECT_EQ(row.leaseMs, parseHostOptions(row.args).reportLeaseMs);
        }
        else
        {
            EXPECT_THROW(parseHostOptions(row.args), std::invalid_argument);
        }
    }
    try
    {
        parseHostOptions({"--report-lease", "30"});
        ADD_FAILURE() << "a lease without tokens was taken";
    }
    catch (const std::invalid_argument& e)
    {
        EXPECT_NE(std::string::npos, std::string(e.what()).find("--report-lease needs --report-token")) << e.what();
    }
}

// What an operator reads in --help of the options, the health routes and
// the exit code of a critical program's failure.
TEST(HostOptions, UsageTellsOfLeasesHealthAndTheCriticalExit)
{
    const std::string usage = hostUsage();
    for (const char* part : {"--report-lease SECONDS", "each launch of a microservice gets", "QUARN_REPORT_TOKEN",
                             "/index/api/all/live", "/index/api/all/ready", "critical = true", "exits 75"})
    {
        SCOPED_TRACE(part);
        EXPECT_NE(std::string::npos, usage.find(part)) << usage;
    }
}

} // namespace
} // namespace qrn
