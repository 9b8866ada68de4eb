#include <quarn/MSManager.h>

#include "supervisor/ChildOutput.h"
#include "supervisor/ExitedLaunches.h"
#include "supervisor/MSProcess.h"
#include "base/LogText.h"
#include "supervisor/ReportRoute.h"
#include "supervisor/ReportTable.h"
#include "supervisor/StaleCopies.h"
#include "supervisor/SupervisorMark.h"
#include "supervisor/WatchWait.h"

#include <quarn/Folders.h>
#include "base/Guarded.h"
#include <quarn/ProcessCleaner.h>
#include "base/ProcessExit.h"
#include <quarn/WebApiBasic.h>

#include <Poco/Logger.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Path.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <map>
#include <memory>
#include <set>

namespace qrn {

namespace {

// The watch period: a microservice that exits is back within about this long.
constexpr auto watchPeriod = std::chrono::seconds(1);
// Looks at the process table for what the microservices started, at stop, at
// most: each one after the first only when the one before found some.
constexpr std::size_t maxStrayLooks = 4;
// The pids a line of the sweep names at most.
constexpr std::size_t maxPidsInLine = 20;

// The one supervisor of the process. Its destruction at unload destroys the
// supervisor, whose destructor stops it.
struct InstanceHolder
{
    MSManager* instancePtr = nullptr;
    Poco::FastMutex instanceMutex;

    ~InstanceHolder()
    {
        delete instancePtr;
        instancePtr = nullptr;
    }
};

InstanceHolder holder;

// The programs of the "microservices" folder, in the order they are launched.
std::list<std::string> listPrograms()
{
    std::list<std::string> programs;
    listFilesRecursively(Poco::Path(getCurrentChildPath("microservices")), programs, ListFileProgram, "");
    return programs;
}

// guarded() runs its work in a template the lock analysis cannot see
// through: work that its caller runs with a lock held says so with this.
void heldByCaller(const Mutex& mutex) QRN_THREAD_ANNOTATION(assert_capability(mutex))
{
    static_cast<void>(mutex);
}

} // namespace

MSManager::MSManager()
    : exitedLaunches(std::make_unique<ExitedLaunches>()), watchWait(std::make_unique<WatchWait>()),
      reports(std::make_unique<ReportTable>()), route(std::make_unique<ReportRoute>(*reports))
{
}

MSManager::~MSManager()
{
    stop();
    // A watch thread that stop() did not join (one started after stop) must
    // not outlive the members it reads.
    joinOrDetach(checkThread);
}

MSManager& MSManager::instance()
{
    Poco::FastMutex::ScopedLock lock(holder.instanceMutex);
    if (!holder.instancePtr)
        holder.instancePtr = new MSManager();
    return *holder.instancePtr;
}

void MSManager::start(std::string host_, unsigned short port_)
{
    MutexLock control(controlMutex);
    if (started.exchange(true) || stopped)
    {
        poco_error(logger(), "supervisor already started or stopped, start ignored");
        return;
    }
    host = std::move(host_);
    port = port_;
    if (!outputDir.empty())
        guarded(Poco::Message::PRIO_ERROR, "capturing the output of the microservices", [&] {
            heldByCaller(controlMutex);
            ChildOutputSettings settings;
            settings.dir = outputDir;
            output = std::make_unique<ChildOutput>(settings);
        });
    guarded(Poco::Message::PRIO_ERROR, "starting the supervisor", [&] {
        {
            std::shared_ptr<WebApiBasic> api = WebApiBasic::instance();
            // Answered on the server's event loops: a report never waits, and
            // no plugin route that does can then keep one from its answer.
            api->apiRegist(
                reportRoute,
                [this](Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                       const std::unordered_map<std::string, std::string>& params) {
                    reportProcess(request, response, params);
                },
                WebApiBasic::RouteThreads::Loop);
        }
        const std::string startFolder = getCurrentPath();
        // What an earlier host of this home, killed or crashed, left running.
        endLeftByDeadHosts(startFolder);
        const std::list<std::string> programs = listPrograms();
        if (programs.empty())
        {
            poco_error(logger(), "microservice empty...");
            return;
        }
        const std::map<std::string, std::string> stale = endStaleCopies(programs);
        for (const std::string& path : programs)
        {
            const auto failed = stale.find(path);
            launchNew(path, startFolder, failed == stale.end() ? std::string() : failed->second);
        }
        checkThread = std::thread(&MSManager::processCheckThread, this);
    });
}

std::chrono::milliseconds MSManager::nextWatchWait(std::vector<std::shared_ptr<void>>& exits)
{
    auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(watchPeriod);
    const auto now = std::chrono::steady_clock::now();
    const auto dueIn = [&](std::chrono::steady_clock::time_point from) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(from + watchPeriod - now) +
               std::chrono::milliseconds(1);
    };
    for (const auto& record : processes)
    {
        if (!record)
            continue;
        if (record->state.mayRun())
            exits.push_back(record->exitWatch);
        else
            timeout = std::min(timeout, dueIn(record->launchedSteady));
    }
    if (!exitedLaunches->empty())
        timeout = std::min(timeout, dueIn(exitedLaunches->lastSweep()));
    return timeout;
}

