// The host's log line format.
#pragma once

#include <quarn/ThreadSafety.h>

#include <Poco/Formatter.h>
#include <Poco/Message.h>

#include "base/TimeText.h"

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
/// thread that logs; the time is written by LocalTimeText, which does not.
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
    void appendTime(const Poco::Message& msg, std::string& text);

    const Style style_;

    LocalTimeText localTime_;
};

} // namespace qrn
