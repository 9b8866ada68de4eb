// "quarn-host status": the running host's status, for people.
#pragma once

#include <string>
#include <vector>

namespace qrn {

/// Runs "quarn-host status [--listen ADDRESS:PORT] [--json]" with the
/// arguments after "status". Prints a table (or, with --json, the status
/// object) to stdout and returns the exit code (the LSB status convention):
/// 0 when every program runs, or was stopped (by "quarn-host stop") or
/// disabled (in its settings) on purpose; a program that runs and is
/// unresponsive still runs (the host restarts it after its lapses; the ready
/// route is what says it does not answer); 3 ("not running") when one does
/// not run (one "waiting" for its start order included), when nothing takes
/// the connection, or when what answers is no quarn-host; 4
/// ("status unknown") when no connection is made within 10 s, or the peer
/// gives no whole reply within 10 s of the start, or one larger than 16 MiB;
/// 2 on a usage error. Every failure is one line on stderr.
int runStatusCommand(const std::vector<std::string>& args);

/// The table printed for the status object `json` (with a HEALTH column
/// when a lease or a probe watches a program), with a line after it for
/// each program that says why it does not run or does not answer;
/// `allRunning` tells whether every program runs (or was stopped or
/// disabled on purpose). Throws Poco::Exception when `json` is not a status
/// object.
std::string statusTable(const std::string& json, bool& allRunning);

} // namespace qrn
