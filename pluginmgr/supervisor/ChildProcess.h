// Launching, watching and killing one microservice process, with the same
// behaviour on every platform.
#pragma once

#include "supervisor/ProgramSettings.h"

#include <Poco/Process.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qrn {

/// One process of a program, as the functions below launch, watch and end
/// it. A program's next launch is a new ChildProcess.
struct ChildProcess
{
    explicit ChildProcess(const Poco::ProcessHandle& handle_) : handle(handle_) {}

    /// The process.
    Poco::ProcessHandle handle;
    /// Its exit code once it has been seen, -1 before. POCO reaps the child
    /// when it reports the exit, and cannot report it again.
    int exitCode = -1;
    /// Whether the process has been reaped (on Windows: its handle let go).
    /// From then on its pid, and on Linux the group it led, may name any
    /// process, and nothing here signals either again.
    bool reaped = false;
    /// What ends the process's whole tree where the system needs a handle
    /// for it (a job object on Windows); empty elsewhere.
    std::shared_ptr<void> tree;
};

/// What one launch of a program is given beyond the host's defaults; a
/// LaunchRequest with only `path` and `folder` set is the launch of a program
/// without settings.
struct LaunchRequest
{
    std::string path;
    std::string folder;
    std::vector<std::string> args;
    /// Applied to the host's environment in this order: `unset` names taken
    /// out, then `set` entries set (a later one wins). The supervisor's mark
    /// comes last and cannot be changed by either.
    std::vector<std::string> unset;
    std::vector<std::pair<std::string, std::string>> set;
    /// Run as this user and group (names or numbers); empty: the host's.
    /// Only a host that runs as root may change them: otherwise the launch
    /// throws, naming the program and why.
    std::string user;
    std::string group;
    ResourceLimits limits;
    /// Descriptors for the child's stdout and stderr; -1: the host's.
    int out = -1;
    int err = -1;
    /// The launch id the supervisor's mark carries (Linux).
    unsigned long long launch = 0;
};

/// Launches `request.path` as the overload below does, with the request's
/// arguments, environment, user, group and limits; the job object (Windows)
/// goes to `tree`. Throws Poco::Exception naming the program and the
/// reason when any of them cannot be applied: nothing is started then. On
/// Linux the limits are set soft and hard before the program runs; another
/// user or group needs a host that runs as root. On Windows `limits.memory`
/// is the job object's limit of each process's memory, another user or group
/// is refused, and open files and core size, which Windows lacks, are left
/// out with a warning line.
Poco::ProcessHandle launchProgram(const LaunchRequest& request, std::shared_ptr<void>* tree = nullptr);

/// Launches `path` with no arguments in `folder`, with the host's
/// environment, an empty signal mask and every signal at its default
/// disposition, and no descriptor beyond the three standard streams; in a
/// process group of its own (on Windows a job object, kept in `tree`, that
/// holds the program before it runs its first instruction). Throws
/// Poco::Exception naming the program when it cannot be started, also when
/// the system refuses to execute it: a file that is no program is never
/// handed to a shell. Platform part.
/// With `out` and `err` (descriptors, -1 for none), the child's stdout and
/// stderr are those instead of the host's. On Linux the child's environment
/// carries the supervisor's mark for launch `launch` (SupervisorMark.h).
Poco::ProcessHandle launchProgram(const std::string& path, const std::string& folder,
                                  std::shared_ptr<void>* tree = nullptr, int out = -1, int err = -1,
                                  unsigned long long launch = 0);

/// -1 while the process runs, else its exit code, the same on every
/// call (the code is kept in the record the first time it is seen). Sends
/// no signal and does not reap: on Linux the exited process stays a zombie,
/// holding its pid and its group's id, until endLeftovers or killProcess.
int exitCodeOf(ChildProcess& record);

/// Kills the record's process with everything it started and waits until
/// the process is gone, so that no zombie is left behind. On Linux each
/// program runs in a process group of its own and the whole group is
/// killed; on Windows, in a job object that is terminated. Does nothing
/// once the process has been reaped.
void killProcess(ChildProcess& record);

/// Ends what the record's process started and left behind once the
/// process itself has exited, then reaps it: the rest of its process group
/// on Linux (signalled while the zombie still holds the group's id); its
/// job object on Windows. Does nothing while the process runs or once it
/// has been reaped, so a record whose relaunch keeps failing signals
/// nothing again.
void endLeftovers(ChildProcess& record);

/// Asks the record's process and everything it started to end (SIGTERM to
/// its process group, while it is not reaped); returns at once. Where the platform has no such
/// request (Windows), does nothing: the kill after the grace ends them.
void askToEnd(ChildProcess& record);
/// The same with `signal` (a number, 0: SIGTERM) instead of SIGTERM.
void askToEnd(ChildProcess& record, int signal);

/// The name of the signal that ended a process, from its exit code as
/// exitCodeOf gives it (256 + the signal on POSIX); empty for a plain exit
/// and on Windows.
std::string exitSignalName(int exitCode);

/// Checks that `path` can be started; throws Poco::Exception naming it if
/// not. Platform part.
void checkLaunchable(const std::string& path);

} // namespace qrn
