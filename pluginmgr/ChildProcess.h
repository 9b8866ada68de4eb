// Launching, watching and killing one microservice process, with the same
// behaviour on every platform.
#pragma once

#include "MSManager.h"

#include <string>

namespace qrn {

/// Launches `path` with no arguments in `folder`, with the host's
/// environment, an empty signal mask and every signal at its default
/// disposition, and no descriptor beyond the three standard streams. Throws
/// Poco::Exception naming the program when it cannot be started, also when
/// the system refuses to execute it: a file that is no program is never
/// handed to a shell. Platform part.
Poco::ProcessHandle launchProgram(const std::string& path, const std::string& folder);

/// -1 while the record's process runs, else its exit code, the same on every
/// call (the code is kept in the record the first time it is seen).
int exitCodeOf(MSProcess& record);

/// Kills the record's process and waits until it is gone, so that no zombie
/// is left behind.
void killProcess(MSProcess& record);

/// Checks that `path` can be started; throws Poco::Exception naming it if
/// not. Platform part.
void checkLaunchable(const std::string& path);

} // namespace qrn
