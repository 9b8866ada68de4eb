#include "LogFormatter.h"

#include "LocalTimeCases.h"

#include <Poco/Message.h>
#include <Poco/Timestamp.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace {

Poco::Message messageAt(std::time_t seconds, int millis)
{
    Poco::Message msg("quarn", "text", Poco::Message::PRIO_INFORMATION, "/src/quarn/host/File.cpp", 42);
    msg.setTime(Poco::Timestamp::fromEpochTime(seconds) + Poco::Timestamp::TimeDiff(millis) * 1000);
    return msg;
}

std::string lineAt(qrn::LogFormatter& formatter, std::time_t seconds, int millis)
{
    std::string line;
    formatter.format(messageAt(seconds, millis), line);
    return line;
}

// The same instant as the C library writes it in local time.
std::string expectedAt(std::time_t seconds, int millis)
{
    char tail[8];
    std::snprintf(tail, sizeof tail, ".%03d ", millis);
    return qrn::test::cLibraryLocalTime(seconds) + tail + "Information File.cpp:42 text";
}

#if !defined(_WIN32)
// The formatter's date text, kept per second, follows the offset changes
// both ways.
TEST(LogFormatter, WritesTheLocalTimeAcrossOffsetChanges)
{
    const qrn::test::CentralEuropeanTime zone;
    qrn::LogFormatter formatter;
    for (const qrn::test::LocalInstant& at : qrn::test::centralEuropeanInstants())
        EXPECT_EQ(lineAt(formatter, at.seconds, at.millis), std::string(at.text) + " Information File.cpp:42 text")
            << at.name;
}
#endif

// Lines of one second share its date and time, lines of the next second do
// not, in whatever order the instants come: a line never shows another
// second's time. Checked in the machine's own zone against the C library.
TEST(LogFormatter, WritesEachLineWithItsOwnSecond)
{
    qrn::LogFormatter formatter;
    const std::time_t base = 1700000000;
    const std::vector<std::pair<std::time_t, int>> instants = {
        {base, 0},        {base, 1},      {base, 999},   {base + 1, 0},          {base, 500},
        {base + 59, 999}, {base + 60, 0}, {base - 1, 7}, {base + 86400 * 40, 3}, {base + 1, 1},
    };
    for (const auto& [seconds, millis] : instants)
    {
        SCOPED_TRACE(std::to_string(seconds) + "." + std::to_string(millis));
        EXPECT_EQ(lineAt(formatter, seconds, millis), expectedAt(seconds, millis));
    }
}

TEST(LogFormatter, NamesTheSourceFileWithoutItsFolders)
{
    qrn::LogFormatter formatter;
    Poco::Message msg("quarn", "stopped", Poco::Message::PRIO_WARNING, "C:\\src\\quarn\\host\\Main.cpp", 7);
    msg.setTime(Poco::Timestamp::fromEpochTime(1700000000));
    std::string line = "kept ";
    formatter.format(msg, line);
    EXPECT_EQ(line.substr(0, 5), "kept ");
    EXPECT_EQ(line.substr(5 + 24), "Warning Main.cpp:7 stopped");
}

// A caught exception's line keeps the exception's text and names what the
// host was doing after it.
TEST(LogFormatter, NamesWhatTheHostWasDoingAfterTheText)
{
    qrn::LogFormatter formatter;
    Poco::Message msg("quarn", "probe fault in start", Poco::Message::PRIO_CRITICAL, "/src/PluginStarter.cpp", 9);
    msg.setTime(Poco::Timestamp::fromEpochTime(1700000000));
    msg.set("while", "starting plugin, guid: probe-a");
    std::string line;
    formatter.format(msg, line);
    EXPECT_EQ(line.substr(24),
              "Critical PluginStarter.cpp:9 probe fault in start [while starting plugin, guid: probe-a]");
}

} // namespace
