// The microservice supervisor.
#pragma once

#include <quarn/MSRecords.h>
#include <quarn/ProcessCleaner.h>
#include <quarn/QuarnPluginsExport.h>
#include <quarn/ThreadSafety.h>

#include <Poco/Mutex.h>
#include <Poco/Process.h>
#include <Poco/SharedPtr.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace Poco {
namespace Net {
class HTTPServerRequest;
class HTTPServerResponse;
} // namespace Net
} // namespace Poco

namespace qrn {

/// One launched microservice program, as the supervisor keeps it (internal).
struct MSProcess;
/// One listed program without a process, and why (internal).
struct LaunchFailure;
/// What the settings file of a program says (internal).
struct ProgramSettings;
/// The programs of the folder and the files skipped there (internal).
struct ProgramListing;
struct SkippedFile;

/// The microservice supervisor: launches every program of the
/// "microservices" folder, relaunches any that exits, ends them at shutdown,
/// and serves the route on which each running microservice reports its ip,
/// port, type and guid.
class MSManager
{
public:
    QRN_PLUGINS_API MSManager();
    /// Calls stop().
    QRN_PLUGINS_API ~MSManager();
    MSManager(const MSManager&) = delete;
    MSManager& operator=(const MSManager&) = delete;

    /// The process-wide supervisor, created on the first call. Any thread.
    QRN_PLUGINS_API static MSManager& instance();

    /// The record of the microservice that reported `guid` (compared byte for
    /// byte), or a null pointer, with an error line, when none did. Any thread.
    QRN_PLUGINS_API Poco::SharedPtr<MSProperty> getMSProperty(std::string guid);

    /// The most distinct guids the supervisor keeps a record for: any local
    /// process that can reach the report route could otherwise make the host
    /// grow without end. A guid that has a plugin filed under it always gets
    /// its record and keeps it. Past the cap, a report of a new guid makes
    /// room: the record of the guid without a plugin that reported least
    /// recently, and that no one else holds, is dropped from the table (a
    /// holder's pointer stays valid; that guid's next report makes a new
    /// record). Only when no record can go is a new guid without a plugin
    /// refused with "too many microservices". Reports whose notifications
    /// wait to be posted are bounded by the same number: past it, a report of
    /// a guid without a plugin and without one waiting is refused with "too
    /// many reports waiting".
    static constexpr std::size_t maxMicroservices = 4096;

    /// Makes the report route accept only reports that carry a `token`
    /// parameter equal to `token` (compared in constant time), so that only
    /// the processes that were given the token can start and restart
    /// plugins. A report without it, or with another value, is refused with
    /// "token invalid" before anything of it is recorded. Empty, the default,
    /// accepts every report. The token is never logged: the URI of the
    /// "report recieved" line shows any token parameter as "***", whether a
    /// token is set or not. Any thread; applies to the reports handled after
    /// the call.
    QRN_PLUGINS_API void setReportToken(std::string token);

    /// Gives each launch of a program a token of its own, in its
    /// environment as QUARN_REPORT_TOKEN (in place of any the host has), so
    /// that a report names the program that sent it. A report with a live
    /// launch token is that launch's report: the first launch to report a
    /// guid holds it while it runs, and a report of that guid by any other
    /// reporter (another program, or one with the shared token) is refused
    /// with "guid held by another microservice"; the guid is let go when the
    /// launch's process exits. A report with a token of a launch that has
    /// exited is refused as "token invalid". The shared token of
    /// setReportToken() stays valid for reporters the supervisor did not
    /// launch; without one, a report without a token is accepted as before
    /// (for a guid no launch holds). Off by default; read at each launch and
    /// report, so call before start(). Leases, probes and a start order
    /// that waits for reports need it (see the operations guide). Any
    /// thread. No token is ever logged.
    QRN_PLUGINS_API void setLaunchTokens(bool perLaunch);

