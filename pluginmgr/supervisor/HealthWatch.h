// The supervisor's health thread: the leases and probes of the programs that
// run. It looks at the records briefly under the table lock, runs the probes
// without it, marks a program that stops answering unresponsive (one
// warning, the status, the plugin host's listener) and responsive again, and
// has a program whose lapses or failures reached their count restarted
// gracefully on a thread of its own, never on this one. Made only when some
// program is watched (or a default lease is set): without leases and probes
// no thread runs. Internal.
#pragma once

#include "supervisor/HealthProbe.h"
#include "supervisor/LaunchReports.h"

#include <quarn/MSRecords.h>
#include <quarn/ThreadSafety.h>

#include <Poco/SharedPtr.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qrn {

class MSManager;
struct HealthRules;
struct MSProcess;

class HealthWatch
{
public:
    using Records = std::list<Poco::SharedPtr<MSProcess>>;
    using Listener = std::function<void(const MSResponsivenessChange&)>;

    /// The longest the thread waits between two looks at the leases: a
    /// report that renews a lease is seen within about this long.
    static constexpr std::chrono::milliseconds lookPeriod{250};

    explicit HealthWatch(MSManager& supervisor);
    /// Calls stop().
    ~HealthWatch();
    HealthWatch(const HealthWatch&) = delete;
    HealthWatch& operator=(const HealthWatch&) = delete;

    /// The lease of programs whose settings set none; read at each look.
    void setDefaultLease(std::chrono::milliseconds every, int lapses);
    /// Inline, as running(): the tests reach them through their peer.
    void setListener(Listener listener)
    {
        MutexLock lock(mutex_);
        listener_ = std::move(listener);
    }

    /// Starts the thread when it does not run yet and one of `records` is
    /// watched, or a default lease is set; never once stop() was called.
    /// Called by the supervisor's watch with the table lock held.
    void startIfWanted(const Records& records);
    /// Ends the thread and the restarts it asked for (a restart in its
    /// grace finishes its stop, and launches nothing more). Before the
    /// supervisor's records go; any thread but these two.
    void stop();
    /// Whether its thread runs.
    bool running() const
    {
        MutexLock lock(mutex_);
        return thread_.joinable();
    }

private:
    struct Pending;
    void run();
    /// One look at every record under the table lock: the probe results
    /// since (`results`), the leases, the probes now due; what changed goes
    /// in `changes`. How long until the next look is due.
    std::chrono::milliseconds look(std::vector<HealthProbes::Result>& results,
                                   std::vector<MSResponsivenessChange>& changes);
    /// The record's health follows its launch and its rules (a new launch,
    /// or settings read again, start it over); whether it is watched. Under
    /// the table lock, as the three below.
    bool follow(MSProcess& record, const HealthRules& rules);
    /// Starts the record's probe of the address of its last report, unless
    /// one is in flight.
    void probe(Poco::SharedPtr<MSProcess>& record, const LaunchReports::Report& last,
               std::chrono::steady_clock::time_point now);
    /// The record's change of responsiveness (its line, in `changes`) and
    /// the graceful restart it is due for.
    void noteChanges(Poco::SharedPtr<MSProcess>& record, std::vector<MSResponsivenessChange>& changes);
    void restartLoop();
    bool wanted(const Records& records) const;

    MSManager& supervisor_;
    std::atomic<long long> defaultEveryMs_{0};
    std::atomic<int> defaultLapses_{0};
    std::atomic<bool> ending_{false};

    mutable Mutex mutex_;
    std::condition_variable wake_;
    Listener listener_ QRN_GUARDED_BY(mutex_);
    bool started_ QRN_GUARDED_BY(mutex_) = false;
    /// The graceful restarts asked for, each a record and its launch then.
    std::deque<std::pair<Poco::SharedPtr<MSProcess>, unsigned long long>> restarts_ QRN_GUARDED_BY(mutex_);

    // The thread's own: the probes in flight, each id with its record, its
    // launch and its address. A probe that finds no room is tried at the
    // next look.
    std::unique_ptr<HealthProbes> probes_;
    std::map<std::uint64_t, Pending> inFlight_;
    std::uint64_t nextProbeId_ = 1;

    /// Swapped out under mutex_ by stop(), joined without it.
    std::thread thread_ QRN_GUARDED_BY(mutex_);
    std::thread restarter_ QRN_GUARDED_BY(mutex_);
};

} // namespace qrn
