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
};

} // namespace qrn