void MSManager::processCheckThread()
{
    while (!stopped)
    {
        // The processes not yet seen exited, and when the next relaunch held
        // back for the pace is due; the period is the fallback.
        std::vector<std::shared_ptr<void>> exits;
        std::chrono::milliseconds timeout;
        {
            MutexLock lock(processMutex);
            timeout = nextWatchWait(exits);
        }
        watchWait->wait(exits, timeout);
        if (stopped)
            break;
        MutexLock lock(processMutex);
        for (auto& record : processes)
        {
            if (stopped)
                break;
            if (!record)
                continue;
            guarded(Poco::Message::PRIO_CRITICAL, "relaunching microservice " + record->path, [&] {
                heldByCaller(processMutex);
                relaunchIfExited(*record);
            });
        }
        guarded(Poco::Message::PRIO_CRITICAL, "ending what exited microservices left behind", [&] {
            heldByCaller(processMutex);
            sweepExitedLaunches();
        });
    }
}

void MSManager::relaunchIfExited(MSProcess& record)
{
    const int code = record.pollExit();
    const std::string name = programName(record.path);
    const auto now = std::chrono::steady_clock::now();
    if (code == -1)
    {
        if (record.recovered(now))
        {
            poco_warning_f2(logger(), "microservice %s recovered: running for %s s", name,
                            std::to_string(crashLoopWindow.count()));
        }
        return;
    }
    // Never faster than one launch a period: a program that exits at once
    // is relaunched when the period since its launch has passed, one that
    // ran longer at once. A launch that failed is tried again at the same
    // pace.
    if (!record.state.awaitsRelaunch() || !record.paceElapsed(now, watchPeriod))
        return;
    poco_information_f2(logger(), "microservice %s exited, code: %d, restart it", name, code);
    // First sight of this exit (a failed relaunch comes back here with the
    // same exit until a launch works).
    if (record.state.state() == ProgramState::State::exited && record.countExit(code))
    {
        poco_warning_f3(logger(),
                        "microservice %s is crash-looping: exited %d times in a row, each within %s s of "
                        "its launch",
                        name, record.quickExits, std::to_string(crashLoopWindow.count()));
    }
    // What the exited process started goes with it before the next one runs:
    // its group, and what left the group but carries the launch's mark.
    endLeftovers(record.run);
    if (record.launch != 0)
    {
        exitedLaunches->add(record.launch);
        sweepExitedLaunches();
        releaseLaunch(record);
    }
    record.state.apply(ProgramState::Event::paceElapsed);
    try
    {
        const unsigned long long launch = newLaunchId();
        record.relaunched(launchCaptured(record.path, executableFolder(), output.get(), launch), launch);
    }
    catch (...)
    {
        record.relaunchFailed(currentExceptionText());
        throw;
    }
}

void MSManager::releaseLaunch(MSProcess& record)
{
    // Whatever still holds its pipes now is no process of ours to wait for.
    if (output)
        output->release(record.launch);
    record.launch = 0;
}

