// The name a signal goes by in the log, and the number a name stands for.
// Internal; compiled into each library that names signals (QuarnPlugins,
// the host), as it is no part of any library's exported interface.
#pragma once

#include <string>

namespace qrn {

/// The signal's name ("SIGTERM"); for a signal the system has no name for,
/// `unnamed` followed by its number ("13" with the default, "signal 13" with
/// "signal "). On Windows only SIGINT and SIGTERM, the two the console's
/// events arrive as, are named.
std::string signalName(int sig, const char* unnamed = "");

/// The number of the signal `name` names: "SIGTERM", "TERM" (either in any
/// case) or a number ("15"); 0 for a name the system has no signal for. On
/// Windows, whose headers define few of them, the Linux numbers, so that a
/// settings file reads the same on both (SIGINT and SIGTERM have the same
/// numbers there). In SignalName.cpp, which only what reads names compiles.
int signalNumber(const std::string& name);

/// The platform's part of signalNumber: the signal `bare` names (upper case,
/// without "SIG"), 0 for none.
int signalOfBareName(const std::string& bare);
/// One past the highest signal number.
int signalNumberEnd();

} // namespace qrn
