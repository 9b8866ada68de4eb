#include <quarn/ThreadPool.h>

#include "base/Guarded.h"
#include "base/ProcessExit.h"
#include "base/SystemLimits.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>

#include <algorithm>
#include <chrono>

namespace qrn {

namespace {

// How long a worker that ran out of jobs keeps looking for the next one
// before it goes to sleep. Reports come in streams; a sleeping worker costs
// a futex call on each side and a context switch per job to wake.
constexpr auto spinTime = std::chrono::microseconds(50);

} // namespace

ThreadPool& ThreadPool::defaultPool()
{
    // Enough workers that a slow observer on one report does not hold up the
    // others, without a thread per request.
    static ThreadPool pool(std::max<std::size_t>(4, usableCores()));
    return pool;
}

ThreadPool::ThreadPool(std::size_t threads) : threadCount_(std::max<std::size_t>(1, threads))
{
}

ThreadPool::~ThreadPool()
{
    // The workers are gone already when the process is exiting, and may
    // have died holding the lock: there is nothing left to wait for.
    if (detachAtExit(workers_))
        return;
    stop();
}

void ThreadPool::startWorkersLocked()
{
    // Workers are created on first use, so a pool that is never used (a test
    // program, a plugin that only includes the header) costs no threads.
    workers_.reserve(threadCount_);
    for (std::size_t i = 0; i < threadCount_; ++i)
        workers_.emplace_back(&ThreadPool::workerLoop, this);
}

bool ThreadPool::claimWakeLocked()
{
    // A worker that is awake takes jobs until the queue is empty, so a job
    // needs a wake-up only when every idle worker is still asleep and none
    // has been signalled for it yet. Signalling for every job instead makes
    // the server threads that post reports queue up on the condition
    // variable's own lock and wakes workers that find nothing to do.
    if (idle_ <= wakesPending_)
        return false;
    ++wakesPending_;
    return true;
}

void ThreadPool::start(std::function<void()> job)
{
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (workers_.empty() && !stopping_)
            startWorkersLocked();
        jobs_.push_back(std::move(job));
        queued_.store(jobs_.size(), std::memory_order_release);
        // A spinning worker sees the job by itself.
        wake = spinning_ == 0 && claimWakeLocked();
    }
    if (wake)
        wake_.notify_one();
}

void ThreadPool::stop()
{
    std::vector<std::thread> workers;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        workers.swap(workers_);
    }
    wake_.notify_all();
    for (auto& t : workers)
        t.join();

    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = false;
    // A job queued while the workers were draining (by another job, say)
    // must still run: bring the workers back for it.
    if (!jobs_.empty())
    {
        startWorkersLocked();
        wake_.notify_all();
    }
}

void ThreadPool::workerLoop()
{
    for (;;)
    {
        std::function<void()> job;
        bool wakeAnother = false;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            if (!stopping_ && jobs_.empty() && spinning_ == 0)
            {
                ++spinning_;
                lock.unlock();
                const auto until = std::chrono::steady_clock::now() + spinTime;
                while (queued_.load(std::memory_order_acquire) == 0 && std::chrono::steady_clock::now() < until)
                    std::this_thread::yield();
                lock.lock();
                --spinning_;
            }
            while (!stopping_ && jobs_.empty())
            {
                ++idle_;
                wake_.wait(lock);
                --idle_;
                // Whoever wakes, signalled or not, takes the place of one
                // signalled worker: it looks at the queue now.
                if (wakesPending_ > 0)
                    --wakesPending_;
            }
            if (jobs_.empty())
                return; // stopping, and nothing left to run
            job = std::move(jobs_.front());
            jobs_.pop_front();
            queued_.store(jobs_.size(), std::memory_order_release);
            // More jobs behind this one: pass them to a sleeping worker, so a
            // slow job does not hold up the ones queued after it.
            wakeAnother = !jobs_.empty() && claimWakeLocked();
        }
        if (wakeAnother)
            wake_.notify_one();
        guarded(
            Poco::Message::PRIO_CRITICAL, "running a pool job",
            [&] {
                if (job)
                    job();
            },
            [](const std::string& text, bool known) {
                return known ? "exception in pool job: " + text : std::string("unknown exception in pool job");
            });
    }
}

} // namespace qrn
