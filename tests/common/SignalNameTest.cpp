// The one signal namer of the log: the host's "SIGTERM received" and the
// signal a microservice died of.
#include "base/SignalName.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

namespace {

TEST(SignalName, NamesTheSignalOrGivesItsNumberAfterTheCallersWord)
{
    struct Row
    {
        int sig;
        const char* unnamed;
        std::string name;
    };
    const std::vector<Row> rows = {
        {SIGINT, "", "SIGINT"},
        {SIGTERM, "", "SIGTERM"},
        {SIGTERM, "signal ", "SIGTERM"},
#ifdef _WIN32
        // The console's events arrive as SIGINT and SIGTERM only.
        {SIGABRT, "", std::to_string(SIGABRT)},
        {SIGABRT, "signal ", "signal " + std::to_string(SIGABRT)},
#else
        {SIGHUP, "", "SIGHUP"},   {SIGQUIT, "", "SIGQUIT"},        {SIGUSR1, "", "SIGUSR1"},
        {SIGUSR2, "", "SIGUSR2"}, {SIGKILL, "signal ", "SIGKILL"}, {SIGSEGV, "signal ", "SIGSEGV"},
#endif
        {200, "", "200"},
        {200, "signal ", "signal 200"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(qrn::signalName(row.sig, row.unnamed), row.name) << row.sig << " with '" << row.unnamed << "'";
    EXPECT_EQ(qrn::signalName(SIGTERM), "SIGTERM") << "the default";
    EXPECT_EQ(qrn::signalName(200), "200") << "the default";
}

} // namespace
