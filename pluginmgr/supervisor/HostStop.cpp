// The supervisor's own stop: the watch ended first, then every program asked
// to end, waited for, and what is left killed.
#include <quarn/MSManager.h>

#include "supervisor/ChildOutput.h"
#include "supervisor/ExitedLaunches.h"
#include "supervisor/HealthWatch.h"
#include "supervisor/LaunchTokens.h"
#include "supervisor/ManagerParts.h"
#include "supervisor/MSProcess.h"
#include "supervisor/SupervisorMark.h"
#include "supervisor/WatchWait.h"

#include "base/Guarded.h"
#include "base/ProcessExit.h"

#include <Poco/Logger.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qrn {

namespace {

// Looks at the process table for what the microservices started, at stop, at
// most: each one after the first only when the one before found some.
constexpr std::size_t maxStrayLooks = 4;

} // namespace

void MSManager::stop()
{
    // First, without the control lock: a graceful restart it asked for
    // takes that lock, and finishes before the records go.
    healthWatch->stop();
    {
        MutexLock control(controlMutex);
        if (stopped)
            return;
        stopped = true;
        // Kept by the wait until it is taken: the watch cannot miss it.
        watchWait->wake();
        // A program that exits without stopping the supervisor: on Windows the
        // watch thread is already gone by the time this runs.
        joinOrDetach(checkThread);
        guarded(Poco::Message::PRIO_CRITICAL, "ending the microservices", [&] {
            MutexLock lock(processMutex);
            // What waits for its start order is never launched now.
            launchFailures.remove_if([](LaunchFailure& entry) {
                return entry.state.state() == ProgramState::State::waiting &&
                       entry.state.apply(ProgramState::Event::stopRequested);
            });
            endAll();
        });
        // The programs are gone and their pipes at their end: what they wrote
        // last is written out before the stop returns.
        if (output)
            output->flush();
    }
    // The start order's thread takes the control lock for its launches: it
    // is ended once that lock is let go, and finds the supervisor stopped.
    endOrder();
}

void MSManager::endAll()
{
    // Each program is asked with its own signal and waited for up to its own
    // grace, all at once: the stop takes the longest grace, not their sum.
    // Without settings every grace is the host's, as it always was.
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::pair<MSProcess*, std::chrono::milliseconds>> ending;
    bool asked = false;
    for (auto& record : processes)
    {
        if (!record)
            continue;
        const std::chrono::milliseconds grace = graceOf(*record);
        ending.emplace_back(record.get(), grace);
        if (grace.count() <= 0)
            continue;
        guarded(Poco::Message::PRIO_ERROR, "asking microservice " + record->path + " to end", [&] {
            heldByCaller(processMutex);
            if (record->pollExit() != -1)
                return;
            poco_information_f1(logger(), "microservice %s running, stop it", programName(record->path));
            record->state.apply(ProgramState::Event::stopRequested);
            askToEnd(record->run, record->settings.stopSignal);
            asked = true;
        });
    }
    // Each record is guarded on its own: one process that cannot be ended
    // must not leave the others running after the supervisor.
    const auto end = [&](std::pair<MSProcess*, std::chrono::milliseconds>& one) {
        MSProcess* record = one.first;
        one.first = nullptr;
        guarded(Poco::Message::PRIO_CRITICAL, "ending microservice " + record->path, [&] {
            heldByCaller(processMutex);
            endAtStop(*record, one.second);
        });
    };
    while (asked)
    {
        asked = false;
        const auto now = std::chrono::steady_clock::now();
        for (auto& one : ending)
        {
            if (!one.first || one.second.count() <= 0)
                continue;
            int code = 0;
            guarded(Poco::Message::PRIO_CRITICAL, "ending microservice " + one.first->path, [&] {
                heldByCaller(processMutex);
                code = one.first->pollExit();
            });
            if (code != -1)
                continue;
            // Past its own grace: killed now, while the others may still
            // take theirs.
            if (now - start >= one.second)
                end(one);
            else
                asked = true;
        }
        if (asked)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (auto& one : ending)
        if (one.first)
            end(one);
    processes.clear();
    // A record whose end threw still had its launch's token.
    launchTokens->retireAll();
    // Whatever left its group, of every launch, the sweeps' pending ones
    // included.
    exitedLaunches->clear();
    // Again while a look finds some: one caught in the middle of an exec
    // shows an empty environment.
    std::size_t strays = 0;
    for (std::size_t look = 0; look < maxStrayLooks; ++look)
    {
        const std::size_t found = endStrays();
        strays += found;
        if (found == 0)
            break;
    }
    if (strays > 0)
    {
        poco_information_f1(logger(), "%z processes the microservices had started ended as well", strays);
    }
}

void MSManager::endAtStop(MSProcess& record, std::chrono::milliseconds grace)
{
    record.retireToken();
    if (record.pollExit() != -1)
    {
        // Gone by itself; what it started may not be.
        endLeftovers(record.run);
        record.state.apply(ProgramState::Event::killed);
        return;
    }
    if (grace.count() > 0)
        poco_warning_f2(logger(), "microservice %s did not end within %s ms, kill it", programName(record.path),
                        std::to_string(grace.count()));
    else
        poco_information_f1(logger(), "microservice %s running, stop it", programName(record.path));
    killProcess(record.run);
    record.state.apply(ProgramState::Event::killed);
}

} // namespace qrn