void MSManager::sweepExitedLaunches()
{
    const auto at = std::chrono::steady_clock::now();
    const std::set<unsigned long long> launches = exitedLaunches->sweep(at, watchPeriod);
    if (launches.empty())
        return;
    const std::vector<long> ended = endLaunches(launches);
    exitedLaunches->swept(at);
    if (ended.empty())
        return;
    poco_information_f2(logger(), "%z processes left behind by exited microservices ended: %s", ended.size(),
                        ExitedLaunches::pidList(ended, maxPidsInLine));
}

void MSManager::launchNew(const std::string& path, const std::string& folder, const std::string& staleError)
{
    const bool launched = guarded(Poco::Message::PRIO_ERROR, "launching microservice " + path, [&] {
        try
        {
            Poco::SharedPtr<MSProcess> record = MSProcess::launchFirst(path, folder, output.get(), staleError);
            poco_information_f2(logger(), "microservice %s launched, pid: %d", programName(path),
                                static_cast<int>(record->run.handle.id()));
            MutexLock lock(processMutex);
            processes.push_back(record);
        }
        catch (const Poco::Exception& e)
        {
            MutexLock lock(processMutex);
            launchFailures.remove_if([&](const LaunchFailure& f) { return f.path == path; });
            launchFailures.push_back(LaunchFailure{path, e.displayText(), std::chrono::system_clock::now()});
            throw;
        }
    });
    if (launched)
    {
        MutexLock lock(processMutex);
        launchFailures.remove_if([&](const LaunchFailure& f) { return f.path == path; });
    }
}

std::map<std::string, std::string> MSManager::endStaleCopies(const std::list<std::string>& paths)
{
    if (paths.empty())
        return {};
    StaleCopyScan scan;
    scan.rule = staleCopyRule.load();
    // What this supervisor runs is never a stale copy: a reload must not end
    // a program of the same file name in another folder, nor anything the
    // programs started (they carry the mark).
    // This host's pid and start time, not the home or the launch: every
    // launch of this host is spared. Windows marks nothing (jobs hold them).
#ifndef _WIN32
    const std::vector<std::string> mark = supervisorMark(0);
    scan.ownMark = {mark[0], mark[1]};
#endif
    {
        MutexLock lock(processMutex);
        for (const auto& record : processes)
            if (record && record->state.mayRun())
                scan.own.push_back(static_cast<long>(record->run.handle.id()));
    }
    return endStaleCopiesOf(paths, scan, logger());
}

void MSManager::setStaleCopyRule(StaleCopyRule rule)
{
    staleCopyRule = rule;
}

void MSManager::setOutput(std::string dir)
{
    MutexLock control(controlMutex);
    outputDir = std::move(dir);
}

void MSManager::setStopGrace(std::chrono::milliseconds grace)
{
    stopGraceMs = std::max<long long>(0, grace.count());
}

std::vector<MSProgramStatus> MSManager::programStatus()
{
    std::vector<MSProgramStatus> out;
    MutexLock lock(processMutex);
    out.reserve(processes.size() + launchFailures.size());
    for (auto& record : processes)
        if (record)
            out.push_back(record->status());
    for (const auto& failure : launchFailures)
    {
        MSProgramStatus st;
        st.path = failure.path;
        st.name = programName(failure.path);
        st.state = "cannot be launched";
        st.since = failure.at;
        st.launchError = failure.error;
        out.push_back(std::move(st));
    }
    return out;
}

bool MSManager::reload()
{
    MutexLock control(controlMutex);
    if (!started || stopped)
    {
        poco_error(logger(), "supervisor not started or stopped, reload ignored");
        return false;
    }
    return guarded(Poco::Message::PRIO_ERROR, "reloading the microservices folder", [&] {
        heldByCaller(controlMutex);
        const std::list<std::string> programs = listPrograms();
        std::set<std::string> known;
        {
            MutexLock lock(processMutex);
            known = dropRemoved(std::set<std::string>(programs.begin(), programs.end()));
        }
        // Launched without the table lock: ending a stale copy may take
        // seconds, and the watch must go on relaunching meanwhile.
        const std::string startFolder = getCurrentPath();
        std::list<std::string> added;
        for (const std::string& path : programs)
            if (!known.count(path))
                added.push_back(path);
        const std::map<std::string, std::string> stale = endStaleCopies(added);
        for (const std::string& path : added)
        {
            const auto failed = stale.find(path);
            launchNew(path, startFolder, failed == stale.end() ? std::string() : failed->second);
        }
        // start() found nothing to watch, and started no watch thread.
        if (!checkThread.joinable())
        {
            MutexLock lock(processMutex);
            if (!processes.empty())
                checkThread = std::thread(&MSManager::processCheckThread, this);
        }
    });
}

