// What only the supervisor itself sees, for the tests and the benchmarks:
// one peer, a friend of MSManager. Each call takes the lock the supervisor
// takes for what it reads, so it may be called while the watch runs.
#pragma once

#include <quarn/MSManager.h>

#include "supervisor/HealthWatch.h"
#include "supervisor/MSProcess.h"
#include "supervisor/ReportTable.h"

#include <chrono>
#include <functional>
#include <cstddef>
#include <memory>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace qrn {

class MSManagerTestPeer
{
public:
    struct Record
    {
        std::string path;
        pid_t pid;
        int exitCode;
    };

    /// The launched programs, in list order.
    static std::vector<Record> records(MSManager& m)
    {
        MutexLock lock(m.processMutex);
        std::vector<Record> out;
        for (const auto& r : m.processes)
            out.push_back({r->path, static_cast<pid_t>(r->run.handle.id()), r->run.exitCode});
        return out;
    }
    /// The pid each record runs now.
    static std::vector<pid_t> pids(MSManager& m)
    {
        std::vector<pid_t> out;
        for (const Record& r : records(m))
            out.push_back(r.pid);
        return out;
    }
    static pid_t pidAt(MSManager& m, std::size_t index)
    {
        MutexLock lock(m.processMutex);
        auto it = m.processes.begin();
        std::advance(it, static_cast<long>(index));
        return static_cast<pid_t>((*it)->run.handle.id());
    }
    /// Holds the table as the watch's cycle does: while it is held, the
    /// watch does not look at any process.
    static std::unique_lock<std::mutex> holdTable(MSManager& m)
    {
        return std::unique_lock<std::mutex>(m.processMutex.native());
    }
    /// When the watch's wait ends for the relaunch of `path` (its pace or
    /// its back-off): what nextWatchWait waits for.
    static std::chrono::steady_clock::time_point relaunchAt(MSManager& m, const std::string& path,
                                                            std::chrono::steady_clock::duration pace)
    {
        MutexLock lock(m.processMutex);
        for (const auto& r : m.processes)
            if (r->path == path)
                return r->relaunchAt(pace);
        return {};
    }
    static bool hasWatchThread(const MSManager& m) { return m.checkThread.joinable(); }
    /// Whether the health watch's thread runs.
    static bool hasHealthThread(const MSManager& m) { return m.healthWatch->running(); }
    /// What the plugin host sets: called at each change of a program's
    /// responsiveness.
    static void setResponsivenessListener(MSManager& m, std::function<void(const MSResponsivenessChange&)> listener)
    {
        m.healthWatch->setListener(std::move(listener));
    }
    static std::thread::native_handle_type watchThread(MSManager& m) { return m.checkThread.native_handle(); }
    static std::string host(const MSManager& m) { return m.host; }
    static unsigned short port(const MSManager& m) { return m.port; }

    /// How many guids the table holds, without getMSProperty (which logs a
    /// missing guid).
    static std::size_t propertyCount(MSManager& m)
    {
        MutexLock lock(m.reports->propertyMutex);
        return m.reports->properties.size();
    }
    static bool hasProperty(MSManager& m, const std::string& guid)
    {
        MutexLock lock(m.reports->propertyMutex);
        return m.reports->properties.count(guid) != 0;
    }
};

} // namespace qrn
