#include <quarn/MSManager.h>

#include "supervisor/ChildOutput.h"
#include "supervisor/ChildProcess.h"
#include "base/LogText.h"
#include <quarn/MSNotification.h>
#include "supervisor/SupervisorMark.h"
#include "supervisor/WatchWait.h"

#include <quarn/Folders.h>
#include "base/Guarded.h"
#include <quarn/JsonReply.h>
#include <quarn/Logging.h>
#include <quarn/NotificationCenter.h>
#include <quarn/ProcessCleaner.h>
#include "base/ProcessExit.h"
#include <quarn/ThreadPool.h>
#include <quarn/WebApiBasic.h>

#include <Poco/AutoPtr.h>
#include <Poco/Logger.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Path.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <tuple>

namespace qrn {

namespace {

// The watch period: a microservice that exits is back within about this long.
constexpr auto watchPeriod = std::chrono::seconds(1);
// Looks at the process table for what the microservices started, at stop, at
// most: each one after the first only when the one before found some.
constexpr std::size_t maxStrayLooks = 4;
// The pids a line of the sweep names at most.
constexpr std::size_t maxPidsInLine = 20;

// Looked up once: Poco::Logger::get takes a process-wide lock, which every
// report would otherwise contend for. Loggers live until Poco's shutdown.
Poco::Logger& logger()
{
    static Poco::Logger& instance = Poco::Logger::get(logName());
    return instance;
}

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

std::string fileNameOf(const std::string& path)
{
    // What Poco::Path would give for the paths the folder listing makes,
    // without parsing the whole path (the status names every program).
#if defined(_WIN32)
    const std::size_t slash = path.find_last_of("/\\");
#else
    const std::size_t slash = path.rfind('/');
#endif
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The programs of the "microservices" folder, in the order they are launched.
std::list<std::string> listPrograms()
{
    std::list<std::string> programs;
    listFilesRecursively(Poco::Path(getCurrentChildPath("microservices")), programs, ListFileProgram, "");
    return programs;
}

// Launches `path` with its output captured by `output`, when there is one.
Poco::ProcessHandle launchCaptured(const std::string& path, const std::string& folder, std::shared_ptr<void>& tree,
                                   ChildOutput* output, unsigned long long launch)
{
    ChildOutput::Pipes pipes;
    if (output)
        pipes = output->open(path, launch);
    try
    {
        Poco::ProcessHandle handle = launchProgram(path, folder, &tree, pipes.out, pipes.err, launch);
        ChildOutput::closeChildEnds(pipes);
        return handle;
    }
    catch (...)
    {
        ChildOutput::closeChildEnds(pipes);
        throw;
    }
}

// Launches the program in `folder`, once its stale copies are gone: the first
// launch of a program, at start-up or when a reload finds it new. Throws when
// it cannot be launched.
// `staleError`: why the stale copies of the program could not be ended, as
// the one clean-up of all programs before found; the launch is then refused.
Poco::SharedPtr<MSProcess> launchFirst(const std::string& path, const std::string& folder, ChildOutput* output,
                                       const std::string& staleError)
{
    const std::string name = fileNameOf(path);
    if (!staleError.empty())
        throw Poco::SystemException(staleError);
    std::shared_ptr<void> tree;
    const unsigned long long launch = newLaunchId();
    Poco::ProcessHandle handle = launchCaptured(path, folder, tree, output, launch);
    Poco::SharedPtr<MSProcess> record(new MSProcess(path, handle));
    record->launch = launch;
    record->tree = std::move(tree);
    record->exitWatch = watchExit(static_cast<long>(handle.id()));
    poco_information_f2(logger(), "microservice %s launched, pid: %d", name, static_cast<int>(handle.id()));
    return record;
}

} // namespace

MSManager::MSManager() : watchWait(std::make_unique<WatchWait>()), reportState(newReportState()) {}

MSManager::~MSManager()
{
    stop();
    // A watch thread that stop() did not join (one started after stop) must
    // not outlive the members it reads.
    if (checkThread.joinable())
    {
        if (processIsExiting())
            checkThread.detach();
        else
            checkThread.join();
    }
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
    std::lock_guard<std::mutex> control(controlMutex);
    if (started.exchange(true) || stopped)
    {
        poco_error(logger(), "supervisor already started or stopped, start ignored");
        return;
    }
    host = std::move(host_);
    port = port_;
    if (!outputDir.empty())
        guarded(Poco::Message::PRIO_ERROR, "capturing the output of the microservices", [&] {
            ChildOutputSettings settings;
            settings.dir = outputDir;
            output = std::make_unique<ChildOutput>(settings);
        });
    guarded(Poco::Message::PRIO_ERROR, "starting the supervisor", [&] {
        {
            std::shared_ptr<WebApiBasic> api = WebApiBasic::instance();
            // Answered on the server's event loops: a report never waits, and
            // no plugin route that does can then keep one from its answer.
            api->apiRegist(reportRoute,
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

void MSManager::processCheckThread()
{
    running = true;
    while (running && !stopped)
    {
        // The processes not yet seen exited, and when the next relaunch held
        // back for the pace is due; the period is the fallback.
        std::vector<std::shared_ptr<void>> exits;
        auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(watchPeriod);
        {
            std::lock_guard<std::mutex> lock(processMutex);
            const auto now = std::chrono::steady_clock::now();
            for (const auto& record : processes)
            {
                if (!record)
                    continue;
                if (record->exitCode == -1)
                    exits.push_back(record->exitWatch);
                else
                    timeout = std::min(timeout, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                    record->launchedSteady + watchPeriod - now) +
                                                    std::chrono::milliseconds(1));
            }
            if (!exitedLaunches.empty())
                timeout = std::min(timeout, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                lastSweep + watchPeriod - now) +
                                                std::chrono::milliseconds(1));
        }
        watchWait->wait(exits, timeout);
        if (!running || stopped)
            break;
        std::lock_guard<std::mutex> lock(processMutex);
        for (auto& record : processes)
        {
            if (!running || stopped)
                break;
            if (!record)
                continue;
            guarded(Poco::Message::PRIO_CRITICAL, "relaunching microservice " + record->path,
                    [&] { relaunchIfExited(*record); });
        }
        guarded(Poco::Message::PRIO_CRITICAL, "ending what exited microservices left behind",
                [&] { sweepExitedLaunches(); });
    }
}

void MSManager::relaunchIfExited(MSProcess& record)
{
    const int code = exitCodeOf(record);
    const std::string name = fileNameOf(record.path);
    if (code == -1)
    {
        if (record.crashLooping && std::chrono::steady_clock::now() - record.launchedSteady >= crashLoopWindow)
        {
            record.crashLooping = false;
            record.quickExits = 0;
            poco_warning_f2(logger(), "microservice %s recovered: running for %s s", name,
                            std::to_string(crashLoopWindow.count()));
        }
        return;
    }
    // Never faster than one launch a period: a program that exits at once
    // is relaunched when the period since its launch has passed, one that
    // ran longer at once.
    // A launch that failed is tried again at the same pace.
    if (std::chrono::steady_clock::now() - record.launchedSteady < watchPeriod)
        return;
    if (record.launchError.empty())
    {
        // First sight of this exit (a failed relaunch comes back here with
        // the same exit until a launch works).
        poco_information_f2(logger(), "microservice %s exited, code: %d, restart it", name, code);
        record.lastExit = code;
        record.lastExitAt = std::chrono::system_clock::now();
        if (std::chrono::steady_clock::now() - record.launchedSteady < crashLoopWindow)
            ++record.quickExits;
        else
            record.quickExits = 0;
        if (!record.crashLooping && record.quickExits >= crashLoopExits)
        {
            record.crashLooping = true;
            poco_warning_f3(logger(), "microservice %s is crash-looping: exited %d times in a row, each within %s s of "
                                      "its launch",
                            name, record.quickExits, std::to_string(crashLoopWindow.count()));
        }
    }
    else
    {
        poco_information_f2(logger(), "microservice %s exited, code: %d, restart it", name, code);
    }
    // What the exited process started goes with it before the next one runs:
    // its group, and what left the group but carries the launch's mark.
    endLeftovers(record);
    if (record.launch != 0)
    {
        addExitedLaunch(record.launch);
        sweepExitedLaunches();
        // Whatever still holds its pipes now is no process of ours to wait for.
        if (output)
            output->release(record.launch);
        record.launch = 0;
    }
    try
    {
        std::shared_ptr<void> tree;
        const unsigned long long launch = newLaunchId();
        record.handle = launchCaptured(record.path, executableFolder(), tree, output.get(), launch);
        record.launch = launch;
        record.tree = std::move(tree);
        record.exitWatch = watchExit(static_cast<long>(record.handle.id()));
    }
    catch (const Poco::Exception& e)
    {
        record.launchError = e.displayText();
        record.launchedSteady = std::chrono::steady_clock::now(); // the next try a period on
        throw;
    }
    record.launchError.clear();
    record.exitCode = -1;
    record.reaped = false;
    ++record.launches;
    record.launchedAt = std::chrono::system_clock::now();
    record.launchedSteady = std::chrono::steady_clock::now();
}

void MSManager::addExitedLaunch(unsigned long long launch)
{
    // Two sweeps: a process caught in the middle of an exec shows the first
    // an empty environment.
    exitedLaunches[launch] = 2;
}

void MSManager::sweepExitedLaunches()
{
    const auto at = std::chrono::steady_clock::now();
    if (exitedLaunches.empty() || at - lastSweep < watchPeriod)
        return;
    std::set<unsigned long long> launches;
    for (auto it = exitedLaunches.begin(); it != exitedLaunches.end();)
    {
        launches.insert(it->first);
        it = --it->second == 0 ? exitedLaunches.erase(it) : std::next(it);
    }
    const std::vector<long> ended = endLaunches(launches);
    lastSweep = at;
    if (ended.empty())
        return;
    // A crash loop of hundreds of programs would make one line of hundreds
    // of pids.
    std::string pids;
    for (std::size_t i = 0; i < ended.size() && i < maxPidsInLine; ++i)
        pids += (pids.empty() ? "" : ", ") + std::to_string(ended[i]);
    if (ended.size() > maxPidsInLine)
        pids += ", ...";
    poco_information_f2(logger(), "%z processes left behind by exited microservices ended: %s", ended.size(), pids);
}

void MSManager::launchNew(const std::string& path, const std::string& folder, const std::string& staleError)
{
    const bool launched = guarded(Poco::Message::PRIO_ERROR, "launching microservice " + path, [&] {
        try
        {
            Poco::SharedPtr<MSProcess> record = launchFirst(path, folder, output.get(), staleError);
            std::lock_guard<std::mutex> lock(processMutex);
            processes.push_back(record);
        }
        catch (const Poco::Exception& e)
        {
            std::lock_guard<std::mutex> lock(processMutex);
            launchFailures.remove_if([&](const LaunchFailure& f) { return f.path == path; });
            launchFailures.push_back(LaunchFailure{path, e.displayText(), std::chrono::system_clock::now()});
            throw;
        }
    });
    if (launched)
    {
        std::lock_guard<std::mutex> lock(processMutex);
        launchFailures.remove_if([&](const LaunchFailure& f) { return f.path == path; });
    }
}

std::map<std::string, std::string> MSManager::endStaleCopies(const std::list<std::string>& paths)
{
    std::map<std::string, std::string> failed;
    if (paths.empty())
        return failed;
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
        std::lock_guard<std::mutex> lock(processMutex);
        for (const auto& record : processes)
            if (record && record->exitCode == -1)
                scan.own.push_back(static_cast<long>(record->handle.id()));
    }
    std::map<std::string, StaleCopies> done;
    try
    {
        done = cleanStaleCopies(std::vector<std::string>(paths.begin(), paths.end()), scan);
    }
    catch (const Poco::Exception& e)
    {
        // No process table to read: each launch is refused with why.
        for (const std::string& path : paths)
            failed[path] = e.displayText();
        return failed;
    }
    for (const std::string& path : paths)
    {
        const StaleCopies& copies = done[path];
        const std::string name = fileNameOf(path);
        for (const long pid : copies.ended)
        {
            poco_information_f2(logger(), "stale copy of microservice %s ended, pid: %ld", name, pid);
        }
        if (copies.leftAlone > 0)
        {
            poco_warning_f3(logger(), "%z processes named %s left running: they do not run %s", copies.leftAlone,
                            name, path);
        }
        if (!copies.error.empty())
            failed[path] = copies.error;
    }
    return failed;
}

void MSManager::setStaleCopyRule(StaleCopyRule rule)
{
    staleCopyRule = rule;
}

void MSManager::setOutput(std::string dir)
{
    std::lock_guard<std::mutex> control(controlMutex);
    outputDir = std::move(dir);
}

void MSManager::setStopGrace(std::chrono::milliseconds grace)
{
    stopGraceMs = std::max<long long>(0, grace.count());
}

std::vector<MSProgramStatus> MSManager::programStatus()
{
    std::vector<MSProgramStatus> out;
    std::lock_guard<std::mutex> lock(processMutex);
    out.reserve(processes.size() + launchFailures.size());
    for (auto& record : processes)
    {
        if (!record)
            continue;
        MSProgramStatus st;
        st.path = record->path;
        st.name = fileNameOf(record->path);
        // As the watch last saw it (within its period): asking the system
        // about every process would make the status cost a system call a
        // program.
        const int code = record->exitCode;
        st.pid = static_cast<long>(record->handle.id());
        st.launches = record->launches;
        st.since = record->launchedAt;
        st.crashLooping = record->crashLooping;
        st.launchError = record->launchError;
        st.lastExit = record->lastExit;
        st.lastExitAt = record->lastExitAt;
        if (code == -1)
            st.state = "running";
        else
        {
            st.state = record->launchError.empty() ? "exited" : "cannot be launched";
            // The exit the watch has not handled yet is the last one.
            if (record->launchError.empty())
            {
                st.lastExit = code;
                st.lastExitAt = std::chrono::system_clock::now();
            }
        }
        st.lastExitSignal = signalName(st.lastExit);
        out.push_back(std::move(st));
    }
    for (const auto& failure : launchFailures)
    {
        MSProgramStatus st;
        st.path = failure.path;
        st.name = fileNameOf(failure.path);
        st.state = "cannot be launched";
        st.since = failure.at;
        st.launchError = failure.error;
        out.push_back(std::move(st));
    }
    return out;
}

bool MSManager::reload()
{
    std::lock_guard<std::mutex> control(controlMutex);
    if (!started || stopped)
    {
        poco_error(logger(), "supervisor not started or stopped, reload ignored");
        return false;
    }
    return guarded(Poco::Message::PRIO_ERROR, "reloading the microservices folder", [&] {
        const std::list<std::string> programs = listPrograms();
        const std::set<std::string> listed(programs.begin(), programs.end());
        std::set<std::string> known;
        {
            std::lock_guard<std::mutex> lock(processMutex);
            for (auto it = processes.begin(); it != processes.end();)
            {
                MSProcess* record = it->get();
                if (record && listed.count(record->path))
                {
                    known.insert(record->path);
                    ++it;
                    continue;
                }
                // A record that cannot be ended stays, and is tried again at
                // the next reload.
                const bool ended = guarded(Poco::Message::PRIO_ERROR,
                                           "ending removed microservice " + (record ? record->path : std::string()),
                                           [&] {
                                               if (record && exitCodeOf(*record) == -1)
                                               {
                                                   poco_information_f1(logger(), "microservice %s removed, stop it",
                                                                       fileNameOf(record->path));
                                                   killProcess(*record);
                                               }
                                               else if (record)
                                               {
                                                   poco_information_f1(logger(), "microservice %s removed",
                                                                       fileNameOf(record->path));
                                                   endLeftovers(*record);
                                               }
                                               if (record && record->launch != 0)
                                               {
                                                   addExitedLaunch(record->launch);
                                                   if (output)
                                                       output->release(record->launch);
                                                   record->launch = 0;
                                               }
                                           });
                it = ended ? processes.erase(it) : std::next(it);
            }
            // A file that could not be launched and is gone now has nothing
            // left to show: the status would go on calling it unlaunchable.
            launchFailures.remove_if([&](const LaunchFailure& failure) {
                if (listed.count(failure.path))
                    return false;
                poco_information_f1(logger(), "microservice %s removed", fileNameOf(failure.path));
                return true;
            });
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
            std::lock_guard<std::mutex> lock(processMutex);
            if (!processes.empty())
                checkThread = std::thread(&MSManager::processCheckThread, this);
        }
    });
}

void MSManager::stop()
{
    std::lock_guard<std::mutex> control(controlMutex);
    if (stopped)
        return;
    running = false;
    stopped = true;
    // Kept by the wait until it is taken: the watch cannot miss it.
    watchWait->wake();
    if (checkThread.joinable())
    {
        // A program that exits without stopping the supervisor: on Windows
        // the watch thread is already gone by the time this runs.
        if (processIsExiting())
            checkThread.detach();
        else
            checkThread.join();
    }

    guarded(Poco::Message::PRIO_CRITICAL, "ending the microservices", [&] {
        std::lock_guard<std::mutex> lock(processMutex);
        const auto grace = std::chrono::milliseconds(stopGraceMs.load());
        if (grace.count() > 0)
        {
            // All are asked at once and waited for together, so the stop
            // takes the grace at most, however many programs there are.
            bool asked = false;
            for (auto& record : processes)
                if (record && exitCodeOf(*record) == -1)
                {
                    poco_information_f1(logger(), "microservice %s running, stop it", fileNameOf(record->path));
                    guarded(Poco::Message::PRIO_ERROR, "asking microservice " + record->path + " to end",
                            [&] { askToEnd(*record); });
                    asked = true;
                }
            const auto until = std::chrono::steady_clock::now() + grace;
            while (asked && std::chrono::steady_clock::now() < until)
            {
                asked = false;
                for (auto& record : processes)
                    asked = asked || (record && exitCodeOf(*record) == -1);
                if (asked)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        // Each record is guarded on its own: one process that cannot be
        // ended must not leave the others running after the supervisor.
        for (auto& record : processes)
        {
            if (!record)
                continue;
            guarded(Poco::Message::PRIO_CRITICAL, "ending microservice " + record->path, [&] {
                if (exitCodeOf(*record) != -1)
                {
                    // Gone by itself; what it started may not be.
                    endLeftovers(*record);
                    return;
                }
                if (grace.count() > 0)
                    poco_warning_f2(logger(), "microservice %s did not end within %s ms, kill it",
                                    fileNameOf(record->path), std::to_string(grace.count()));
                else
                    poco_information_f1(logger(), "microservice %s running, stop it", fileNameOf(record->path));
                killProcess(*record);
            });
        }
        processes.clear();
        // Whatever left its group, of every launch, the sweeps' pending ones
        // included.
        exitedLaunches.clear();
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
    });
    // The programs are gone and their pipes at their end: what they wrote
    // last is written out before the stop returns.
    if (output)
        output->flush();
}

} // namespace qrn
