// The start order: a program whose settings name programs it starts after
// is filed "waiting" at its first launch, and launched by the order's thread
// once those are up (or its timeout has passed); a program that restarts with
// another is restarted gracefully once that one is relaunched and up again.
// The thread runs only while there is such a program: without start orders
// nothing of this runs.
#include <quarn/MSManager.h>

#include "supervisor/ManagerParts.h"
#include "supervisor/MSProcess.h"
#include "supervisor/ProgramSettings.h"
#include "supervisor/StartOrder.h"

#include "base/Guarded.h"
#include <quarn/Folders.h>

#include <Poco/Logger.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace qrn {

using State = ProgramState::State;
using Event = ProgramState::Event;

struct MSManager::OrderRound
{
    struct Launch
    {
        std::string path;
        bool timedOut = false;
        std::vector<std::string> notUp;
    };
    std::vector<Launch> launches;
    /// Programs to restart, and the name of the program whose relaunch
    /// restarts each.
    std::vector<std::pair<Poco::SharedPtr<MSProcess>, std::string>> restarts;
    /// Whether anything still waits or restarts with another.
    bool needed = false;
};

namespace {

// How often the order's thread looks at the programs waited for: a report
// is seen within this long.
constexpr auto orderPeriod = std::chrono::milliseconds(200);

std::string namesText(const std::vector<std::string>& names)
{
    std::string text;
    for (const std::string& name : names)
        text += (text.empty() ? "" : ", ") + name;
    return text;
}

// The listed programs: records first, then the entries without a process
// (a path is listed once), each with its `after`.
std::vector<OrderedProgram> orderedOf(const std::list<Poco::SharedPtr<MSProcess>>& processes,
                                      const std::list<LaunchFailure>& entries)
{
    std::vector<OrderedProgram> programs;
    const auto listed = [&](const std::string& path) {
        return std::any_of(programs.begin(), programs.end(), [&](const OrderedProgram& p) { return p.path == path; });
    };
    for (const auto& record : processes)
        if (record && !listed(record->path))
            programs.push_back(OrderedProgram{record->path, record->settings.order.after});
    for (const LaunchFailure& entry : entries)
        if (!listed(entry.path))
            programs.push_back(OrderedProgram{entry.path, entry.settings.order.after});
    return programs;
}

const MSProcess* recordOf(const std::list<Poco::SharedPtr<MSProcess>>& processes, const std::string& path)
{
    for (const auto& record : processes)
        if (record && record->path == path)
            return record.get();
    return nullptr;
}

DependencyView viewOf(const MSProcess& record)
{
    DependencyView view;
    view.running = record.state.state() == State::running;
    view.reports = record.settings.lease.expected;
    view.tokens = record.reports != nullptr;
    view.reportsSinceLaunch = record.reports ? record.reports->count() : 0;
    return view;
}

// Of `waitsFor`, the names of those not up.
std::vector<std::string> notUpOf(const std::list<Poco::SharedPtr<MSProcess>>& processes,
                                 const std::vector<std::string>& waitsFor)
{
    std::vector<std::string> names;
    for (const std::string& path : waitsFor)
    {
        const MSProcess* record = recordOf(processes, path);
        if (!record || !isUp(viewOf(*record)))
            names.push_back(programName(path));
    }
    return names;
}

} // namespace

