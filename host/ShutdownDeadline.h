// A bound on the host's orderly shutdown.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace qrn {

/// Runs `onExpiry` on a thread of its own if finish() is not called within
/// `limit` of construction. `onExpiry` is expected not to return (it ends
/// the process); finish() called after expiry waits for it, so the process
/// never goes on to an ordinary exit while the expiry ends it.
class ShutdownDeadline
{
public:
    ShutdownDeadline(std::chrono::milliseconds limit, std::function<void()> onExpiry);
    /// Calls finish().
    ~ShutdownDeadline();
    ShutdownDeadline(const ShutdownDeadline&) = delete;
    ShutdownDeadline& operator=(const ShutdownDeadline&) = delete;

    /// The shutdown is done: the deadline no longer fires.
    void finish();

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool finished_ = false;
    bool expired_ = false;
    std::thread thread_;
};

} // namespace qrn
