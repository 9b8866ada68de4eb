// The host's log line format.
#pragma once

#include <quarn/ThreadSafety.h>

#include <Poco/Formatter.h>
#include <Poco/Message.h>

#include <atomic>
#include <ctime>

namespace qrn {

/// "YYYY-MM-DD HH:MM:SS.mmm Priority File:Line Text", in local time; a line
/// with a "while" parameter (a caught exception's) ends in
/// " [while OPERATION]".
///
/// For systemd's journal the time gives way to the syslog priority the
/// journal reads at the start of each line: "<N>Priority File:Line Text",
/// N from 2 (fatal, critical) to 7 (debug, trace). The journal stamps each
/// line itself as it arrives.
///
/// POCO's PatternFormatter, asked for local times, looks the time zone up
/// (tzset, under a process-wide lock) for every line, which serialises every
/// thread that logs. This formatter looks the UTC offset up once a minute
/// (offsets change on the hour at the finest) and the calendar date once a
/// second in each thread (glibc's gmtime_r takes that lock too), and formats
/// the lines between without a lock.
class LogFormatter : public Poco::Formatter
{
public:
    enum class Style
    {
        Timestamped, ///< a terminal, a file
        Journal,     ///< systemd's journal
    };

    explicit LogFormatter(Style style = Style::Timestamped) : style_(style) {}

    void format(const Poco::Message& msg, std::string& text) override;

    /// The syslog priority (0 emergency .. 7 debug) of a POCO priority.
    static int syslogPriority(Poco::Message::Priority p);

private:
    long offsetFor(std::time_t t) QRN_EXCLUDES(offsetMutex_);
    void refreshOffsetLocked(std::time_t t, long long minute) QRN_REQUIRES(offsetMutex_);
    void appendTime(const Poco::Message& msg, std::string& text);

    const Style style_;

    /// Held by the one thread that looks the offset up when the minute has
    /// changed, so that the others do not all look it up at once. The two
    /// atomics are written only under it, and read without it by every line
    /// of the same minute: the minute is published (release) after the
    /// offset it belongs to.
    Mutex offsetMutex_;
    std::atomic<long long> offsetMinute_{-1};
    std::atomic<long> offsetSeconds_{0};
};

} // namespace qrn
