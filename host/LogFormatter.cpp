#include "LogFormatter.h"

#include "base/Guarded.h"

#include <Poco/Message.h>
#include <Poco/Timestamp.h>

#include <cstdio>
#include <limits>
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

// The UTC offset in force at t, in seconds east.
long utcOffsetAt(std::time_t t)
{
    std::tm local{};
#if defined(_WIN32)
    // No tm_gmtoff here: the local date and time read back as if in UTC,
    // less t (the Windows C library knows no leap seconds).
    if (localtime_s(&local, &t) != 0)
        return 0;
    return static_cast<long>(_mkgmtime(&local) - t);
#else
    if (!localtime_r(&t, &local))
        return 0;
    return static_cast<long>(local.tm_gmtoff);
#endif
}

// "YYYY-MM-DD HH:MM:SS" of one second of local time, kept per thread. glibc's
// gmtime_r takes the same process-wide lock as tzset, so it is called once a
// second by each thread that logs rather than once a line. Keyed by the
// local second itself, the text is right for any formatter and offset.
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
        toUtc(localSecond, tm);
        const int n = std::snprintf(cached.text, sizeof cached.text, "%04d-%02d-%02d %02d:%02d:%02d",
                                    tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
        cached.size = n > 0 ? n : 0;
        cached.localSecond = static_cast<long long>(localSecond);
    }
    return cached;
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
    MutexLock lock(offsetMutex_);
    refreshOffsetLocked(t, minute);
    return offsetSeconds_.load(std::memory_order_relaxed);
}

void LogFormatter::refreshOffsetLocked(std::time_t t, long long minute)
{
    // Another thread may have looked it up while this one waited.
    if (offsetMinute_.load(std::memory_order_relaxed) != minute)
    {
        offsetSeconds_.store(utcOffsetAt(t), std::memory_order_relaxed);
        offsetMinute_.store(minute, std::memory_order_release);
    }
}

int LogFormatter::syslogPriority(Poco::Message::Priority p)
{
    // POCO has no emergency or alert; its fatal is the last line of a host
    // that cannot go on, which syslog calls critical, as POCO's own critical.
    switch (p)
    {
    case Poco::Message::PRIO_FATAL:
    case Poco::Message::PRIO_CRITICAL:
        return 2;
    case Poco::Message::PRIO_ERROR:
        return 3;
    case Poco::Message::PRIO_WARNING:
        return 4;
    case Poco::Message::PRIO_NOTICE:
        return 5;
    case Poco::Message::PRIO_INFORMATION:
        return 6;
    default:
        return 7;
    }
}

void LogFormatter::format(const Poco::Message& msg, std::string& text)
{
    const std::string_view fileName = baseName(msg.getSourceFile());
    text.reserve(text.size() + fileName.size() + msg.getText().size() + 50);
    if (style_ == Style::Journal)
    {
        const char prefix[] = {'<', static_cast<char>('0' + syslogPriority(msg.getPriority())), '>'};
        text.append(prefix, sizeof prefix);
    }
    else
        appendTime(msg, text);
    text += priorityName(msg.getPriority());
    text += ' ';
    text += fileName;
    text += ':';
    text += std::to_string(msg.getSourceLine());
    text += ' ';
    text += msg.getText();
    // What the host was doing when it caught the exception this line tells
    // of ("starting plugin, guid: probe-a"): the text stays the exception's
    // own, the operation and its object follow it.
    if (msg.has(guardedWhileParameter()))
    {
        text += " [while ";
        text += msg.get(guardedWhileParameter());
        text += ']';
    }
}

// "YYYY-MM-DD HH:MM:SS.mmm ".
void LogFormatter::appendTime(const Poco::Message& msg, std::string& text)
{
    const Poco::Timestamp& ts = msg.getTime();
    const std::time_t seconds = ts.epochTime();
    const int millis = static_cast<int>((ts.epochMicroseconds() / 1000) % 1000);
    const SecondText& second = textOfSecond(seconds + offsetFor(seconds));
    text.append(second.text, static_cast<std::size_t>(second.size));
    if (millis >= 0)
    {
        const char tail[] = {'.', static_cast<char>('0' + millis / 100), static_cast<char>('0' + millis / 10 % 10),
                             static_cast<char>('0' + millis % 10), ' '};
        text.append(tail, sizeof tail);
    }
    else
    {
        // Before 1970 the division leaves a negative remainder; printf's
        // rendering of it is what lines have always shown.
        char tail[16];
        const int n = std::snprintf(tail, sizeof tail, ".%03d ", millis);
        text.append(tail, static_cast<std::size_t>(n > 0 ? n : 0));
    }
}

} // namespace qrn
