// Request text as the log may carry it. Internal to the library.
//
// Whatever a client sends can reach a log line: the supervisor logs every
// report with its URI, and the refusals name the text they could not read.
// A client that sends kilobytes must not make every line of the log that
// long, nor make the host format and write them at the rate it can send.
#pragma once

#include "base/LogThrottle.h"

#include <Poco/Logger.h>

#include <cstddef>
#include <string>

namespace qrn {

/// The most bytes of one piece of request text that a log line carries.
constexpr std::size_t logTextLimit = 256;

/// What a cut text ends with, so that the reader of a line knows it saw only
/// the start. Each kind of line keeps the ending it has always had.
enum class CutNote
{
    WithLength, ///< "...(cut, N bytes)", N being the length of the whole text
    Plain,      ///< "...(cut)"
    None,       ///< nothing: the line says elsewhere what it shows
};

/// `text` unchanged when it is at most `limit` bytes long; otherwise its
/// first `limit` bytes followed by the ending `note` names. The cut counts
/// bytes: it may fall inside a multi-byte character, which the log's own
/// escaping then shows as a byte.
std::string logText(const std::string& text, std::size_t limit = logTextLimit, CutNote note = CutNote::WithLength);

/// How many lines of one kind a report's checks let through in a second
/// before they hold the rest back: enough that a start-up where tens of
/// microservices report at once keeps each of their lines.
constexpr unsigned reportLineBurst = 50;

/// Logs the text `makeText()` returns at error level, with `file` and
/// `line`, unless the level is off or `lines` holds the line back. A line let
/// through after some were held back ends with heldBackText(count, `what`).
/// The text is made only for a line that goes out.
template <typename MakeText>
void logThrottledError(Poco::Logger& logger, LogThrottle& lines, const char* what, MakeText makeText, const char* file,
                       int line);

/// What a throttled line adds about the lines it stands for: empty when none
/// was held back, else "; N more since the last such line" with `what`
/// between the count and "since" ("; 3 more refused since the last such
/// line" for `what` "refused").
std::string heldBackText(unsigned long long heldBack, const std::string& what);

template <typename MakeText>
void logThrottledError(Poco::Logger& logger, LogThrottle& lines, const char* what, MakeText makeText, const char* file,
                       int line)
{
    unsigned long long heldBack = 0;
    if (logger.error() && lines.admit(heldBack))
        logger.error(makeText() + heldBackText(heldBack, what), file, line);
}

} // namespace qrn
