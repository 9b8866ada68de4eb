// What the tests of the local-time texts check against: the C library's
// own text of an instant, and a zone whose offset changes twice a year with
// the instants around its changes and their texts.
#pragma once

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace qrn::test {

// The date and time of `seconds` in the machine's zone, to the second, as
// the C library writes it.
inline std::string cLibraryLocalTime(std::time_t seconds)
{
    std::tm tm{};
#if defined(_WIN32)
    localtime_s(&tm, &seconds);
#else
    localtime_r(&seconds, &tm);
#endif
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm);
    return date;
}

#if !defined(_WIN32)

// Central European time, by rule rather than from a zone file the machine
// may not have: +01:00, and +02:00 from the last Sunday of March 01:00 UTC
// to the last Sunday of October 01:00 UTC. Set for the object's lifetime.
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
    CentralEuropeanTime(const CentralEuropeanTime&) = delete;
    CentralEuropeanTime& operator=(const CentralEuropeanTime&) = delete;

private:
    bool hadZone_ = false;
    std::string oldZone_;
};

// One instant and its local date and time in that zone.
struct LocalInstant
{
    const char* name;
    std::time_t seconds;
    int millis;
    const char* text;
};

// In an order that crosses the offset changes both ways, then the ends of a
// year and of a leap day.
inline const std::vector<LocalInstant>& centralEuropeanInstants()
{
    static const std::vector<LocalInstant> instants = {
        {"the last second before summer time", 1616893199, 999, "2021-03-28 01:59:59.999"},
        {"the first of summer time", 1616893200, 0, "2021-03-28 03:00:00.000"},
        {"back before the change", 1616893199, 1, "2021-03-28 01:59:59.001"},
        {"the last second of summer time", 1635641999, 5, "2021-10-31 02:59:59.005"},
        {"the hour from 02:00 comes twice", 1635642000, 50, "2021-10-31 02:00:00.050"},
        {"the end of a year", 946681199, 1, "1999-12-31 23:59:59.001"},
        {"the start of the next", 946681200, 0, "2000-01-01 00:00:00.000"},
        {"a leap day", 1709247599, 0, "2024-02-29 23:59:59.000"},
        {"the day after", 1709247600, 0, "2024-03-01 00:00:00.000"},
    };
    return instants;
}
#endif

} // namespace qrn::test
