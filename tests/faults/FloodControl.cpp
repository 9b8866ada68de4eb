/*
 * Holds the process-wide state through which a test steers the flood plugin and reads back what it
 * did. The settings, the hold and the stored send function sit behind one mutex, while the
 * counters are atomics that can be read without it. Settings must be in place before an object
 * starts, since its start reads them once.
 */
#include "FloodControl.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace qrn::flood {

namespace {

struct State
{
    std::mutex mutex;
    std::condition_variable changed;
    int threads = 0;
    int messagesEach = 0;
    bool holdClosed = false;
    std::function<void(std::string)> send;
};

// Never destroyed: sender threads of a plugin that was never stopped may
// still run while the process ends.
State& state()
{
    static State* s = new State;
    return *s;
}

} // namespace

Counters& counters()
{
    static Counters* c = new Counters;
    return *c;
}

void reset()
{
    Counters& c = counters();
    c.sent = 0;
    c.delivered = 0;
    c.afterStop = 0;
    c.sendersDone = 0;
    c.held = 0;
    c.markers = 0;
    c.starts = 0;
    c.stops = 0;
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.threads = 0;
    s.messagesEach = 0;
    s.holdClosed = false;
    s.send = nullptr;
    // A thread parked in waitAtHold rechecks the hold only when woken, so opening it without this
    // would leave the thread asleep until its minute is up.
    s.changed.notify_all();
}

void configure(int threads, int messagesEach)
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.threads = threads;
    s.messagesEach = messagesEach;
}

void settings(int& threads, int& messagesEach)
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    threads = s.threads;
    messagesEach = s.messagesEach;
}

void closeHold()
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.holdClosed = true;
}

void openHold()
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.holdClosed = false;
    s.changed.notify_all();
}

void waitAtHold()
{
    State& s = state();
    // wait_for gives the mutex up while it sleeps, which lets openHold take it. With the hold open
    // the predicate is true at once and nothing waits.
    std::unique_lock<std::mutex> lock(s.mutex);
    ++counters().held;
    // Bounded, so a test that forgets to open it fails instead of hanging.
    s.changed.wait_for(lock, std::chrono::minutes(1), [&] { return !s.holdClosed; });
    --counters().held;
}

void setSender(std::function<void(std::string)> send)
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.send = std::move(send);
}

std::function<void(std::string)> sender()
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Returns a copy, so the caller sends without holding the mutex, and a later setSender does
    // not change what it has.
    return s.send;
}

} // namespace qrn::flood
