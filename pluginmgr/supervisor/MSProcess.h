// One launched microservice program as the supervisor keeps it: its state,
// the process that currently runs it, and what the status shows of it.
#pragma once

#include "supervisor/ChildProcess.h"
#include "supervisor/LaunchReports.h"
#include "supervisor/ProgramHealth.h"
#include "supervisor/ProgramNames.h"
#include "supervisor/ProgramState.h"
#include "supervisor/RestartPacer.h"

#include <quarn/MSRecords.h>

#include <Poco/SharedPtr.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace qrn {

class ChildOutput;
class LaunchTokens;

/// Launches `path` in `folder` with its settings (its arguments; its
/// environment, the env_file read now; user, group and limits), its output
/// captured by `output` when there is one, carrying the mark of `launch`,
/// and `reportToken`, when not empty, in QUARN_REPORT_TOKEN (set last:
/// neither env nor env_file nor env_unset changes it). A program without
/// settings and without a token is launched exactly as before settings
/// existed. Throws when it cannot be launched (an env_file that cannot be
/// read included).
ChildProcess launchCaptured(const std::string& path, const ProgramSettings& settings, const std::string& folder,
                            ChildOutput* output, unsigned long long launch,
                            const std::string& reportToken = std::string());

/// The folder a program's first launch runs in: its working_dir, taken from
/// `home` when relative, else `home` itself.
std::string launchFolderOf(const ProgramSettings& settings, const std::string& home);

/// One listed program without a process: its first launch failed, or
/// something keeps it from one. Guarded by the supervisor's table lock.
struct LaunchFailure
{
    std::string path;
    std::string error;
    std::chrono::system_clock::time_point at;
    /// "cannot be launched", or what keeps it from a launch: stopped by an
    /// operator, disabled, invalid settings.
    ProgramState state{ProgramState::State::cannotLaunch};
    /// Its settings as last read (defaults when invalid or none).
    ProgramSettings settings;
    // Start order (ProgramOrder.cpp).
    /// State "waiting": since when, and the programs not yet up that it
    /// waits for, by name (what the status shows).
    std::chrono::steady_clock::time_point waitingSince;
    std::vector<std::string> waitingFor;
    /// What the status shows of it.
    MSProgramStatus status() const;
};

/// One launched microservice program and the process that currently runs it.
/// Guarded by the supervisor's table lock.
struct MSProcess
{
    MSProcess(std::string path_, ChildProcess run_) : path(std::move(path_)), run(std::move(run_)) {}

    /// The first launch of `path` (start-up, or new at a reload), once its
    /// stale copies are gone; `staleError`, when not empty, is why they
    /// could not be ended, and refuses the launch. With `tokens` the launch
    /// gets a report token of its own from it. Throws when it cannot be
    /// launched.
    static Poco::SharedPtr<MSProcess> launchFirst(const std::string& path, const ProgramSettings& settings,
                                                  const std::string& folder, ChildOutput* output,
                                                  const std::string& staleError, LaunchTokens* tokens = nullptr);

