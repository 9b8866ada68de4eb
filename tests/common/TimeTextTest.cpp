// The one local-time text of the log's lines (the host's own and the
// programs' captured output).
#include "base/TimeText.h"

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
// Central European time, by rule rather than from a zone file the machine
// may not have.
class CentralEuropeanTime
{
public:
    CentralEuropeanTime()
    {
        const char* old = std::getenv("TZ");
        hadZone_ = old != nullptr;
        if (old)
            oldZone_ = old;
        setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
        tzset();
    }
    ~CentralEuropeanTime()
    {
        if (hadZone_)
            setenv("TZ", oldZone_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    bool hadZone_ = false;
    std::string oldZone_;
};

// Appended to what the caller has, each instant in its own offset, asked in
// an order that crosses the offset changes both ways.
TEST(LocalTimeText, WritesEachInstantInTheOffsetInForceThen)
{
    const CentralEuropeanTime zone;
    struct Row
    {
        const char* name;
        std::time_t seconds;
        int millis;
        std::string text;
    };
    const std::vector<Row> rows = {
        {"the last second before summer time", 1616893199, 999, "> 2021-03-28 01:59:59.999"},
        {"the first of summer time", 1616893200, 0, "> 2021-03-28 03:00:00.000"},
        {"back before the change", 1616893199, 1, "> 2021-03-28 01:59:59.001"},
        {"the last second of summer time", 1635641999, 5, "> 2021-10-31 02:59:59.005"},
        {"the hour from 02:00 comes twice", 1635642000, 50, "> 2021-10-31 02:00:00.050"},
        {"the end of a year", 946681199, 1, "> 1999-12-31 23:59:59.001"},
        {"the start of the next", 946681200, 0, "> 2000-01-01 00:00:00.000"},
        {"a leap day", 1709247599, 0, "> 2024-02-29 23:59:59.000"},
        {"the day after", 1709247600, 0, "> 2024-03-01 00:00:00.000"},
        {"before 1970, as printf writes the remainder", -1, -5, "> 1970-01-01 00:59:59.-05"},
    };
    qrn::LocalTimeText time;
    for (const Row& row : rows)
        EXPECT_EQ(textAt(time, row.seconds, row.millis), row.text) << row.name;
}
#endif

// In the machine's own zone, against the C library.
TEST(LocalTimeText, AgreesWithTheCLibrarysLocalTime)
{
    qrn::LocalTimeText time;
    for (const std::time_t seconds : {std::time_t(0) + 86400, std::time_t(1616893199), std::time_t(1635642000),
                                      std::time(nullptr)})
    {
        std::tm tm{};
#if defined(_WIN32)
        localtime_s(&tm, &seconds);
#else
        localtime_r(&seconds, &tm);
#endif
        char date[32];
        std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm);
        const std::string text = textAt(time, seconds, 7);
        EXPECT_EQ(text, "> " + std::string(date) + ".007") << seconds;
        EXPECT_EQ(text.size(), 2 + qrn::LocalTimeText::size) << seconds;
    }
}

} // namespace
