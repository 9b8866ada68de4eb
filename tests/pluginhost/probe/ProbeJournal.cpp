/*
 * Keeps the whole journal in one State object behind a single mutex, so calls from probe threads
 * and from the test thread line up in one order. Calls that can end a wait change the state under
 * that mutex and notify one condition variable; the waiting calls test their condition again on
 * each wake-up. Readers get copies, which lets callers filter, print or call what they received
 * without holding the lock. Object numbers and the count of calls in progress are atomics outside
 * State, and reset leaves both alone.
 */
#include "ProbeJournal.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

namespace qrn::probe {

namespace {

struct State
{
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Event> events;
    // Keyed by guid and point; a missing entry means no fault.
    std::map<std::pair<std::string, std::string>, std::string> faults;
    std::map<std::string, std::pair<std::vector<std::string>, std::chrono::microseconds>> chatter;
    std::map<std::string, std::function<void(std::string)>> senders;
    // Used as a set: stopping erases the entry, so a stored value is always true.
    std::map<std::pair<std::string, int>, bool> running;
    int tickets = 0;
    // A ticket passes once releases has reached its number: with two releases given, tickets 1 and
    // 2 go on and 3 waits.
    int releases = 0;
    bool open = false;
};

State& state()
{
    static State* s = new State; // never destroyed: probe threads may outlive main
    return *s;
}

// Incremented before use, so the first object gets 1 and 0 stays free for events without an
// object.
std::atomic<int> objectIds{0};
std::atomic<int> callsInProgress{0};

// An empty argument matches anything: ("", "start") selects the starts of all guids.
bool matches(const Event& e, const std::string& guid, const std::string& call)
{
    return (guid.empty() || e.guid == guid) && (call.empty() || e.call == call);
}

} // namespace

// A thread still held at the gate keeps its old ticket while the release count goes back to 0, so
// blocked probes should have left the gate before this is called.
void reset()
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.events.clear();
    s.faults.clear();
    s.chatter.clear();
    s.senders.clear();
    s.running.clear();
    s.tickets = 0;
    s.releases = 0;
    s.open = false;
    s.changed.notify_all();
}

void clearEvents()
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.events.clear();
}

// Takes the mutex, which is not recursive, so it must not be called from code that already holds
// it.
void record(const std::string& guid, int object, const std::string& call, const std::string& detail)
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.events.push_back({guid, object, call, detail});
    s.changed.notify_all();
}

std::vector<Event> events()
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.events;
}

// Filters a snapshot, so the result keeps the order of recording.
std::vector<Event> eventsOf(const std::string& guid, const std::string& call)
{
    std::vector<Event> out;
    for (const Event& e : events())
        if (matches(e, guid, call))
            out.push_back(e);
    return out;
}

bool waitFor(const std::string& guid, const std::string& call, std::size_t n, std::chrono::milliseconds deadline)
{
    State& s = state();
    std::unique_lock<std::mutex> lock(s.mutex);
    // The condition is tested before the first sleep, so events recorded earlier count too and n =
    // 0 returns true at once. After the deadline the result is that of a last test.
    return s.changed.wait_for(lock, deadline, [&] {
        std::size_t count = 0;
        for (const Event& e : s.events)
            count += matches(e, guid, call) ? 1 : 0;
        return count >= n;
    });
}

bool waitForDetail(const std::string& guid, const std::string& call, const std::string& detail,
                   std::chrono::milliseconds deadline)
{
    State& s = state();
    std::unique_lock<std::mutex> lock(s.mutex);
    return s.changed.wait_for(lock, deadline, [&] {
        for (const Event& e : s.events)
            if (matches(e, guid, call) && e.detail == detail)
                return true;
        return false;
    });
}

int nextObjectId()
{
    return ++objectIds;
}

std::string dump()
{
    std::ostringstream out;
    for (const Event& e : events())
        out << e.guid << '#' << e.object << ' ' << e.call << ' ' << e.detail << '\n';
    return out.str();
}

void setFault(const std::string& guid, const std::string& point, const std::string& kind)
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (kind.empty())
        s.faults.erase({guid, point});
    else
        s.faults[{guid, point}] = kind;
}

// Reading does not use the fault up: it strikes at each call until it is cleared.
std::string fault(const std::string& guid, const std::string& point)
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    const auto it = s.faults.find({guid, point});
    return it == s.faults.end() ? std::string() : it->second;
}

void gateEnter(const std::string& guid, int object)
{
    State& s = state();
    std::unique_lock<std::mutex> lock(s.mutex);
    // Ticket and event are made under one lock, so a test that has seen "blocked" knows the ticket
    // is already taken. The event is pushed directly because record would lock the mutex a second
    // time.
    const int ticket = ++s.tickets;
    s.events.push_back({guid, object, "blocked", std::to_string(ticket)});
    s.changed.notify_all();
    // Bounded, so that a test that forgets to release fails instead of
    // hanging the whole run.
    s.changed.wait_for(lock, std::chrono::seconds(60), [&] { return s.open || s.releases >= ticket; });
}

void gateRelease()
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    ++s.releases;
    s.changed.notify_all();
}

void gateOpenAll()
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.open = true;
    s.changed.notify_all();
}

void setChatter(const std::string& guid, const std::vector<std::string>& peers, std::chrono::microseconds period)
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.chatter[guid] = {peers, period};
}

std::vector<std::string> chatterPeers(const std::string& guid, std::chrono::microseconds& period)
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    const auto it = s.chatter.find(guid);
    if (it == s.chatter.end())
        return {};
    // Written only when a setting exists; otherwise the caller's period keeps its value.
    period = it->second.second;
    return it->second.first;
}

void setSender(const std::string& guid, std::function<void(std::string)> send)
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.senders[guid] = std::move(send);
}

// Hands out a copy, so the caller runs it with the mutex free and the send may itself lead to
// journal entries.
std::function<void(std::string)> sender(const std::string& guid)
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    const auto it = s.senders.find(guid);
    return it == s.senders.end() ? std::function<void(std::string)>() : it->second;
}

void setRunning(const std::string& guid, int object, bool isRunning)
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (isRunning)
        s.running[{guid, object}] = true;
    else
        s.running.erase({guid, object});
}

std::vector<std::pair<std::string, int>> running()
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    std::vector<std::pair<std::string, int>> out;
    for (const auto& r : s.running)
        out.push_back(r.first);
    return out;
}

void enterCall(const std::string& guid, int object, const char* call)
{
    // fetch_add returns the count before this entry: 0 means no other call was inside, 1 means one
    // was. An overlapping entry is counted as well, so each enterCall needs its own leaveCall,
    // even after a violation.
    if (callsInProgress.fetch_add(1) != 0)
        record(guid, object, "VIOLATION", std::string("overlapping call: ") + call);
}

void leaveCall()
{
    callsInProgress.fetch_sub(1);
}

} // namespace qrn::probe
