// Where the host's own log goes: one line per message on stderr.
#pragma once

#include <chrono>
#include <string>

namespace qrn {

/// How long the lines still queued for stderr at exit get to be written: a
/// reader that is only slow loses none, one that stopped holds the exit up
/// no longer than this.
inline constexpr auto stderrFlushAtExit = std::chrono::seconds(2);

/// Sends the host's log (logName()) at `level` to stderr, one line per
/// message in LogFormatter's style: timestamped on a terminal or in a file,
/// with the syslog priority in place of the time for systemd's journal.
/// Lines that a reader of stderr did not take in time are counted and the
/// count is written where they would have been, as a warning line. Call once,
/// before any thread logs.
void setUpLogging(const std::string& level);

/// Gives the lines queued for stderr stderrFlushAtExit at every way out of
/// main, when it goes out of scope.
class FlushStderrAtExit
{
public:
    FlushStderrAtExit() = default;
    FlushStderrAtExit(const FlushStderrAtExit&) = delete;
    FlushStderrAtExit& operator=(const FlushStderrAtExit&) = delete;
    ~FlushStderrAtExit();
};

} // namespace qrn
