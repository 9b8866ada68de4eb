// The local time as the log's lines show it. Internal; compiled into each
// library that stamps lines (QuarnPlugins for the programs' output, the
// host for its own log), as it is no part of any exported interface.
#pragma once

#include <atomic>
#include <cstddef>
#include <ctime>
#include <mutex>
#include <string>

namespace qrn {

/// Writes "YYYY-MM-DD HH:MM:SS.mmm", the local time of an instant, for lines
/// written at any rate. The C library's local time looks the zone up (tzset,
/// under a process-wide lock) on every call, which serialises every thread
/// that stamps a line; this looks the UTC offset up once a minute (offsets
/// change on the minute at the finest) and the calendar date once a second
/// in each thread (glibc's gmtime_r takes that lock too), and formats the
/// rest without a lock. Any thread.
class LocalTimeText
{
public:
    /// The length of the text for the years 1000 to 9999.
    static constexpr std::size_t size = 23;

    /// Appends the local time of `seconds` since 1970 (UTC) and `millis`
    /// (0 to 999; a negative remainder, before 1970, is written as printf
    /// writes it) to `out`.
    void append(std::time_t seconds, int millis, std::string& out);

private:
    long offsetFor(std::time_t t);

    std::mutex offsetMutex_;
    std::atomic<long long> offsetMinute_{-1};
    std::atomic<long> offsetSeconds_{0};
};

namespace timetext {

/// The calendar fields of `t` read as UTC; false when the C library cannot
/// give them. Platform part.
bool toUtc(std::time_t t, std::tm& out);

/// The UTC offset in force at `t`, in seconds east. Platform part.
long utcOffsetAt(std::time_t t);

} // namespace timetext

} // namespace qrn
