// The threads that run the HTTP server's handlers. Internal to QuarnCommon.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace qrn {

/// A set of threads fed from one queue, that grows only when handlers block.
///
/// A fixed core of threads serves the usual short handlers. A handler that
/// blocks (a plugin's route waiting on something) must not hold up the
/// reporters behind it, so when the oldest queued job has waited longer than
/// `stall`, growIfStalled() adds a thread, up to `maxThreads`; a thread
/// beyond the core that finds no job for `linger` ends. Clients that are
/// slow to send never reach this pool: only whole requests are queued.
class HandlerWorkers
{
public:
    HandlerWorkers(std::size_t coreThreads, std::size_t maxThreads, std::chrono::milliseconds stall,
                   std::chrono::milliseconds linger);
    ~HandlerWorkers();
    HandlerWorkers(const HandlerWorkers&) = delete;
    HandlerWorkers& operator=(const HandlerWorkers&) = delete;

    /// Queues `job`; any thread may call it. An exception that leaves a job
    /// is logged at critical level and the thread goes on.
    void submit(std::function<void()> job);

    /// Adds a thread when the queue has not moved for the stall time.
    void growIfStalled();

    /// Lets the jobs that run finish, drops the queued ones and joins the
    /// threads. Must not be called from a job.
    void stop();

    std::size_t threads() const;

private:
    using Clock = std::chrono::steady_clock;
    struct Job
    {
        std::function<void()> work;
        Clock::time_point queued;
    };

    void startThreadLocked(bool core);
    void run(bool core);

    const std::size_t coreThreads_;
    const std::size_t maxThreads_;
    const std::chrono::milliseconds stall_;
    const std::chrono::milliseconds linger_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> jobs_;
    std::vector<std::thread> threads_;
    std::vector<std::thread::id> finished_; // ended extra threads, still to be joined
    std::size_t running_ = 0;               // threads that have not ended
    std::size_t idle_ = 0;
    bool stopping_ = false;
};

} // namespace qrn
