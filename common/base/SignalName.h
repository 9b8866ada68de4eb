// The name a signal goes by in the log. Internal; compiled into each
// library that names signals (QuarnPlugins, the host), as it is no part of
// any library's exported interface.
#pragma once

#include <string>

namespace qrn {

/// The signal's name ("SIGTERM"); for a signal the system has no name for,
/// `unnamed` followed by its number ("13" with the default, "signal 13" with
/// "signal "). On Windows only SIGINT and SIGTERM, the two the console's
/// events arrive as, are named.
std::string signalName(int sig, const char* unnamed = "");

} // namespace qrn
