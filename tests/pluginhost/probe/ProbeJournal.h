// The journal of the probe plugins: one process-wide record of every call
// the host makes into a probe, plus the switches with which a test steers
// the probes. A shared library, so that every probe image (the same probe
// copied under several names is loaded as several images) and the test
// itself see one journal.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#define PROBE_API __attribute__((visibility("default")))

namespace qrn::probe {

struct Event
{
    /// The probe's guid (compiled in, whatever "PluginGuid" returned).
    std::string guid;
    /// The plugin object, numbered from 1 across the process; 0 for calls
    /// that belong to no object (entry points, factory release).
    int object = 0;
    /// "PluginLoad", "PluginUnLoad", "factory", "setMessageCallback",
    /// "start", "stop", "onMessage", "onMessage-done", "sent", "destroyed",
    /// "factory-released", "VIOLATION".
    std::string call;
    std::string detail;
};

/// Forgets every event, fault, chatter setting and sender, and resets the
/// gate; object numbers keep counting.
PROBE_API void reset();
/// Forgets the events only: switches, senders and the gate stay.
PROBE_API void clearEvents();

PROBE_API void record(const std::string& guid, int object, const std::string& call, const std::string& detail = "");
PROBE_API std::vector<Event> events();
/// Events of `guid` (all guids if empty) whose call is `call` (any if empty).
PROBE_API std::vector<Event> eventsOf(const std::string& guid, const std::string& call = "");
/// Waits until at least `n` events match, or `deadline` passes.
PROBE_API bool waitFor(const std::string& guid, const std::string& call, std::size_t n,
                       std::chrono::milliseconds deadline = std::chrono::seconds(10));
/// Waits until some event of `guid` has `call` and `detail`.
PROBE_API bool waitForDetail(const std::string& guid, const std::string& call, const std::string& detail,
                             std::chrono::milliseconds deadline = std::chrono::seconds(10));
PROBE_API int nextObjectId();
/// The events as text, one per line, for failure messages.
PROBE_API std::string dump();

/// Fault switches, by the probe's compiled-in guid and a point: "name",
/// "guid" (kind "null"), "load" ("skip": do not register; "poco", "std",
/// "int": register, then throw), "factory" ("null", "poco", "std"),
/// "setMessageCallback", "start", "stop" ("poco", "std", "int"),
/// "start-late" (as "start", but after the chatter thread was started).
PROBE_API void setFault(const std::string& guid, const std::string& point, const std::string& kind);
PROBE_API std::string fault(const std::string& guid, const std::string& point);

/// The gate a blocking onMessage waits at. Each entry takes a ticket and
/// waits until that many releases were given; entries are journalled as
/// "blocked" with the ticket number.
PROBE_API void gateEnter(const std::string& guid, int object);
PROBE_API void gateRelease();
/// Opens the gate for good (until reset), so no probe can stay blocked.
PROBE_API void gateOpenAll();

/// Makes every object of `guid` started from now on send a message to
/// `peers` every `period` from a thread of its own, until its stop.
PROBE_API void setChatter(const std::string& guid, const std::vector<std::string>& peers,
                          std::chrono::microseconds period);
PROBE_API std::vector<std::string> chatterPeers(const std::string& guid, std::chrono::microseconds& period);

/// The message intake the newest object of `guid` was given, to let a test
/// send as that plugin; empty if none.
PROBE_API void setSender(const std::string& guid, std::function<void(std::string)> send);
PROBE_API std::function<void(std::string)> sender(const std::string& guid);

/// Objects started and not yet stopped or destroyed, by guid.
PROBE_API void setRunning(const std::string& guid, int object, bool running);
PROBE_API std::vector<std::pair<std::string, int>> running();

/// Counts the host's calls into plugin objects and factories that are in
/// progress; an entry that finds another in progress is journalled as a
/// "VIOLATION" (the host serialises them all).
PROBE_API void enterCall(const std::string& guid, int object, const char* call);
PROBE_API void leaveCall();

} // namespace qrn::probe
