// Control by name: an operator stops, starts or restarts one program while
// the others run on. A stop is the host's stop for one program (its signal,
// its grace, then the kill of its group) and keeps it stopped until started.
#include <quarn/MSManager.h>

#include "supervisor/ManagerParts.h"
#include "supervisor/MSProcess.h"
#include "supervisor/ProgramSettings.h"
#include "supervisor/WatchWait.h"

#include "base/Guarded.h"
#include <quarn/Folders.h>

#include <Poco/Logger.h>

#include <algorithm>
#include <chrono>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qrn {

using State = ProgramState::State;
using Event = ProgramState::Event;
using Outcome = MSControlReply::Outcome;

// What a name was resolved to, in one of two shapes: a program with a process record, or a listed
// one without a process, where entry points into launchFailures and isEntry is true. The callers
// use it under the processMutex it was found under, because the iterator dies as soon as its
// element is erased.
struct MSManager::NamedProgram
{
    Poco::SharedPtr<MSProcess> record;
    std::list<LaunchFailure>::iterator entry;
    bool isEntry = false;
    // While this is false, record and entry are unset and reply holds the answer for the operator.
    bool found = false;
    MSControlReply reply;
};

namespace {

// How often a stop that waits for its grace looks again where the platform
// cannot tell it of the exit at once.
constexpr auto endPollSlice = std::chrono::milliseconds(50);

MSControlReply reply(Outcome outcome, std::string text)
{
    MSControlReply out;
    out.outcome = outcome;
    out.text = std::move(text);
    return out;
}

} // namespace

// Gathers the matches from both lists, then decides: an exact path wins, else a single match, else
// a reply that says why there is none. The caller holds processMutex, since both lists are read
// and an iterator into one of them is handed out.
MSManager::NamedProgram MSManager::findProgram(const std::string& name)
{
    const std::string folder = getCurrentChildPath("microservices");
    std::vector<std::pair<std::string, NamedProgram>> candidates;
    for (auto& record : processes)
        if (record && namesProgram(name, record->path, folder))
        {
            NamedProgram one;
            one.record = record;
            one.found = true;
            candidates.emplace_back(pathBelowPrograms(record->path, folder), one);
        }
    // Programs without a process are searched too, so that one that is disabled, has invalid
    // settings or failed its first launch can still be started by name.
    for (auto it = launchFailures.begin(); it != launchFailures.end(); ++it)
        if (namesProgram(name, it->path, folder))
        {
            NamedProgram one;
            one.entry = it;
            one.isEntry = true;
            one.found = true;
            candidates.emplace_back(pathBelowPrograms(it->path, folder), one);
        }
    // A path below the folder names one program even where a file name
    // would name several.
    std::string asGiven = name;
    // A name given as tools\feed is compared as tools/feed.
    std::replace(asGiven.begin(), asGiven.end(), '\\', '/');
    for (const auto& candidate : candidates)
        if (candidate.first == asGiven)
            return candidate.second;
    // With a/feed and b/feed both matching the name feed, neither is picked and the reply lists
    // the two; the name a/feed has already returned above.
    if (candidates.size() == 1)
        return candidates.front().second;
    NamedProgram none;
    if (candidates.empty())
    {
        none.reply = reply(Outcome::unknownProgram, "no microservice named " + name);
        return none;
    }
    std::vector<std::string> paths;
    for (const auto& candidate : candidates)
        paths.push_back(candidate.first);
    // Sorted, so that the reply reads the same whatever order the two lists are in.
    std::sort(paths.begin(), paths.end());
    std::string list;
    for (const std::string& path : paths)
        list += (list.empty() ? "" : ", ") + path;
    none.reply = reply(Outcome::refused, "microservice name " + name + " is ambiguous, one of: " + list);
    return none;
}

// An empty result means go on. The answers are refused, not failed, because nothing has been tried
// yet. Stop and start ask this under controlMutex, before they look the name up.
std::optional<MSControlReply> MSManager::refusedNow(const std::string& name) const
{
    if (!started)
        return reply(Outcome::refused, "supervisor not started, " + name + " left as it is");
    if (stopped)
        return reply(Outcome::refused, "supervisor is stopping, " + name + " left as it is");
    return std::nullopt;
}

// The test is whether the program has a grace of its own, not whether it is above zero: a program
// that sets 0 gets 0, even where the host's default is 5000 ms.
std::chrono::milliseconds MSManager::graceOf(const MSProcess& record) const
{
    if (record.settings.stopGrace)
        return *record.settings.stopGrace;
    return std::chrono::milliseconds(stopGraceMs.load());
}

MSControlReply MSManager::stopProgram(const std::string& name)
{
    return stopByRequest(name, true);
}

MSControlReply MSManager::startProgram(const std::string& name)
{
    return startByRequest(name, "started");
}

// A stop that answers done goes on to the start, also when the program was not running; any other
// outcome is returned and nothing is launched. The stop is told to write no line of its own, so
// that a restart is logged once, by the start. Each half takes the locks itself.
MSControlReply MSManager::restartProgram(const std::string& name)
{
    const MSControlReply stoppedReply = stopByRequest(name, false);
    if (stoppedReply.outcome != Outcome::done)
        return stoppedReply;
    return startByRequest(name, "restarted");
}

