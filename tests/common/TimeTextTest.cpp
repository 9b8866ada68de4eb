// The one local-time text of the log's lines (the host's own and the
// programs' captured output).
#include "base/TimeText.h"

#include "LocalTimeCases.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace {

std::string textAt(qrn::LocalTimeText& time, std::time_t seconds, int millis)
{
    std::string out = "> ";
    time.append(seconds, millis, out);
    return out;
}

#if !defined(_WIN32)
// Appended to what the caller has, each instant in its own offset, asked in
// an order that crosses the offset changes both ways.
TEST(LocalTimeText, WritesEachInstantInTheOffsetInForceThen)
{
    const qrn::test::CentralEuropeanTime zone;
    struct Row
    {
        const char* name;
        std::time_t seconds;
        int millis;
        std::string text;
    };
    std::vector<Row> rows;
    for (const qrn::test::LocalInstant& at : qrn::test::centralEuropeanInstants())
        rows.push_back(Row{at.name, at.seconds, at.millis, "> " + std::string(at.text)});
    rows.push_back(Row{"before 1970, as printf writes the remainder", -1, -5, "> 1970-01-01 00:59:59.-05"});
    qrn::LocalTimeText time;
    for (const Row& row : rows)
        EXPECT_EQ(textAt(time, row.seconds, row.millis), row.text) << row.name;
}
#endif

// In the machine's own zone, against the C library.
TEST(LocalTimeText, AgreesWithTheCLibrarysLocalTime)
{
    qrn::LocalTimeText time;
    for (const std::time_t seconds :
         {std::time_t(0) + 86400, std::time_t(1616893199), std::time_t(1635642000), std::time(nullptr)})
    {
        const std::string text = textAt(time, seconds, 7);
        EXPECT_EQ(text, "> " + qrn::test::cLibraryLocalTime(seconds) + ".007") << seconds;
        EXPECT_EQ(text.size(), 2 + qrn::LocalTimeText::size) << seconds;
    }
}

} // namespace
