#include "LogFormatter.h"

#include <Poco/Message.h>
#include <Poco/Timestamp.h>

#include <cstdio>
#include <string_view>

namespace qrn {

namespace {

const char* priorityName(Poco::Message::Priority p)
{
    static const char* const names[] = {"", "Fatal", "Critical", "Error", "Warning", "Notice", "Information",
                                        "Debug", "Trace"};
    const int i = static_cast<int>(p);
    return i >= 1 && i <= 8 ? names[i] : "";
}

bool toUtc(std::time_t t, std::tm& out)
{
#if defined(_WIN32)
    return gmtime_s(&out, &t) == 0;
#else
    return gmtime_r(&t, &out) != nullptr;
#endif
}

// Seconds since 1970-01-01 of a broken-down time taken as UTC, whatever the
// time zone (days from the civil date, as in the proleptic Gregorian
// calendar).
long long civilSeconds(const std::tm& tm)
{
    long long y = tm.tm_year + 1900;
    const unsigned m = static_cast<unsigned>(tm.tm_mon + 1);
    y -= m <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + static_cast<unsigned>(tm.tm_mday) - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    const long long days = era * 146097 + static_cast<long long>(doe) - 719468;
    return days * 86400 + tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
}

// The file name of a source path as __FILE__ gives it, either separator.
// Poco::Path would parse the whole path into a list of folders for every
// line logged.
std::string_view baseName(const char* path)
{
    if (!path)
        return {};
    const std::string_view full(path);
    const auto slash = full.find_last_of("/\\");
    return slash == std::string_view::npos ? full : full.substr(slash + 1);
}

} // namespace

long LogFormatter::offsetFor(std::time_t t)
{
    const long long minute = static_cast<long long>(t) / 60;
    if (offsetMinute_.load(std::memory_order_acquire) == minute)
        return offsetSeconds_.load(std::memory_order_relaxed);
    std::lock_guard<std::mutex> lock(offsetMutex_);
    if (offsetMinute_.load(std::memory_order_relaxed) != minute)
    {
        std::tm local{}, utc{};
#if defined(_WIN32)
        localtime_s(&local, &t);
#else
        localtime_r(&t, &local);
#endif
        toUtc(t, utc);
        const long offset = static_cast<long>(civilSeconds(local) - civilSeconds(utc));
        offsetSeconds_.store(offset, std::memory_order_relaxed);
        offsetMinute_.store(minute, std::memory_order_release);
    }
    return offsetSeconds_.load(std::memory_order_relaxed);
}

void LogFormatter::format(const Poco::Message& msg, std::string& text)
{
    const Poco::Timestamp& ts = msg.getTime();
    const std::time_t seconds = ts.epochTime();
    const int millis = static_cast<int>((ts.epochMicroseconds() / 1000) % 1000);
    std::tm tm{};
    toUtc(seconds + offsetFor(seconds), tm);

    const std::string_view fileName = baseName(msg.getSourceFile());
    char head[64];
    const int n = std::snprintf(head, sizeof head, "%04d-%02d-%02d %02d:%02d:%02d.%03d ", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
    text.reserve(text.size() + static_cast<std::size_t>(n) + fileName.size() + msg.getText().size() + 24);
    text.append(head, static_cast<std::size_t>(n > 0 ? n : 0));
    text += priorityName(msg.getPriority());
    text += ' ';
    text += fileName;
    text += ':';
    text += std::to_string(msg.getSourceLine());
    text += ' ';
    text += msg.getText();
}

} // namespace qrn