std::set<std::string> MSManager::dropRemoved(const std::set<std::string>& listed)
{
    std::set<std::string> known;
    for (auto it = processes.begin(); it != processes.end();)
    {
        MSProcess* record = it->get();
        if (record && listed.count(record->path))
        {
            known.insert(record->path);
            ++it;
            continue;
        }
        // A record that cannot be ended stays, and is tried again at the
        // next reload.
        const bool ended =
            guarded(Poco::Message::PRIO_ERROR, "ending removed microservice " + (record ? record->path : std::string()),
                    [&] {
                        heldByCaller(processMutex);
                        if (!record)
                            return;
                        if (record->pollExit() == -1)
                        {
                            poco_information_f1(logger(), "microservice %s removed, stop it",
                                                programName(record->path));
                            killProcess(record->run);
                        }
                        else
                        {
                            poco_information_f1(logger(), "microservice %s removed", programName(record->path));
                            endLeftovers(record->run);
                        }
                        record->state.apply(ProgramState::Event::removed);
                        if (record->launch != 0)
                        {
                            exitedLaunches->add(record->launch);
                            releaseLaunch(*record);
                        }
                    });
        it = ended ? processes.erase(it) : std::next(it);
    }
    // A file that could not be launched and is gone now has nothing left to
    // show: the status would go on calling it unlaunchable.
    launchFailures.remove_if([&](const LaunchFailure& failure) {
        if (listed.count(failure.path))
            return false;
        poco_information_f1(logger(), "microservice %s removed", programName(failure.path));
        return true;
    });
    return known;
}

void MSManager::stop()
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
        endAll();
    });
    // The programs are gone and their pipes at their end: what they wrote
    // last is written out before the stop returns.
    if (output)
        output->flush();
}

void MSManager::endAll()
{
    const auto grace = std::chrono::milliseconds(stopGraceMs.load());
    if (grace.count() > 0)
    {
        // All are asked at once and waited for together, so the stop takes
        // the grace at most, however many programs there are.
        bool asked = false;
        for (auto& record : processes)
            if (record && record->pollExit() == -1)
            {
                poco_information_f1(logger(), "microservice %s running, stop it", programName(record->path));
                record->state.apply(ProgramState::Event::stopRequested);
                guarded(Poco::Message::PRIO_ERROR, "asking microservice " + record->path + " to end",
                        [&] { askToEnd(record->run); });
                asked = true;
            }
        const auto until = std::chrono::steady_clock::now() + grace;
        while (asked && std::chrono::steady_clock::now() < until)
        {
            asked = false;
            for (auto& record : processes)
                asked = asked || (record && record->pollExit() == -1);
            if (asked)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    // Each record is guarded on its own: one process that cannot be ended
    // must not leave the others running after the supervisor.
    for (auto& record : processes)
    {
        if (!record)
            continue;
        guarded(Poco::Message::PRIO_CRITICAL, "ending microservice " + record->path, [&] {
            heldByCaller(processMutex);
            endAtStop(*record, grace);
        });
    }
    processes.clear();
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

Poco::SharedPtr<MSProperty> MSManager::getMSProperty(std::string guid)
{
    Poco::SharedPtr<MSProperty> record;
    if (!reports->find(guid, record))
    {
        poco_error_f1(logger(), "guid '%s' not exist", logText(guid));
    }
    return record;
}

void MSManager::setReportToken(std::string token)
{
    route->setToken(std::move(token));
}

void MSManager::setPluginGuids(const std::vector<std::string>& guids)
{
    reports->setFiled(guids);
}

std::vector<MSReportStatus> MSManager::reportStatus()
{
    return reports->status();
}

void MSManager::reportProcess(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                              const std::unordered_map<std::string, std::string>& params)
{
    route->handle(request, response, params);
}

} // namespace qrn
