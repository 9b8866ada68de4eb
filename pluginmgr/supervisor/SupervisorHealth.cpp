// Whether the supervisor is alive and ready, for a service manager's or an
// orchestrator's probes, and what a critical program's failure sets off.
#include <quarn/MSManager.h>

#include "supervisor/ManagerParts.h"
#include "supervisor/MSProcess.h"

#include "base/Guarded.h"

#include <Poco/Logger.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <string>
#include <utility>

namespace qrn {

using State = ProgramState::State;

namespace {

// A watch that has not gone round for this long is taken for hung. It waits
// a period at most between its rounds; a round itself relaunches what
// exited, which takes a launch's time each.
constexpr auto watchStallLimit = 10 * watchPeriod;
// How long the answer waits for the table lock at most.
constexpr std::chrono::milliseconds tableWaitLimit{500};

} // namespace

void MSManager::setCriticalFailureHandler(std::function<void(const std::string& program)> handler)
{
    MutexLock lock(criticalMutex);
    criticalHandler = std::move(handler);
}

void MSManager::criticalFailed(const std::string& program)
{
    poco_critical_f1(logger(), "microservice %s is critical and failed: the host cannot do without it", program);
    // Once: the host stops at the first, and a second program failing while
    // it does changes nothing.
    if (criticalTold.exchange(true))
        return;
    std::function<void(const std::string&)> handler;
    {
        MutexLock lock(criticalMutex);
        handler = criticalHandler;
    }
    if (handler)
        handler(program);
}

MSHealth MSManager::health()
{
    MSHealth out;
    if (!started)
        out.reasons.push_back("supervisor not started");
    else if (stopped)
        out.reasons.push_back("supervisor is stopping");
    else
    {
        const long long beat = watchBeat.load();
        const auto since = std::chrono::steady_clock::now() -
                           std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(beat));
        // No watch runs while no program is listed: nothing can hang then.
        if (beat != 0 && since > watchStallLimit)
            out.reasons.push_back("the supervisor's watch has not gone round for " +
                                  std::to_string(std::chrono::duration_cast<std::chrono::seconds>(since).count()) +
                                  " s");
    }
    out.live = out.reasons.empty();
    if (!out.live)
        return out;
    // The table lock is held only briefly, by a launch or a look; a watch
    // that hangs holding it must not hang the host's answer as well (the
    // beat tells it is hung).
    const auto until = std::chrono::steady_clock::now() + tableWaitLimit;
    std::unique_lock<std::mutex> lock(processMutex.native(), std::defer_lock);
    while (!lock.try_lock())
    {
        if (std::chrono::steady_clock::now() >= until)
        {
            // A slow launch holds it as well: not ready for now, and live
            // as long as the watch goes round.
            out.reasons.push_back("the supervisor's table is busy (held for more than " +
                                  std::to_string(tableWaitLimit.count()) + " ms): readiness not known now");
            return out;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    heldByCaller(processMutex);
    for (const auto& record : processes)
    {
        if (!record)
            continue;
        const std::string name = programName(record->path);
        if (record->settings.critical && record->state.state() != State::running)
            out.reasons.push_back("microservice " + name + " is critical and " + record->state.statusText());
        if (record->unresponsive)
        {
            const std::string detail = record->status().healthDetail;
            out.reasons.push_back("microservice " + name + " is unresponsive" +
                                  (detail.empty() ? std::string() : ": " + detail));
        }
    }
    for (const LaunchFailure& entry : launchFailures)
    {
        const std::string name = programName(entry.path);
        if (entry.state.state() == State::waiting)
        {
            std::string waits;
            for (const std::string& one : entry.waitingFor)
                waits += (waits.empty() ? "" : ", ") + one;
            out.reasons.push_back("microservice " + name + " waits for its start order" +
                                  (waits.empty() ? std::string() : ": " + waits));
        }
        else if (entry.settings.critical)
            out.reasons.push_back("microservice " + name + " is critical and " + entry.state.statusText());
    }
    out.ready = out.reasons.empty();
    return out;
}

} // namespace qrn
