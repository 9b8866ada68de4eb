// Launching, watching and killing one microservice process, with the same
// behaviour on every platform.
#pragma once

#include "MSManager.h"

#include <memory>
#include <string>

namespace qrn {

/// Launches `path` with no arguments in `folder`, with the host's
/// environment, an empty signal mask and every signal at its default
/// disposition, and no descriptor beyond the three standard streams; in a
/// process group of its own (a job object on Windows, kept in `tree`). Throws
/// Poco::Exception naming the program when it cannot be started, also when
/// the system refuses to execute it: a file that is no program is never
/// handed to a shell. Platform part.
/// With `out` and `err` (descriptors, -1 for none), the child's stdout and
/// stderr are those instead of the host's.
Poco::ProcessHandle launchProgram(const std::string& path, const std::string& folder,
                                  std::shared_ptr<void>* tree = nullptr, int out = -1, int err = -1);

/// -1 while the record's process runs, else its exit code, the same on every
/// call (the code is kept in the record the first time it is seen).
int exitCodeOf(MSProcess& record);

/// Kills the record's process with everything it started and waits until
/// the process is gone, so that no zombie is left behind. On Linux each
/// program runs in a process group of its own and the whole group is
/// killed; on Windows, in a job object that is terminated.
void killProcess(MSProcess& record);

/// Ends what the record's process started and left behind once the
/// process itself has exited: the rest of its process group on Linux; its
/// job object on Windows.
void endLeftovers(MSProcess& record);

/// Kills every process still running that a microservice of this host
/// started, wherever it went: on Linux each carries the host's mark in its
/// environment (QUARN_SUPERVISOR=<host pid>), which also finds a process
/// that left its program's group and was handed to init. Returns how many
/// were killed. Nothing to do on Windows, where job objects hold them.
std::size_t endStrays();

/// The environment entry ("NAME=VALUE") by which the processes that this
/// host launched, and what they started, are known as its own; empty where
/// the platform marks none (Windows, where job objects hold them).
std::string supervisorMark();

/// Asks the record's process and everything it started to end (SIGTERM to
/// its process group); returns at once. Where the platform has no such
/// request (Windows), does nothing: the kill after the grace ends them.
void askToEnd(MSProcess& record);

/// The name of the signal that ended a process, from its exit code as
/// exitCodeOf gives it (256 + the signal on POSIX); empty for a plain exit
/// and on Windows.
std::string signalName(int exitCode);

/// Checks that `path` can be started; throws Poco::Exception naming it if
/// not. Platform part.
void checkLaunchable(const std::string& path);

} // namespace qrn