    /// The lease of every program whose settings do not set one: a report
    /// at least every `every` (0, the default: none), and a graceful restart
    /// after `lapses` lapses in a row (0: never restarted for it). A
    /// program whose settings say it does not report gets none. Needs
    /// launch tokens (setLaunchTokens), as every lease does. A default set
    /// starts the supervisor's health thread (without one, and without a
    /// program whose settings ask for a lease or probe, none runs). Any
    /// thread; read at each look of the health watch, so a change applies
    /// to the programs that run as well.
    QRN_PLUGINS_API void setDefaultLease(std::chrono::milliseconds every, int lapses);

    /// Called once, on the watch thread, when a program whose settings mark
    /// it critical reaches "failed" (its start limit), with its name; the
    /// host then stops in order and exits with its own code. The handler
    /// must not block nor call back into the supervisor. Empty, the default:
    /// a critical program's failure is logged like any other. Any thread.
    QRN_PLUGINS_API void setCriticalFailureHandler(std::function<void(const std::string& program)> handler);

    /// Whether the supervisor is alive and ready (see MSHealth). Any thread;
    /// takes the table lock briefly, never waits for a launch.
    QRN_PLUGINS_API MSHealth health();

    /// How long stop() lets the programs end by themselves: each first gets
    /// SIGTERM (its whole process group), all are waited for at once up to
    /// the grace, then what is left is killed. Zero, the default, kills at
    /// once. Any thread; read by the next stop().
    QRN_PLUGINS_API void setStopGrace(std::chrono::milliseconds grace);

    /// Which processes start() and reload() take for stale copies of a
    /// program and end before its launch. StaleCopyRule::FileName, the
    /// default, is the rule of cleanProcessByName: every process of the
    /// host's user under the program's file name, whatever it runs (a second
    /// host with programs of the same names loses them). StaleCopyRule::
    /// SameFile ends only a process that runs the program's own file (see
    /// StaleCopyRule) and leaves the others that merely share its name, with
    /// one warning a program naming how many. Under either rule a process
    /// that this supervisor launched and still supervises, or one that such
    /// a process started, is never ended, and each copy ended is logged with
    /// its pid. Any thread; read by the next start() or reload().
    QRN_PLUGINS_API void setStaleCopyRule(StaleCopyRule rule);

    /// Captures the stdout and stderr of every program launched from now on:
    /// `dir` "-" writes each line to the host's stderr as "NAME: out TEXT";
    /// a folder gets NAME.log per program, each line stamped with the time
    /// and the stream, rotated at 10 MiB with 3 old files kept. Lines longer
    /// than 16 KiB are written in pieces, bytes that are not text escaped.
    /// One thread serves every program. Empty, the default, leaves the
    /// programs the host's own streams. Linux; elsewhere the programs keep
    /// the host's streams. Call before start().
    QRN_PLUGINS_API void setOutput(std::string dir);

    /// A program whose process exits within `crashLoopWindow` of its launch
    /// this many times in a row is crash-looping: one warning when it starts,
    /// one when a process of it runs past the window again.
    static constexpr int crashLoopExits = 3;
    static constexpr std::chrono::seconds crashLoopWindow{10};

    /// Every program the supervisor launched or tried to, in launch order.
    /// Any thread; takes the table lock briefly, never waits for a launch.
    QRN_PLUGINS_API std::vector<MSProgramStatus> programStatus();

    /// Every guid reported so far, sorted by guid. Any thread.
    QRN_PLUGINS_API std::vector<MSReportStatus> reportStatus();

    /// Registers the report route, launches every program of the
    /// "microservices" folder (after ending stale copies of it; a program
    /// without a settings file without arguments, in the home folder; one
    /// with settings as they say, see below) and starts the watch thread.
    /// Called once; a second call, or one after stop(), is refused with an
    /// error line. Failures are logged, not thrown.
    ///
    /// Settings: a file NAME.toml beside a program (see the host's
    /// operations guide) gives its arguments, environment, working folder,
    /// user, group, limits, restart policy, back-off, start limit, stop
    /// signal and grace. An invalid file gets one error line "microservice
    /// NAME not launched: FILE:LINE: reason" and its program the state
    /// "invalid settings"; `enabled = false` one information line and
    /// "disabled". A file in the folder that looks meant as a program and
    /// cannot be launched gets one warning "microservice file PATH skipped:
    /// why" and shows as "cannot be launched". A program whose settings name
    /// programs it starts after (`[start] after`) is "waiting" until they
    /// are up (they run and, with launch tokens, have reported; see
    /// setLaunchTokens) or its timeout has passed, and is launched then by a
    /// thread of the supervisor's that runs only while such a program waits
    /// or restarts with another; a cycle is one error line and its programs
    /// launch in listed order. A reload does the same for what it adds.
    QRN_PLUGINS_API void start(std::string host, unsigned short port);

