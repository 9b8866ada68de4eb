// Launching, watching and killing one microservice process, with the same
// behaviour on every platform.
#pragma once

#include "MSManager.h"

#include <string>

namespace qrn {

/// Launches `path` with no arguments in `folder`. Throws Poco::Exception
/// naming the program when it cannot be started, before anything is forked.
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