// Works in two phases. Under both locks it finds the program and asks it to end; with both
// released, finishStop waits and settles the result. Whatever can be answered without waiting
// returns from the first phase.
MSControlReply MSManager::stopByRequest(const std::string& name, bool ownLine)
{
    // Declared outside the locked block because the wait needs it: the shared pointer keeps the
    // record alive even if it leaves the process list meanwhile.
    Poco::SharedPtr<MSProcess> record;
    std::chrono::milliseconds grace{0};
    {
        MutexLock control(controlMutex);
        if (const std::optional<MSControlReply> refused = refusedNow(name))
            return *refused;
        // controlMutex first, then processMutex, as in startByRequest. Taking them in the opposite
        // order somewhere could deadlock the two.
        MutexLock lock(processMutex);
        NamedProgram named = findProgram(name);
        if (!named.found)
            return named.reply;
        if (named.isEntry)
        {
            LaunchFailure& entry = *named.entry;
            const std::string program = programName(entry.path);
            // The entry has no process to end, so only its state changes. Where the state does not
            // take the event, it is left alone and the reply names it.
            if (entry.state.apply(Event::stopAsked))
            {
                if (ownLine)
                {
                    poco_information_f1(logger(), "microservice %s stopped by request", program);
                }
                return reply(Outcome::done, "microservice " + program + " stopped (it was not running)");
            }
            return reply(Outcome::done,
                         "microservice " + program + " is not running (" + entry.state.statusText() + ")");
        }
        record = named.record;
        if (std::optional<MSControlReply> done = beginStop(*record, ownLine, grace))
            return *done;
    }
    return finishStop(record, grace, ownLine);
}

// Returns a reply when there is nothing to wait for, and nothing when the process has yet to end,
// in which case finishStop must follow. Only then is grace set. The caller holds processMutex.
std::optional<MSControlReply> MSManager::beginStop(MSProcess& record, bool ownLine, std::chrono::milliseconds& grace)
{
    const std::string program = programName(record.path);
    // What runs is asked to end below; what does not only has its
    // leftovers ended, and stays stopped.
    guarded(Poco::Message::PRIO_ERROR, "stopping microservice " + record.path, [&] {
        heldByCaller(processMutex);
        record.pollExit();
    });
    // Checked before the event is applied: the first stop waits without the locks, so a second one
    // can arrive here, and it must not signal the program again.
    const State was = record.state.state();
    if (was == State::stoppingByRequest || was == State::stopping || was == State::ended)
        return reply(Outcome::refused, "microservice " + program + " is being stopped already");
    if (!record.state.apply(Event::stopAsked))
        return reply(Outcome::done, "microservice " + program + " is not running (" + record.state.statusText() + ")");
    if (record.state.state() == State::stopped)
    {
        guarded(Poco::Message::PRIO_ERROR, "stopping microservice " + record.path, [&] {
            heldByCaller(processMutex);
            record.keepExit();
            // The process is gone, but its group and whatever carries the launch's mark may run
            // on; this ends them.
            retireLaunch(record);
        });
        if (ownLine)
        {
            poco_information_f1(logger(), "microservice %s stopped by request", program);
        }
        return reply(Outcome::done, "microservice " + program + " stopped (it was not running)");
    }
    grace = graceOf(record);
    // Without a grace the program is not asked at all, and finishStop kills it straight away. If
    // the asking fails, the stop still goes on, and the kill after the grace covers it.
    if (grace.count() > 0)
        guarded(Poco::Message::PRIO_ERROR, "asking microservice " + record.path + " to end",
                [&] { askToEnd(record.run, record.settings.stopSignal); });
    return std::nullopt;
}

// Once the wait is over, everything is judged afresh under processMutex, since the state may have
// changed while the lock was free.
MSControlReply MSManager::finishStop(Poco::SharedPtr<MSProcess> record, std::chrono::milliseconds grace, bool ownLine)
{
    // Neither lock is held while the program takes its grace: the watch,
    // the status and the other programs' control go on, and the host's stop
    // can begin (it then ends this program as well).
    awaitEnd(record, grace);
    MutexLock lock(processMutex);
    const std::string program = programName(record->path);
    if (record->state.state() != State::stoppingByRequest && record->state.state() != State::stopped)
        return reply(Outcome::done, "microservice " + program + " ended as the supervisor stops");
    bool killed = false;
    const bool ended = guarded(Poco::Message::PRIO_ERROR, "stopping microservice " + record->path, [&] {
        heldByCaller(processMutex);
        // Polled once more because the program may have exited after the last look in awaitEnd.
        // Only -1, no exit yet, leads to the kill.
        if (record->pollExit() == -1)
        {
            killProcess(record->run);
            // Not reached if the kill throws: the state is then not moved on, and the reply is
            // failed.
            killed = true;
            record->state.apply(Event::killed);
        }
        record->keepExit();
        retireLaunch(*record);
    });
    if (!ended)
        return reply(Outcome::failed, "microservice " + program + " could not be stopped, see the log");
    // Stays empty for a program that ended by itself. A kill after 5000 ms reads "killed after its
    // grace of 5000 ms", one without a grace just "killed".
    std::string how;
    if (killed && grace.count() > 0)
        how = " (killed after its grace of " + std::to_string(grace.count()) + " ms)";
    else if (killed)
        how = " (killed)";
    if (ownLine)
    {
        poco_information_f2(logger(), "microservice %s stopped by request%s", program, how);
    }
    return reply(Outcome::done, "microservice " + program + " stopped" + how);
}