    /// Brings the launched programs in line with the "microservices" folder
    /// and their settings files. A program whose settings changed how it is
    /// launched (or whose settings file came or went) is restarted
    /// gracefully, with its stop signal and grace; one whose restart or stop
    /// settings alone changed keeps its process and gets them; one whose
    /// file is now invalid keeps running as it was, with an error line, and
    /// its status says why. Also:
    /// launches every program that was added since (after ending stale
    /// copies of it, as start() does) and kills and drops every program whose
    /// file is gone; a program that could not be launched and whose file is
    /// gone is forgotten as well. The programs that are still there keep
    /// running, and a program that could not be launched before is tried
    /// again. Starts the watch thread if none runs yet. Does nothing, with
    /// an error line, before start() or after stop(). Failures are logged,
    /// not thrown. Returns whether the reload was done: false when it was
    /// refused or failed, the error line saying why (a folder that cannot be
    /// listed, such as a home that is gone, changes nothing: every program
    /// runs on). A program that fails to launch does not fail the reload (the
    /// status shows it). Any thread but the watch thread.
    QRN_PLUGINS_API bool reload();

    /// Control by name: `name` is a program's file name, or its path below
    /// the "microservices" folder where two programs share a file name.
    /// stopProgram asks the program to end as the host's stop does (its stop
    /// signal to its process group, its grace, then the kill), waits for
    /// that, and keeps it "stopped" (no relaunch) until startProgram.
    /// startProgram launches a program that is stopped, failed, finished,
    /// disabled or cannot be launched, at once (a failed one's start limit
    /// starts over); one that runs is left as it is. restartProgram is a
    /// stop, then a start. Any thread but the watch thread; refused before
    /// start() and once stop() began.
    QRN_PLUGINS_API MSControlReply stopProgram(const std::string& name);
    QRN_PLUGINS_API MSControlReply startProgram(const std::string& name);
    QRN_PLUGINS_API MSControlReply restartProgram(const std::string& name);

    /// Where the watch relaunches a program without a working folder of its
    /// own: false, the default, in the folder of the host's executable;
    /// true, in the folder of its first launch (the home), so that a program
    /// that uses relative paths finds them after its first exit too. Any
    /// thread; read at each relaunch.
    QRN_PLUGINS_API void setRelaunchInLaunchFolder(bool inLaunchFolder);

    /// Ends the watch thread, then kills and reaps every launched process that
    /// still runs. Only the first call acts. Must not be called from the
    /// watch thread.
    QRN_PLUGINS_API void stop();

private:
    friend class MSManagerTestPeer;
    /// Tells the supervisor which guids have a plugin filed (setPluginGuids).
    friend class PluginHost;

