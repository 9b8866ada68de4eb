/*
 * Runs queued jobs on threads that start as a fixed core and grow while the oldest job is kept
 * waiting. submit() appends to one queue, and run(), the loop of each thread, takes jobs from the
 * front and executes them outside the lock. A single mutex guards the queue, the counters and the
 * thread lists. An extra thread cannot join itself when it ends, so it leaves its id for
 * growIfStalled() to collect.
 */
#include "HandlerWorkers.h"

#include "Logging.h"
#include "ProcessExit.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>

#include <algorithm>

namespace qrn {

// At least one core thread runs, and the maximum is never below the core: 0 and 0 give 1 and 1, 8
// and 4 give 8 and 8. maxThreads_ is computed from coreThreads_, which must therefore stay
// declared before it.
HandlerWorkers::HandlerWorkers(std::size_t coreThreads, std::size_t maxThreads, std::chrono::milliseconds stall,
                               std::chrono::milliseconds linger)
    : coreThreads_(std::max<std::size_t>(1, coreThreads)), maxThreads_(std::max(coreThreads_, maxThreads)),
      stall_(stall), linger_(linger)
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (std::size_t i = 0; i < coreThreads_; ++i)
        startThreadLocked(true);
}

HandlerWorkers::~HandlerWorkers()
{
    if (processIsExiting())
    {
        // The threads are gone already (Windows' ExitProcess): nothing to wait for.
        for (auto& t : threads_)
            t.detach();
        return;
    }
    stop();
}

void HandlerWorkers::startThreadLocked(bool core)
{
    ++running_;
    threads_.emplace_back(&HandlerWorkers::run, this, core);
}

void HandlerWorkers::submit(std::function<void()> job)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_)
            return;
        jobs_.push_back(Job{std::move(job), Clock::now()});
        // With no thread idle there is nobody to wake. A busy thread looks at the queue under the
        // lock before it waits, so the job is not missed.
        if (idle_ == 0)
            return;
    }
    wake_.notify_one();
}

void HandlerWorkers::growIfStalled()
{
    std::vector<std::thread> ended;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Extra threads that ended are joined here, off their own stack.
        for (auto id : finished_)
        {
            const auto it = std::find_if(threads_.begin(), threads_.end(),
                                         [id](const std::thread& t) { return t.get_id() == id; });
            if (it != threads_.end())
            {
                ended.push_back(std::move(*it));
                threads_.erase(it);
            }
        }
        finished_.clear();
        // One call adds at most one thread. With a stall of 200 ms, a front job queued 250 ms ago
        // qualifies; if it is still in front at the next call, another thread follows, up to
        // maxThreads_.
        if (!stopping_ && !jobs_.empty() && idle_ == 0 && running_ < maxThreads_ &&
            Clock::now() - jobs_.front().queued >= stall_)
        {
            startThreadLocked(false);
            poco_warning_f2(Poco::Logger::get(logName()),
                            "HTTP handlers are slow to finish: a request waited %s ms, now %z handler threads",
                            std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               Clock::now() - jobs_.front().queued)
                                               .count()),
                            running_);
        }
    }
    for (auto& t : ended)
        t.join();
}

void HandlerWorkers::stop()
{
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        jobs_.clear();
        // Leaves threads_ empty, so a second stop(), such as the destructor's, finds nothing to
        // join.
        threads.swap(threads_);
        finished_.clear();
    }
    wake_.notify_all();
    for (auto& t : threads)
        if (t.joinable())
            t.join();
}

std::size_t HandlerWorkers::threads() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return running_;
}

void HandlerWorkers::run(bool core)
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;)
    {
        if (jobs_.empty() && !stopping_)
        {
            ++idle_;
            bool woken = true;
            if (core)
                wake_.wait(lock, [this] { return !jobs_.empty() || stopping_; });
            else
                woken = wake_.wait_for(lock, linger_, [this] { return !jobs_.empty() || stopping_; });
            --idle_;
            // wait_for returns the predicate's value, so false means that linger passed and the
            // queue is still empty.
            if (!woken)
                break;
        }
        // Must come before front(): stop() empties the queue.
        if (stopping_)
            break;
        Job job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        try
        {
            job.work();
        }
        catch (const Poco::Exception& e)
        {
            poco_critical_f1(Poco::Logger::get(logName()), "HTTP handler job failed: %s", e.displayText());
        }
        catch (const std::exception& e)
        {
            poco_critical_f1(Poco::Logger::get(logName()), "HTTP handler job failed: %s", std::string(e.what()));
        }
        catch (...)
        {
            poco_critical(Poco::Logger::get(logName()), "HTTP handler job failed with an unknown exception");
        }
        job.work = nullptr; // what the job held goes before the thread waits again
        lock.lock();
    }
    --running_;
    // Once stopping, stop() holds the thread objects and joins them itself, so no id is left
    // behind.
    if (!stopping_)
        finished_.push_back(std::this_thread::get_id());
}

} // namespace qrn
