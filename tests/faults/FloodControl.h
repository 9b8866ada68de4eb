// What the flood plugin and the flood tests share: the plugin's settings and
// its counters, in one shared library so that the plugin image the host
// loads and the test see the same ones.
#pragma once

#include <atomic>
#include <functional>
#include <string>

#if defined(_WIN32) && defined(QUARN_FLOOD_BUILD)
#define FLOOD_API __declspec(dllexport)
#elif defined(_WIN32)
#define FLOOD_API __declspec(dllimport)
#else
#define FLOOD_API __attribute__((visibility("default")))
#endif

namespace qrn::flood {

/// The plugin's guid, as compiled into it.
inline const std::string guid = "fault-flood";

struct Counters
{
    /// Messages handed to the intake by the plugin's sender threads.
    std::atomic<long long> sent{0};
    /// onMessage calls.
    std::atomic<long long> delivered{0};
    /// onMessage, start or stop calls on an object that was already stopped.
    std::atomic<long long> afterStop{0};
    /// Sender threads that sent all they were asked to.
    std::atomic<int> sendersDone{0};
    /// onMessage calls that are waiting at the hold (0 or 1).
    std::atomic<int> held{0};
    /// onMessage calls for a text that contains "\"marker\"".
    std::atomic<long long> markers{0};
    std::atomic<int> starts{0};
    std::atomic<int> stops{0};
};

FLOOD_API Counters& counters();
/// Zeroes the counters and the settings, and opens the hold.
FLOOD_API void reset();

/// Each object started from now on runs `threads` threads that each send
/// `messagesEach` messages to the plugin itself, as fast as they can.
FLOOD_API void configure(int threads, int messagesEach);
FLOOD_API void settings(int& threads, int& messagesEach);

/// While closed, an onMessage for a text that contains "\"hold\"" waits
/// (at most a minute) until the hold is opened again.
FLOOD_API void closeHold();
FLOOD_API void openHold();
FLOOD_API void waitAtHold();

/// The message intake of the newest object, for the test to send as the
/// plugin; empty before the first start.
FLOOD_API void setSender(std::function<void(std::string)> send);
FLOOD_API std::function<void(std::string)> sender();

} // namespace qrn::flood
