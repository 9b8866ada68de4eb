/*
 * Turns typed values into JSON members appended straight to the caller's string. Each member
 * passes through key(), which places the comma and the name, and its value must follow at once,
 * since first_ is the only state kept besides the string. The enclosing braces come from
 * writeJsonObject. Times become UTC text by integer arithmetic alone.
 */
#include "status/JsonObjectWriter.h"

#include <quarn/JsonReply.h>

#include <Poco/NumberFormatter.h>

namespace qrn {

namespace {

using SystemClock = std::chrono::system_clock;

// ISO 8601 in UTC with milliseconds, by hand: the status of 500 programs
// holds a thousand times, and a formatter that parses its pattern (or
// printf) for each costs more than the rest of the document.
void appendDigits(std::string& out, long long value, int width)
{
    // Filled from the last digit back, so 7 at width 3 gives "007". The value must not be
    // negative, the width at most 20; digits beyond the width are lost.
    char digits[20];
    for (int i = width - 1; i >= 0; --i, value /= 10)
        digits[i] = static_cast<char>('0' + value % 10);
    out.append(digits, static_cast<std::size_t>(width));
}

std::string iso(SystemClock::time_point at)
{
    const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
    // Rounded down, where C++ division rounds towards zero: -1 ms is second -1 of day -1, and
    // comes out as 1969-12-31T23:59:59.999Z.
    const long long seconds = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
    long long days = seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400;
    const long long inDay = seconds - days * 86400;
    // Civil date from days since 1970-01-01 (H. Hinnant's algorithm).
    days += 719468;
    // Days now count from 0000-03-01, which puts a leap day last in its year; an era is 400 years,
    // 146097 days. 1970-01-01 is day 719468: era 4, doe 135080, yoe 369, doy 306.
    const long long era = (days >= 0 ? days : days - 146096) / 146097;
    const long long doe = days - era * 146097;
    const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months count from March as 0, so January and February, 10 and 11, belong to the next
    // calendar year: doy 306 gives mp 10, day 1, month 1, year 1970.
    const long long mp = (5 * doy + 2) / 153;
    const long long day = doy - (153 * mp + 2) / 5 + 1;
    const long long month = mp < 10 ? mp + 3 : mp - 9;
    const long long year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    std::string out;
    out.reserve(24);
    appendDigits(out, year, 4);
    out += '-';
    appendDigits(out, month, 2);
    out += '-';
    appendDigits(out, day, 2);
    out += 'T';
    appendDigits(out, inDay / 3600, 2);
    out += ':';
    appendDigits(out, inDay / 60 % 60, 2);
    out += ':';
    appendDigits(out, inDay % 60, 2);
    out += '.';
    // The second modulo keeps the milliseconds of a time before 1970 positive: -1 becomes 999.
    appendDigits(out, ((ms % 1000) + 1000) % 1000, 3);
    out += 'Z';
    return out;
}

} // namespace

void JsonObjectWriter::key(const char* name)
{
    if (!first_)
        out_ += ',';
    first_ = false;
    out_ += '"';
    out_ += name;
    out_ += "\":";
}

JsonObjectWriter& JsonObjectWriter::text(const char* name, const std::string& value)
{
    key(name);
    appendJsonString(out_, value);
    return *this;
}

JsonObjectWriter& JsonObjectWriter::textOrNull(const char* name, const std::string& value)
{
    return value.empty() ? null(name) : text(name, value);
}

// POCO's formatting rather than std::to_string, whose standard-library
// templates would be instantiated here with default visibility and join
// the library's exported symbols.
JsonObjectWriter& JsonObjectWriter::signedNumber(const char* name, long long value)
{
    key(name);
    Poco::NumberFormatter::append(out_, value);
    return *this;
}

JsonObjectWriter& JsonObjectWriter::unsignedNumber(const char* name, unsigned long long value)
{
    key(name);
    Poco::NumberFormatter::append(out_, value);
    return *this;
}

JsonObjectWriter& JsonObjectWriter::flag(const char* name, bool value)
{
    key(name);
    out_ += value ? "true" : "false";
    return *this;
}

JsonObjectWriter& JsonObjectWriter::time(const char* name, SystemClock::time_point at)
{
    // Only the exact epoch is null; one tick beside it is written as a time.
    return at.time_since_epoch().count() == 0 ? null(name) : text(name, iso(at));
}

JsonObjectWriter& JsonObjectWriter::null(const char* name)
{
    key(name);
    out_ += "null";
    return *this;
}

JsonObjectWriter& JsonObjectWriter::texts(const char* name,
                                          const std::vector<std::pair<std::string, std::string>>& members)
{
    key(name);
    out_ += '{';
    // The inner object needs its own flag, as first_ was already cleared by key() for the outer
    // one.
    bool first = true;
    for (const auto& [member, value] : members)
    {
        if (!first)
            out_ += ',';
        first = false;
        appendJsonString(out_, member);
        out_ += ':';
        appendJsonString(out_, value);
    }
    out_ += '}';
    return *this;
}

JsonObjectWriter& JsonObjectWriter::textList(const char* name, const std::vector<std::string>& items)
{
    key(name);
    out_ += '[';
    bool first = true;
    for (const std::string& item : items)
    {
        if (!first)
            out_ += ',';
        first = false;
        appendJsonString(out_, item);
    }
    out_ += ']';
    return *this;
}

} // namespace qrn
