#include "base/TimeText.h"

#include <cstdio>
#include <limits>

namespace qrn {

namespace {

// "YYYY-MM-DD HH:MM:SS" of one second of local time, kept per thread. Keyed
// by the local second itself, the text is right for any instance and offset.
struct SecondText
{
    long long localSecond = std::numeric_limits<long long>::min();
    int size = 0;
    char text[32] = {}; // room for any int year
};
thread_local SecondText secondText;

const SecondText& textOfSecond(std::time_t localSecond)
{
    SecondText& cached = secondText;
    if (cached.localSecond != static_cast<long long>(localSecond))
    {
        std::tm tm{};
        timetext::toUtc(localSecond, tm);
        const int n = std::snprintf(cached.text, sizeof cached.text, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900,
                                    tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
        cached.size = n > 0 ? n : 0;
        cached.localSecond = static_cast<long long>(localSecond);
    }
    return cached;
}

} // namespace

long LocalTimeText::offsetFor(std::time_t t)
{
    const long long minute = static_cast<long long>(t) / 60;
    if (offsetMinute_.load(std::memory_order_acquire) == minute)
        return offsetSeconds_.load(std::memory_order_relaxed);
    std::lock_guard<std::mutex> lock(offsetMutex_);
    if (offsetMinute_.load(std::memory_order_relaxed) != minute)
    {
        offsetSeconds_.store(timetext::utcOffsetAt(t), std::memory_order_relaxed);
        offsetMinute_.store(minute, std::memory_order_release);
    }
    return offsetSeconds_.load(std::memory_order_relaxed);
}

void LocalTimeText::append(std::time_t seconds, int millis, std::string& out)
{
    const SecondText& second = textOfSecond(seconds + offsetFor(seconds));
    out.append(second.text, static_cast<std::size_t>(second.size));
    if (millis >= 0)
    {
        const char tail[] = {'.', static_cast<char>('0' + millis / 100), static_cast<char>('0' + millis / 10 % 10),
                             static_cast<char>('0' + millis % 10)};
        out.append(tail, sizeof tail);
    }
    else
    {
        // Before 1970 the division leaves a negative remainder; printf's
        // rendering of it is what lines have always shown.
        char tail[16];
        const int n = std::snprintf(tail, sizeof tail, ".%03d", millis);
        out.append(tail, static_cast<std::size_t>(n > 0 ? n : 0));
    }
}

} // namespace qrn