    /// The watch thread: once a second, relaunches every program found exited.
    QRN_PLUGINS_API void processCheckThread();
    /// How long the watch may wait before its next cycle: until the next
    /// relaunch held back for the pace or its back-off, or the next sweep,
    /// is due, a period at most; the exit watches of the processes that run
    /// go in `exits`.
    std::chrono::milliseconds nextWatchWait(std::vector<std::shared_ptr<void>>& exits) QRN_REQUIRES(processMutex);
    /// One record of the watch: relaunches its program if it has exited and
    /// the pace allows. Throws when it cannot be launched; the record then
    /// keeps its old process, "cannot be launched", and is tried again a
    /// period on.
    void relaunchIfExited(MSProcess& record) QRN_REQUIRES(processMutex);
    /// Ends what the record's exited process left (its group, reaping it)
    /// and hands its launch to the sweeps, before its next launch.
    void retireLaunch(MSProcess& record) QRN_REQUIRES(processMutex);
    /// Launches the record's program again, in relaunchFolder(); throws
    /// when it cannot be launched, the record then "cannot be launched".
    void launchAgain(MSProcess& record) QRN_REQUIRES(processMutex);
    /// The folder a relaunch of the record runs in.
    std::string relaunchFolder(const MSProcess& record) const;
    /// Lets go of the output of the record's current launch, whose leftovers
    /// the sweeps have been handed.
    void releaseLaunch(MSProcess& record) QRN_REQUIRES(processMutex);
    /// The first launch of a program (start-up, new at a reload, or started
    /// by an operator) with `settings`, in its own folder or `home`: a
    /// record when it works, an entry of launchFailures when not.
    void launchNew(const std::string& path, const ProgramSettings& settings, const std::string& home,
                   const std::string& staleError) QRN_EXCLUDES(processMutex);
    /// Reads the settings of each program of `paths`, files those that are
    /// invalid or disabled (unless `evenDisabled`) with their line, ends the
    /// stale copies of the others and launches them in order; with
    /// `orderWaits`, those whose start order is not met yet are filed
    /// "waiting" instead. Starts the order's thread when it is needed.
    void launchListed(const std::list<std::string>& paths, const std::string& home, bool evenDisabled, bool orderWaits)
        QRN_REQUIRES(controlMutex) QRN_EXCLUDES(processMutex);
    /// Files `entry` in launchFailures, in place of any of its path.
    void fileUnlaunched(LaunchFailure entry) QRN_REQUIRES(processMutex);
    /// At the first sight of an exit: whether the program is relaunched
    /// (when, in the record); if not, it is finished or failed, with its line.
    bool judgeExit(MSProcess& record, int code) QRN_REQUIRES(processMutex);
    /// Ends what the launches of `exitedLaunches` left behind (processes
    /// that carry their mark, wherever they went), with one look at the
    /// process table for all of them, at most once a watch period: a crash
    /// loop of many programs costs one scan a period, not one a relaunch.
    void sweepExitedLaunches() QRN_REQUIRES(processMutex);
    /// Ends the stale copies of every program of `paths` by the rule set,
    /// sparing what this supervisor runs; logs each copy ended and what was
    /// left. The paths whose copies would not end, with why.
    std::map<std::string, std::string> endStaleCopies(const std::list<std::string>& paths) QRN_EXCLUDES(processMutex);
    /// The programs of the "microservices" folder, and the files there
    /// that cannot be launched.
    static ProgramListing listPrograms();
    /// Files each skipped file of a listing as "cannot be launched", with
    /// its line.
    void fileSkipped(const std::vector<SkippedFile>& skipped) QRN_REQUIRES(processMutex);
    /// A program a reload restarts for its new settings.
    struct SettingsRestart;
    /// Reload's look at every program's settings: applies what needs no new
    /// launch, takes the programs their settings now let launch out of
    /// `known`, and gives those to restart.
    std::vector<SettingsRestart> rereadSettings(const std::string& home, std::set<std::string>& known)
        QRN_REQUIRES(controlMutex) QRN_EXCLUDES(processMutex);
    /// A graceful stop of the record, then its launch with the new settings;
    /// takes the locks itself, neither across the grace.
    void restartForSettings(SettingsRestart& restart) QRN_EXCLUDES(controlMutex, processMutex);
    /// Reload's part under the table lock: ends and drops the records and
    /// failures whose file is not in `listed`; the paths of those that stay.
    std::set<std::string> dropRemoved(const std::set<std::string>& listed) QRN_REQUIRES(processMutex);
    /// Stop's part under the table lock: asks every process to end and
    /// waits up to the grace, then ends what is left.
    void endAll() QRN_REQUIRES(processMutex);
    /// Ends one record at stop: what it left when it is gone, else itself.
    void endAtStop(MSProcess& record, std::chrono::milliseconds grace) QRN_REQUIRES(processMutex);

