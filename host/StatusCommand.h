// "quarn-host status": the running host's status, for people.
#pragma once

#include <string>
#include <vector>

namespace qrn {

/// Runs "quarn-host status [--listen ADDRESS:PORT] [--json]" with the
/// arguments after "status". Prints a table (or, with --json, the status
/// object) to stdout and returns the exit code: 0 when every program runs,
/// 3 when one does not or the host cannot be reached (the LSB status
/// convention: 3 is "not running"), 2 on a usage error.
int runStatusCommand(const std::vector<std::string>& args);

/// The table printed for the status object `json`; `allRunning` tells
/// whether every program runs. Throws Poco::Exception when `json` is not a
/// status object.
std::string statusTable(const std::string& json, bool& allRunning);

} // namespace qrn
