// What the reports of one launch of a program said: filed by the report
// route for a report that carried the launch's token, read by the health
// watch (leases, the probe's address) and the start order. Internal.
//
// One object per launch, shared by the launch's record and the route's
// table of tokens, so that a report never takes the supervisor's table
// lock, which launches hold for long.
#pragma once

#include <quarn/ThreadSafety.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qrn {

class LaunchReports
{
public:
    /// The last report of the launch.
    struct Report
    {
        std::string guid;
        std::string ip;
        unsigned short port = 0;
        std::chrono::steady_clock::time_point at;
    };

    LaunchReports(std::string program_, unsigned long long launch_) : program(std::move(program_)), launch(launch_) {}
    LaunchReports(const LaunchReports&) = delete;
    LaunchReports& operator=(const LaunchReports&) = delete;

    /// The program's name, as the status and the lines give it.
    const std::string program;
    /// The launch's id (the supervisor's mark carries it).
    const unsigned long long launch;

    /// An accepted report of this launch, for `guid` (which it now holds).
    void reported(const std::string& guid, const std::string& ip, unsigned short port,
                  std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now())
    {
        MutexLock lock(mutex);
        if (std::find(guids_.begin(), guids_.end(), guid) == guids_.end())
        {
            guids_.insert(std::upper_bound(guids_.begin(), guids_.end(), guid), guid);
        }
        last_ = Report{guid, ip, port, at};
        ++count_;
    }

    /// The last report; none before the first.
    std::optional<Report> last() const
    {
        MutexLock lock(mutex);
        return last_;
    }

    /// Reports accepted so far.
    std::uint64_t count() const
    {
        MutexLock lock(mutex);
        return count_;
    }

    /// The guids this launch holds, sorted.
    std::vector<std::string> guids() const
    {
        MutexLock lock(mutex);
        return guids_;
    }

    /// Lets go of `guid` (the table of bindings dropped it).
    void release(const std::string& guid)
    {
        MutexLock lock(mutex);
        guids_.erase(std::remove(guids_.begin(), guids_.end(), guid), guids_.end());
    }

private:
    mutable Mutex mutex;
    std::optional<Report> last_ QRN_GUARDED_BY(mutex);
    std::uint64_t count_ QRN_GUARDED_BY(mutex) = 0;
    std::vector<std::string> guids_ QRN_GUARDED_BY(mutex);
};

} // namespace qrn
