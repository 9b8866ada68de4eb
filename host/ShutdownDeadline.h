// A bound on the host's orderly shutdown.
#pragma once

#include <quarn/ThreadSafety.h>

#include <chrono>
#include <condition_variable>
#include <functional>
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
    Mutex mutex_;
    /// Signalled when finished_ is set.
    std::condition_variable changed_;
    bool finished_ QRN_GUARDED_BY(mutex_) = false;
    /// The deadline passed before finish(): onExpiry runs or has run.
    bool expired_ QRN_GUARDED_BY(mutex_) = false;
    /// Started by the constructor, joined by finish() (the first call that
    /// finds it joinable: the destructor's, or the owner's).
    std::thread thread_;
};

} // namespace qrn