    /// Control by name (ProgramControl.cpp). What a name names: a record,
    /// an entry of launchFailures, or neither, with the reply then.
    struct NamedProgram;
    NamedProgram findProgram(const std::string& name) QRN_REQUIRES(processMutex);
    /// The reply of a call that finds the supervisor not started or
    /// stopping; none when the call may go on.
    std::optional<MSControlReply> refusedNow(const std::string& name) const;
    /// Starts the watch thread when none runs and there is a record to
    /// watch (start() found nothing, and a reload or a start added one).
    void startWatchIfNone() QRN_REQUIRES(controlMutex) QRN_EXCLUDES(processMutex);
    /// stopProgram's work; `verb` of the log line and the reply (empty:
    /// part of a restart, no line of its own).
    MSControlReply stopByRequest(const std::string& name, bool ownLine) QRN_EXCLUDES(controlMutex, processMutex);
    MSControlReply startByRequest(const std::string& name, const char* verb) QRN_EXCLUDES(controlMutex, processMutex);
    /// A stop's first part, with both locks: marks the record "stopping"
    /// and asks its process to end (its signal; `grace` is set to its
    /// grace); the reply when there is nothing to wait for.
    std::optional<MSControlReply> beginStop(MSProcess& record, bool ownLine, std::chrono::milliseconds& grace)
        QRN_REQUIRES(controlMutex, processMutex);
    /// Its second part, without a lock held across the grace: waits, kills
    /// what is left, and keeps the record "stopped".
    MSControlReply finishStop(Poco::SharedPtr<MSProcess> record, std::chrono::milliseconds grace, bool ownLine)
        QRN_EXCLUDES(controlMutex, processMutex);
    /// Waits, without a lock, up to `grace` for the record's process to end,
    /// or until the host's stop begins.
    void awaitEnd(Poco::SharedPtr<MSProcess> record, std::chrono::milliseconds grace) QRN_EXCLUDES(processMutex);
    /// The stop grace of the record's program.
    std::chrono::milliseconds graceOf(const MSProcess& record) const;

    /// The handler of the report route; hands the report to the route.
    QRN_PLUGINS_API void reportProcess(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                                       const std::unordered_map<std::string, std::string>& params);
    /// The guids the plugin host has a plugin filed under, all of them,
    /// each time its table changes: their records are never the ones that
    /// make room. Called with the plugin table's lock held (that lock comes
    /// before the table lock of the records).
    void setPluginGuids(const std::vector<std::string>& guids);
    /// Called on the supervisor's health thread when a program becomes
    /// unresponsive or responsive again; the plugin host tells the plugins
    /// of its guids. Must not block nor call back into the supervisor.
    void setResponsivenessListener(std::function<void(const MSResponsivenessChange&)> listener);