void MSManager::fileWaiting(std::list<std::string>& launchable,
                            const std::map<std::string, ProgramSettings>& settingsOf,
                            const std::map<std::string, std::string>& staleFailed)
{
    const bool anyOrder = std::any_of(launchable.begin(), launchable.end(), [&](const std::string& path) {
        return !settingsOf.at(path).order.after.empty();
    });
    if (!anyOrder)
        return;
    const std::string folder = getCurrentChildPath("microservices");
    MutexLock lock(processMutex);
    std::vector<OrderedProgram> programs = orderedOf(processes, {});
    for (const LaunchFailure& entry : launchFailures)
        if (std::find(launchable.begin(), launchable.end(), entry.path) == launchable.end())
            programs.push_back(OrderedProgram{entry.path, entry.settings.order.after});
    const std::size_t firstNew = programs.size();
    for (const std::string& path : launchable)
        programs.push_back(OrderedProgram{path, settingsOf.at(path).order.after});
    const StartPlan plan = planStartOrder(programs, folder);
    // The lines of what is launched now; what runs already had its lines.
    for (std::size_t i = 0; i < plan.unknown.size(); ++i)
        if (plan.warnedBy[i] >= firstNew)
        {
            poco_warning(logger(), plan.unknown[i]);
        }
    for (std::size_t c = 0; c < plan.cycles.size(); ++c)
    {
        const std::vector<std::size_t>& members = plan.cycleMembers[c];
        if (std::any_of(members.begin(), members.end(), [&](std::size_t m) { return m >= firstNew; }))
        {
            poco_error(logger(), plan.cycles[c]);
        }
    }
    const auto now = std::chrono::steady_clock::now();
    std::size_t i = firstNew;
    for (auto it = launchable.begin(); it != launchable.end(); ++i)
    {
        const std::string path = *it;
        const std::vector<std::string>& waitsFor = plan.waitsFor[i];
        if (waitsFor.empty() || staleFailed.count(path))
        {
            ++it;
            continue;
        }
        // Those launched in this same call before it are not up yet either:
        // it waits for them too, and so keeps the order.
        LaunchFailure entry;
        entry.path = path;
        entry.at = std::chrono::system_clock::now();
        entry.settings = settingsOf.at(path);
        entry.state = ProgramState();
        entry.state.apply(Event::mustWait);
        entry.waitingSince = now;
        entry.waitingFor.clear();
        for (const std::string& dependency : waitsFor)
            entry.waitingFor.push_back(programName(dependency));
        poco_information_f3(logger(), "microservice %s waits for: %s (at most %s s)", programName(path),
                            namesText(entry.waitingFor), secondsText(entry.settings.order.timeout));
        fileUnlaunched(std::move(entry));
        it = launchable.erase(it);
    }
}

void MSManager::startOrderIfNeeded()
{
    bool needed = false;
    {
        MutexLock lock(processMutex);
        for (const LaunchFailure& entry : launchFailures)
            needed = needed || entry.state.state() == State::waiting;
        for (const auto& record : processes)
            needed = needed || (record && record->settings.order.restartWith && !record->settings.order.after.empty());
    }
    if (!needed || stopped)
        return;
    std::thread finished;
    {
        MutexLock lock(orderMutex);
        if (orderRunning || orderEnds)
            return;
        finished = std::move(orderThread);
    }
    // One that ended by itself (nothing was left for it) has let go of
    // every lock by now.
    if (finished.joinable())
        finished.join();
    MutexLock lock(orderMutex);
    orderRunning = true;
    orderThread = std::thread(&MSManager::orderLoop, this);
}

MSManager::OrderRound MSManager::lookAtOrder()
{
    OrderRound round;
    const std::string folder = getCurrentChildPath("microservices");
    const std::vector<OrderedProgram> programs = orderedOf(processes, launchFailures);
    const StartPlan plan = planStartOrder(programs, folder);
    const auto now = std::chrono::steady_clock::now();
    const auto waitsForOf = [&](const std::string& path) -> const std::vector<std::string>& {
        static const std::vector<std::string> none;
        for (std::size_t i = 0; i < programs.size(); ++i)
            if (programs[i].path == path)
                return plan.waitsFor[i];
        return none;
    };
    for (LaunchFailure& entry : launchFailures)
    {
        if (entry.state.state() != State::waiting)
            continue;
        round.needed = true;
        const std::vector<std::string> notUp = notUpOf(processes, waitsForOf(entry.path));
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(now - entry.waitingSince);
        const OrderVerdict verdict = orderVerdict(notUp.size(), waited, entry.settings.order.timeout);
        entry.waitingFor = notUp;
        if (verdict != OrderVerdict::wait)
            round.launches.push_back(OrderRound::Launch{entry.path, verdict == OrderVerdict::timedOut, notUp});
    }
    // What restarts with another: once a program it starts after has been
    // launched since its own launch, and is up (or the order's timeout has
    // passed since), it is restarted. The launch times alone tell: its
    // restart makes it the later one again.
    for (const auto& record : processes)
    {
        if (!record || !record->settings.order.restartWith || record->settings.order.after.empty())
            continue;
        round.needed = true;
        if (record->state.state() != State::running)
            continue;
        for (const std::string& path : waitsForOf(record->path))
        {
            const MSProcess* dependency = recordOf(processes, path);
            if (!dependency || dependency->launchedSteady <= record->launchedSteady)
                continue;
            if (isUp(viewOf(*dependency)) || now - dependency->launchedSteady >= record->settings.order.timeout)
            {
                round.restarts.emplace_back(record, programName(path));
                break;
            }
        }
    }
    return round;
}

