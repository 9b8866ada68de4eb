// The mark the supervisor leaves in the environment of every program it
// launches, inherited by everything the program starts (unless a program
// clears its environment on purpose), and what is done with it. Internal to
// the library.
//
// A process that left its program's group (a session of its own, a daemon)
// and was handed to init has nothing else that ties it to the supervisor.
// The mark says which host launched it (its pid, and its start time so that
// a host pid handed on to another process is not taken for a live host),
// from which home, and in which launch:
//   QUARN_SUPERVISOR=<host pid>
//   QUARN_SUPERVISOR_START=<host start time, clock ticks after boot>
//   QUARN_SUPERVISOR_HOME=<the home folder, as getCurrentPath() gives it>
//   QUARN_SUPERVISOR_LAUNCH=<an id of the launch, unique within the host's run>
// On Windows each launch's job object holds its processes, and a job ends
// with the host (kill on close): nothing is looked for by the mark there.
#pragma once

#include <cstddef>
#include <set>
#include <string>
#include <vector>

namespace qrn {

/// A new launch id, never 0, unique within this process's run. Any thread.
unsigned long long newLaunchId();

#ifndef _WIN32
/// The variables of the mark for launch `launch` of this host, each as
/// NAME=VALUE, the home being getCurrentPath() now.
std::vector<std::string> supervisorMark(unsigned long long launch);

/// Whether the environment entry `entry` (NAME=VALUE) is one of the mark's
/// variables: a launched program gets this host's, never the ones the host
/// itself may have inherited.
bool isMarkVariable(const char* entry);
#endif

/// Ends every process of this user that carries the mark of an earlier host
/// of home `home` that no longer runs, with an information line for each
/// naming its pid, what it runs and the host that launched it; returns how
/// many. Each is asked to end (SIGTERM), and killed if still there after a
/// grace. A process marked by a host that still runs, by another home, or
/// by no home (an older host) is left alone. Platform part; nothing to do
/// on Windows.
std::size_t endLeftByDeadHosts(const std::string& home);

/// Kills every process carrying this host's mark (its pid and start time)
/// whose launch is one of `launches`: what those launches started and left
/// behind, wherever it went. Returns the pids killed. One look at the
/// process table, whatever the number of launches. Platform part; nothing
/// to do on Windows.
std::vector<long> endLaunches(const std::set<unsigned long long>& launches);

/// Kills every process still running that a microservice of this host
/// started, of any launch, wherever it went (also a process that left its
/// program's group and was handed to init). Returns how many were killed.
/// Platform part; nothing to do on Windows, where job objects hold them.
std::size_t endStrays();

} // namespace qrn
