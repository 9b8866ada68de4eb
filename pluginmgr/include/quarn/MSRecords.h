// What the supervisor tells about the microservices: the record of what one
// reported, and the status of a program and of a guid. The types only, for
// the supervisor's own parts and for readers that need no supervisor;
// MSManager.h includes this header.
#pragma once

#include <quarn/ThreadSafety.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace qrn {

/// What a microservice reported about itself. The supervisor updates a record
/// in place when the microservice reports again, so a holder of the record
/// sees the new values; the record's own lock keeps a reader from seeing an
/// address and port that are half written. Read both with address() when
/// they must belong together.
struct MSProperty
{
    MSProperty(std::string ip_, unsigned short port_) : ip(std::move(ip_)), port(port_) {}

    std::string getIp() const
    {
        MutexLock lock(mutex);
        return ip;
    }
    unsigned short getPort() const
    {
        MutexLock lock(mutex);
        return port;
    }
    std::pair<std::string, unsigned short> address() const
    {
        MutexLock lock(mutex);
        return {ip, port};
    }
    void update(std::string ip_, unsigned short port_)
    {
        MutexLock lock(mutex);
        ip = std::move(ip_);
        port = port_;
    }

private:
    mutable Mutex mutex;
    std::string ip QRN_GUARDED_BY(mutex);
    unsigned short port QRN_GUARDED_BY(mutex);
};

/// One program of the "microservices" folder as the supervisor sees it,
/// for status pages and embedders.
struct MSProgramStatus
{
    std::string name; ///< the file name
    std::string path;
    /// "running", "exited" (found ended, to be relaunched by the watch) or
    /// "cannot be launched" (the last launch failed; `launchError` says why).
    /// With settings or control also: "stopping" (asked to end, within its
    /// grace), "stopped" (by an operator, until started), "failed" (its start
    /// limit was reached, until started), "finished" (exited, and its restart
    /// policy launches it no more), "disabled" (enabled = false in its
    /// settings), "invalid settings" (`launchError` says where and why).
    /// With a start order: "waiting" (its first launch waits for the
    /// programs in `waitingFor`).
    std::string state;
    long pid = 0;                                ///< of the current or last process; 0 when none ever ran
    std::chrono::system_clock::time_point since; ///< launch of the current process, or the failure
    int launches = 0;
    int lastExit = -1;          ///< -1 when no process of it has exited yet
    std::string lastExitSignal; ///< "SIGKILL" and so on when a signal ended it
    std::chrono::system_clock::time_point lastExitAt;
    bool crashLooping = false;
    std::string launchError;
    /// The program's settings file; empty when it has none.
    std::string settingsFile;
    /// The settings in effect that differ from the defaults, (key, value) in
    /// the file's own names.
    std::vector<std::pair<std::string, std::string>> settings;
    /// When an exited program's relaunch is due (its back-off); the epoch
    /// when none is waited for.
    std::chrono::system_clock::time_point nextLaunchAt;
    /// The guids its current launch holds: reported with its launch token
    /// (see MSManager::setLaunchTokens), sorted; released when it exits.
    std::vector<std::string> guids;
    /// Whether it answers, as its lease or probe sees it: "" (neither
    /// watches it), "starting" (launched, no report or healthy probe yet),
    /// "responsive", "unresponsive".
    std::string health;
    /// Leases lapsed, or probes failed, in a row.
    int lapses = 0;
    /// Why it is unresponsive (or the last probe failure); empty otherwise.
    std::string healthDetail;
    /// Its settings mark it critical: the host stops when it fails.
    bool critical = false;
    /// State "waiting" (its first launch waits for its start order): the
    /// programs not yet up that it waits for.
    std::vector<std::string> waitingFor;
};

/// Whether the host is alive and ready, for a service manager's or an
/// orchestrator's probes.
struct MSHealth
{
    /// The supervisor is started and not stopping, and its watch went round
    /// within the last few periods (a hung watch makes the host not live).
    bool live = false;
    /// Live, no program waits for its start order, every critical program
    /// runs, and no program is unresponsive.
    bool ready = false;
    /// Why it is not live or not ready, one line each ("microservice db is
    /// critical and failed", "microservice api is unresponsive: ...").
    std::vector<std::string> reasons;
};

/// A program became unresponsive (its lease lapsed or its probe failed), or
/// responsive again; what the plugin host tells the plugins of its guids.
struct MSResponsivenessChange
{
    std::string program; ///< its name, as the status gives it
    /// The guids its current launch holds (none: no plugin is told).
    std::vector<std::string> guids;
    bool responsive = false;
    /// Leases lapsed, or probes failed, in a row (0 when responsive).
    int lapses = 0;
    /// One line: "no report for 30 s", "http probe of 127.0.0.1:9000
    /// failed 3 times: connection refused"; empty when responsive.
    std::string reason;
};

/// What a control call (stop, start, restart of a program by name) did.
struct MSControlReply
{
    enum class Outcome
    {
        done,           ///< it was done, or there was nothing to do
        unknownProgram, ///< no program of that name
        /// not done: the supervisor is not started or stops, the program
        /// is being stopped already, or the name names several programs
        /// (`text` lists them by their paths below the folder)
        refused,
        failed, ///< tried, and it did not work (`text` says why)
    };
    Outcome outcome = Outcome::failed;
    /// One line for the operator: what was done, or why not.
    std::string text;
};

/// One guid as last reported.
struct MSReportStatus
{
    std::string guid;
    std::string ip;
    unsigned short port = 0;
    int type = 0;
    std::chrono::system_clock::time_point lastReport;
    /// The program whose current launch holds the guid (its first report
    /// with a launch token); empty when no program holds it.
    std::string program;
};

} // namespace qrn