    std::string reportRoute = "/index/api/all/report";
    std::string host;
    unsigned short port = 0;
    /// The table lock: the records, the launch failures and the sweeps'
    /// launches.
    Mutex processMutex QRN_ACQUIRED_AFTER(controlMutex);
    std::list<Poco::SharedPtr<MSProcess>> processes QRN_GUARDED_BY(processMutex);
    /// Programs listed and not launched: the first launch failed (tried
    /// again by reload()), or what keeps them from one (stopped by an
    /// operator, disabled, invalid settings).
    std::list<LaunchFailure> launchFailures QRN_GUARDED_BY(processMutex);
    /// Launches whose process has exited and been reaped (or was removed),
    /// whose marked processes the next sweeps end.
    std::unique_ptr<class ExitedLaunches> exitedLaunches QRN_PT_GUARDED_BY(processMutex);
    std::atomic<long long> stopGraceMs{0};
    std::atomic<bool> relaunchInLaunchFolder{false};
    std::atomic<StaleCopyRule> staleCopyRule{StaleCopyRule::FileName};
    std::string outputDir QRN_GUARDED_BY(controlMutex);
    /// Set by start(), then only read, by the watch as well.
    std::unique_ptr<class ChildOutput> output;
    std::thread checkThread;
    /// What the watch waits on between its cycles: an exit of a process,
    /// or stop(), ends the wait at once instead of after the rest of a
    /// period.
    std::unique_ptr<class WatchWait> watchWait;
    /// The table of records the reports fill, with its own lock.
    std::unique_ptr<class ReportTable> reports;
    std::atomic<bool> stopped{false};
    /// Set by the first start(); a supervisor is started at most once.
    std::atomic<bool> started{false};
    /// Held by start(), reload() and stop() for their whole run, so that a
    /// reload never races a stop over the watch thread and the records.
    /// Taken before processMutex, never while holding it.
    Mutex controlMutex;
    // Launch tokens (setLaunchTokens): each launch's token, and which launch
    // holds which guid, with a lock of their own that a report takes in
    // place of the table lock.
    std::unique_ptr<class LaunchTokens> launchTokens;
    // Start order, critical programs and readiness (ProgramOrder.cpp,
    // SupervisorHealth.cpp, the critical line in ProgramLaunch.cpp).
    /// What a round of the order's thread found to do.
    struct OrderRound;
    /// Of `launchable` (their settings in `settingsOf`), files those whose
    /// start order waits for a program not up yet as "waiting", with the
    /// lines of cycles and unknown names among them; the rest are left in
    /// `launchable`. `staleFailed` ones are never held: their launch gives
    /// their line.
    void fileWaiting(std::list<std::string>& launchable, const std::map<std::string, ProgramSettings>& settingsOf,
                     const std::map<std::string, std::string>& staleFailed) QRN_EXCLUDES(processMutex);
    /// Starts the order's thread if something waits or restarts with
    /// another and it does not run.
    void startOrderIfNeeded() QRN_REQUIRES(controlMutex) QRN_EXCLUDES(processMutex);
    /// The order's thread: launches the waiting programs when their order
    /// is met or their timeout passes, and restarts those that restart with
    /// a relaunched program; ends when neither is left, or at stop().
    void orderLoop();
    OrderRound lookAtOrder() QRN_REQUIRES(processMutex);
    void launchWaiting(const std::string& path, bool timedOut, const std::vector<std::string>& notUp)
        QRN_EXCLUDES(controlMutex, processMutex);
    /// Ends the order's thread (stop(), with no lock held).
    void endOrder() QRN_EXCLUDES(controlMutex, processMutex);
    /// A critical program reached "failed": its line, and the handler once.
    void criticalFailed(const std::string& program) QRN_REQUIRES(processMutex);
    std::thread orderThread;
    Mutex orderMutex QRN_ACQUIRED_AFTER(processMutex);
    std::condition_variable orderWake;
    bool orderRunning QRN_GUARDED_BY(orderMutex) = false;
    bool orderEnds QRN_GUARDED_BY(orderMutex) = false;
    Mutex criticalMutex;
    std::function<void(const std::string& program)> criticalHandler QRN_GUARDED_BY(criticalMutex);
    std::atomic<bool> criticalTold{false};
    /// The steady clock's time, in its ticks, of the watch's last round; 0
    /// while no watch runs.
    std::atomic<long long> watchBeat{0};
    /// The checks of each report, its line, and its hand-on to the thread
    /// pool; it files the reports in `reports`.
    std::unique_ptr<class ReportRoute> route;

    // The health watch: leases and probes (HealthWatch.cpp). Made with the
    // supervisor; its thread only once some program is watched.
    friend class HealthWatch;
    /// A graceful restart the health watch asked for: the stop of `launch`'s
    /// process with its stop signal and grace, then a new launch, as a
    /// control restart; nothing when another launch (or none) runs by then,
    /// or once `ending` is set or the supervisor stops. Takes the locks
    /// itself, neither across the grace.
    void restartForHealth(Poco::SharedPtr<MSProcess> record, unsigned long long launch, const std::atomic<bool>& ending)
        QRN_EXCLUDES(controlMutex, processMutex);
    std::unique_ptr<class HealthWatch> healthWatch;
};

} // namespace qrn