// Returns at the exit, at a change of state, at the end of the grace or when the host's stop
// begins, whichever comes first. It does not say which, so finishStop has to look again.
void MSManager::awaitEnd(Poco::SharedPtr<MSProcess> record, std::chrono::milliseconds grace)
{
    if (grace.count() <= 0)
        return;
    WatchWait wait;
    const auto until = std::chrono::steady_clock::now() + grace;
    while (!stopped)
    {
        std::shared_ptr<void> exit;
        {
            MutexLock lock(processMutex);
            int code = -1;
            guarded(Poco::Message::PRIO_ERROR, "stopping microservice " + record->path, [&] {
                heldByCaller(processMutex);
                code = record->pollExit();
            });
            if (code != -1 || record->state.state() != State::stoppingByRequest)
                return;
            // Copied under the lock, so that the watched object stays alive during the wait below,
            // which runs without it.
            exit = record->exitWatch;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= until)
            return;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now);
        // With 120 ms left and no exit, the waits are about 50, 50 and 20 ms, so the grace is not
        // overrun by a whole slice.
        wait.wait({exit}, std::min<std::chrono::milliseconds>(left, endPollSlice));
    }
}

// Holds controlMutex to the end, so that no other request begins during the launch. A record is
// launched again in place; an entry goes through launchListed, which takes processMutex itself and
// so runs after that lock is released. The verb only words the log line and the reply.
MSControlReply MSManager::startByRequest(const std::string& name, const char* verb)
{
    MutexLock control(controlMutex);
    if (const std::optional<MSControlReply> refused = refusedNow(name))
        return *refused;
    std::string path;
    {
        MutexLock lock(processMutex);
        NamedProgram named = findProgram(name);
        if (!named.found)
            return named.reply;
        if (named.isEntry)
        {
            // Never launched: the first launch, as a reload makes it.
            path = named.entry->path;
            // The path is copied first, because the erase destroys the entry it is read from. If
            // the launch fails again, launchListed files a new entry.
            launchFailures.erase(named.entry);
        }
        else
        {
            MSProcess& record = *named.record;
            const std::string program = programName(record.path);
            // Without this poll, a program whose exit has not been noticed yet would be reported
            // as already running, under a dead pid.
            guarded(Poco::Message::PRIO_ERROR, "starting microservice " + record.path, [&] {
                heldByCaller(processMutex);
                record.pollExit();
            });
            if (record.state.state() == State::running)
                return reply(Outcome::done, "microservice " + program + " is already running, pid " +
                                                std::to_string(record.run.handle.id()));
            if (!record.state.apply(Event::startAsked))
                return reply(Outcome::refused, "microservice " + program + " is being stopped");
            record.startOver();
            std::string error;
            const bool launched = guarded(Poco::Message::PRIO_ERROR, "starting microservice " + record.path, [&] {
                heldByCaller(processMutex);
                // Must come before launchAgain: it ends what belongs to the record's current run
                // and launch, and after a relaunch that would be the new process.
                retireLaunch(record);
                launchAgain(record);
            });
            if (!launched)
                return reply(Outcome::failed, "microservice " + program + " cannot be launched: " + record.launchError);
            const long pid = static_cast<long>(record.run.handle.id());
            poco_information_f3(logger(), "microservice %s %s by request, pid: %ld", program, std::string(verb), pid);
            return reply(Outcome::done, "microservice " + program + " " + verb + ", pid " + std::to_string(pid));
        }
    }
    const std::string program = programName(path);
    // Its settings read again: a file fixed since is taken, and a disabled
    // program is launched all the same (the operator asked for it).
    // An operator's start does not wait for the start order either.
    launchListed({path}, getCurrentPath(), true, false);
    startWatchIfNone();
    // launchListed returns no result, so it is looked up by path: a record means the program was
    // launched, an entry in launchFailures holds the reason why not, such as invalid settings.
    MutexLock lock(processMutex);
    for (const auto& record : processes)
        if (record && record->path == path)
        {
            const long pid = static_cast<long>(record->run.handle.id());
            poco_information_f3(logger(), "microservice %s %s by request, pid: %ld", program, std::string(verb), pid);
            return reply(Outcome::done, "microservice " + program + " " + verb + ", pid " + std::to_string(pid));
        }
    for (const auto& entry : launchFailures)
        if (entry.path == path)
            return reply(Outcome::failed, "microservice " + program + " cannot be launched: " + entry.error);
    return reply(Outcome::failed, "microservice " + program + " cannot be launched");
}

} // namespace qrn