void MSManager::launchWaiting(const std::string& path, bool timedOut, const std::vector<std::string>& notUp)
{
    MutexLock control(controlMutex);
    if (stopped)
        return;
    const std::string name = programName(path);
    {
        MutexLock lock(processMutex);
        auto entry = std::find_if(launchFailures.begin(), launchFailures.end(),
                                  [&](const LaunchFailure& one) { return one.path == path; });
        // An operator started or stopped it meanwhile, or a reload found its
        // settings changed or its file gone.
        if (entry == launchFailures.end() || !entry->state.apply(timedOut ? Event::orderTimedOut : Event::orderMet))
            return;
        if (timedOut)
        {
            poco_warning_f3(logger(), "microservice %s launched after %s s without waiting longer for: %s", name,
                            secondsText(entry->settings.order.timeout), namesText(notUp));
        }
        launchFailures.erase(entry);
    }
    // Its settings read again, as at a reload: a file changed meanwhile is
    // taken.
    launchListed({path}, getCurrentPath(), false, false);
    startWatchIfNone();
}

void MSManager::orderLoop()
{
    for (;;)
    {
        {
            UniqueLock lock(orderMutex);
            orderWake.wait_for(lock.native(), orderPeriod, [&]() QRN_REQUIRES(orderMutex) { return orderEnds; });
            if (orderEnds)
            {
                orderRunning = false;
                return;
            }
        }
        OrderRound round;
        guarded(Poco::Message::PRIO_CRITICAL, "looking at the start order", [&] {
            MutexLock lock(processMutex);
            round = lookAtOrder();
        });
        for (const OrderRound::Launch& launch : round.launches)
            guarded(Poco::Message::PRIO_ERROR, "launching microservice " + launch.path,
                    [&] { launchWaiting(launch.path, launch.timedOut, launch.notUp); });
        for (auto& [record, dependency] : round.restarts)
        {
            if (stopped)
                break;
            SettingsRestart restart;
            {
                MutexLock lock(processMutex);
                restart.record = record;
                restart.settings = record->settings;
            }
            restart.why = "with " + dependency + ", which it starts after";
            poco_information_f2(logger(), "microservice %s restarts: %s, which it starts after, was relaunched",
                                programName(record->path), dependency);
            guarded(Poco::Message::PRIO_ERROR, "restarting microservice " + record->path,
                    [&] { restartForSettings(restart); });
        }
        if (round.needed)
            continue;
        // Nothing waits nor restarts with another: the thread ends, unless
        // a start, reload or control call is filing one right now (they
        // hold the control lock while they do, and start a thread anew
        // once this one has said it ends).
        MutexLock control(controlMutex);
        bool needed = false;
        {
            MutexLock lock(processMutex);
            needed = lookAtOrder().needed;
        }
        if (needed)
            continue;
        MutexLock lock(orderMutex);
        orderRunning = false;
        return;
    }
}

void MSManager::endOrder()
{
    std::thread order;
    {
        MutexLock lock(orderMutex);
        orderEnds = true;
        order = std::move(orderThread);
    }
    orderWake.notify_all();
    if (order.joinable())
        order.join();
}

} // namespace qrn
