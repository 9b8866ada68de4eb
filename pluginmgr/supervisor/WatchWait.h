// How the supervisor's watch waits between its looks at the programs, per
// platform. Internal to QuarnPlugins.
#pragma once

#include <chrono>
#include <memory>
#include <vector>

namespace qrn {

/// A handle that becomes ready when a process exits (a pidfd on Linux);
/// empty where the platform gives none, and the watch then relies on its
/// period alone.
std::shared_ptr<void> watchExit(long pid);

/// Waits until one of the processes of `exits` has exited, wake() is
/// called, or `timeout` passes, whichever comes first.
class WatchWait
{
public:
    WatchWait();
    ~WatchWait();
    WatchWait(const WatchWait&) = delete;
    WatchWait& operator=(const WatchWait&) = delete;

    void wait(const std::vector<std::shared_ptr<void>>& exits, std::chrono::milliseconds timeout);
    /// Ends the current or the next wait at once; any thread.
    void wake();

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace qrn
