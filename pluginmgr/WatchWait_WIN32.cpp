/*
 * Waits out a timeout that another thread can cut short through a mutex-guarded flag.
 */
#include "WatchWait.h"

#include <condition_variable>
#include <mutex>

namespace qrn {

std::shared_ptr<void> watchExit(long)
{
    // The watch's period finds an exit on Windows.
    return {};
}

struct WatchWait::State
{
    std::mutex mutex;
    std::condition_variable woken;
    bool wake = false;
};

WatchWait::WatchWait() : state_(std::make_unique<State>()) {}

WatchWait::~WatchWait() = default;

void WatchWait::wait(const std::vector<std::shared_ptr<void>>&, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(state_->mutex);
    // A wake sent before this wait ends it at once.
    state_->woken.wait_for(lock, timeout, [this] { return state_->wake; });
    // Uses up the wake: two sent beforehand end only one wait.
    state_->wake = false;
}

void WatchWait::wake()
{
    {
        // Without the lock, the notify could fall between the waiter's check and its sleep.
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->wake = true;
    }
    state_->woken.notify_all();
}

} // namespace qrn
