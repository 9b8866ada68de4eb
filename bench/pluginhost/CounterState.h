// What the counting plugin of the plugin host benchmark shares with the
// benchmark program: a shared library, so that the plugin image the host
// loads and the program see the same counters.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#define BENCH_COUNTER_API __attribute__((visibility("default")))

namespace qrn::bench {

/// Message texts the counting plugin recognises by their first bytes; every
/// other text is only counted.
inline const std::string markerPrefix = "{\"marker\":";
inline const std::string holdPrefix = "{\"hold\":";
/// Binds the thread that delivers it to the core whose number follows.
inline const std::string pinPrefix = "{\"pin\":";

/// Binds the calling thread to `core`; false when the system refuses.
BENCH_COUNTER_API bool pinCallingThread(int core);

struct CounterState
{
    /// onMessage calls, markers and holds included.
    std::atomic<std::uint64_t> delivered{0};
    std::atomic<std::uint64_t> markers{0};
    std::atomic<std::uint64_t> starts{0};
    /// steady_clock time of the last start(), in nanoseconds.
    std::atomic<std::int64_t> lastStartNs{0};
    /// True while onMessage is held by a hold message.
    std::atomic<bool> held{false};
    /// After a pin message: 1 when the dispatcher was bound, -1 when not.
    std::atomic<int> pinned{0};

    std::mutex mutex;
    std::condition_variable changed;
    bool release = false;
    /// The message intake the newest object was given.
    std::function<void(std::string)> send;

    /// Wakes every waiter after a counter changed.
    void notify()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
        }
        changed.notify_all();
    }
};

BENCH_COUNTER_API CounterState& counterState();

} // namespace qrn::bench
