// The host's limit on open files.
#pragma once

#include <cstddef>

namespace qrn {

/// Open files a launched program takes in the host at most: its stdout and
/// stderr pipes (both ends of each while it is launched, the read ends while
/// it runs), the pidfd the watch waits on, and its log file under
/// --output-dir.
constexpr std::size_t filesPerProgram = 6;
/// Open files the host keeps for itself beside its programs': the server's
/// loops, logs, plugins, the MQTT link, the supervisor's own pipes.
constexpr std::size_t filesForTheHost = 64;

/// The open files to keep free beside the HTTP server's connections for the
/// programs now in the "microservices" folder of the home and the host
/// itself; the host's own share alone when the folder cannot be listed.
std::size_t filesToReserve();

/// Raises the soft limit on open files to the hard one, where the system has
/// such limits. Launched programs inherit it.
void raiseOpenFileLimit();

} // namespace qrn
