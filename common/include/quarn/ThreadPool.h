// The host's pool of worker threads for short jobs.
#pragma once

#include <quarn/QuarnCommonExport.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace qrn {

/// A fixed set of worker threads fed from an unbounded FIFO queue.
///
/// Contract:
/// - every job handed to start() runs exactly once, on a pool thread, never
///   on the caller's thread; when every worker is busy the job waits in the
///   queue, it is never refused or dropped;
/// - an exception that leaves a job is caught and logged at critical level,
///   and the worker goes on with the next job;
/// - stop() lets the workers finish every job queued so far, then joins them.
///   Jobs started after stop() are still run: the pool restarts its workers.
class QRN_COMMON_API ThreadPool
{
public:
    /// The process-wide pool, sized to the machine (at least 4 workers).
    static ThreadPool& defaultPool();

    explicit ThreadPool(std::size_t threads);
    ~ThreadPool();

    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    /// Queues `job`; returns at once. Any thread may call it, a job included.
    void start(std::function<void()> job);

    /// Runs every queued job to completion and joins the workers. Must not be
    /// called from a job.
    void stop();

    std::size_t threadCount() const { return threadCount_; }

private:
    void startWorkersLocked();
    /// True when a sleeping worker should be woken for the queued jobs; it
    /// then counts that wake-up as on its way.
    bool claimWakeLocked();
    void workerLoop();

    const std::size_t threadCount_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    std::vector<std::thread> workers_;
    bool stopping_ = false;
    /// Workers waiting for a job.
    std::size_t idle_ = 0;
    /// Of those, the ones already signalled and not yet awake.
    std::size_t wakesPending_ = 0;
    /// Workers waiting actively for a moment before they sleep (0 or 1).
    std::size_t spinning_ = 0;
    /// jobs_.size(), for the spinning worker to watch without the lock.
    std::atomic<std::size_t> queued_{0};
};

} // namespace qrn