    /// The program's full path, as the folder listing gave it.
    std::string path;
    /// The folder of its first launch (the home, or its own working folder).
    std::string launchFolder;
    /// The settings it runs with; a reload may replace the ones only the
    /// watch and the stop read without a new launch.
    ProgramSettings settings;
    /// Why the settings file read at the last reload could not be used (the
    /// program runs on with `settings`); empty when it could.
    std::string settingsError;
    /// What its exits lead to: relaunch (when), finished, failed.
    RestartPacer pacer;
    /// When the watch first saw the current process's exit.
    std::chrono::steady_clock::time_point exitSeen;
    /// Whether that exit has been judged by the pacer.
    bool exitJudged = false;
    /// The earliest relaunch its back-off allows.
    std::chrono::steady_clock::time_point relaunchDue;
    /// The process that runs it; replaced at each relaunch.
    ChildProcess run;
    /// Where it stands; every change of it goes through state.apply().
    ProgramState state;
    /// The id of the current process's launch, which the supervisor's mark
    /// in its environment carries (and so everything it starts); 0 once
    /// what that launch left behind has been handed to the watch's sweep.
    unsigned long long launch = 0;
    /// Times the program was launched, the first launch included.
    int launches = 1;
    /// When the current process was launched (wall clock, for people) and
    /// the same on the steady clock (for how long it ran, and the pace of
    /// the relaunches: also set by a launch that failed).
    std::chrono::system_clock::time_point launchedAt = std::chrono::system_clock::now();
    std::chrono::steady_clock::time_point launchedSteady = std::chrono::steady_clock::now();
    /// The exit code of the process before the current one, -1 when there
    /// was none; codes from 256 are 256 + the signal that ended it.
    int lastExit = -1;
    std::chrono::system_clock::time_point lastExitAt;
    /// Exits in a row, each soon after its launch; crash-looping from
    /// MSManager::crashLoopExits of them until a process runs long enough.
    int quickExits = 0;
    bool crashLooping = false;
    /// Why the last relaunch failed; empty when it did not.
    std::string launchError;
    /// What tells the watch at once that the process has exited (a pidfd on
    /// Linux); empty where the watch's period alone finds an exit.
    std::shared_ptr<void> exitWatch;
    // Launch tokens (see MSManager::setLaunchTokens).
    /// The reports of the current launch that carried its token; empty
    /// without launch tokens. Replaced at each launch.
    std::shared_ptr<LaunchReports> reports;
    /// The table that issued the current launch's token (the supervisor's,
    /// which outlives the record); null without launch tokens.
    LaunchTokens* tokens = nullptr;
    /// The current launch is over: its token dies and its guids are free.
    /// Again, or without a token, it does nothing.
    void retireToken();
    /// Its lease lapsed or its probe failed, and it has not answered since
    /// (set by the health watch; read by the readiness).
    bool unresponsive = false;
    // The health watch's (HealthWatch.cpp): the current launch's lease and
    // probe, the launch they belong to (0: none), whether its graceful
    // restart was asked for, and whether the warning that nothing watches it
    // without launch tokens was given (once a program).
    ProgramHealth health;
    unsigned long long healthLaunch = 0;
    bool healthRestartAsked = false;
    bool healthUnwatchedSaid = false;

    /// The process's exit code, -1 while it runs; the first sight of an
    /// exit moves the state on (Event::exited). Throws when the exit cannot
    /// be known (the process was reaped by someone else).
    int pollExit();
    /// Whether the relaunch of an exited program is due: never faster than
    /// one launch per `pace`, nor before its back-off's due time.
    bool paceElapsed(std::chrono::steady_clock::time_point now, std::chrono::steady_clock::duration pace) const
    {
        return now - launchedSteady >= pace && now >= relaunchDue;
    }
    /// When that is.
    std::chrono::steady_clock::time_point relaunchAt(std::chrono::steady_clock::duration pace) const
    {
        return std::max(launchedSteady + pace, relaunchDue);
    }
    /// Counts the exit just seen (`code`) towards a crash loop; true when
    /// the program has just become crash-looping.
    bool countExit(int code);
    /// True when a crash-looping program's process has now run past the
    /// window, which ends the crash loop.
    bool recovered(std::chrono::steady_clock::time_point now);
    /// The relaunch worked: `next` runs the program from now on.
    void relaunched(ChildProcess next, unsigned long long nextLaunch);
    /// The relaunch failed with `error`; the next try is a pace from now.
    void relaunchFailed(std::string error);
    /// An operator started it: its crash loop, back-off and start limit
    /// start over.
    void startOver();
    /// The exit of the current process, seen at an operator's stop, is the
    /// last one the status shows.
    void keepExit();
    /// What the status shows of it.
    MSProgramStatus status() const;
};

} // namespace qrn
