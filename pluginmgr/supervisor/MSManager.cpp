#include <quarn/MSManager.h>

#include "supervisor/ChildOutput.h"
#include "supervisor/ManagerParts.h"
#include "supervisor/ExitedLaunches.h"
#include "supervisor/HealthWatch.h"
#include "supervisor/ProgramListing.h"
#include "supervisor/MSProcess.h"
#include "base/LogText.h"
#include "supervisor/LaunchTokens.h"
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

} // namespace

MSManager::MSManager()
    : exitedLaunches(std::make_unique<ExitedLaunches>()), watchWait(std::make_unique<WatchWait>()),
      reports(std::make_unique<ReportTable>()), launchTokens(std::make_unique<LaunchTokens>(maxMicroservices)),
      route(std::make_unique<ReportRoute>(*reports, *launchTokens)), healthWatch(std::make_unique<HealthWatch>(*this))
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
        heldByCaller(controlMutex);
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
        const ProgramListing listing = listPrograms();
        {
            MutexLock lock(processMutex);
            fileSkipped(listing.skipped);
        }
        if (listing.programs.empty())
        {
            poco_error(logger(), "microservice empty...");
            return;
        }
        launchListed(listing.programs, startFolder, false, true);
        checkThread = std::thread(&MSManager::processCheckThread, this);
    });
}

std::chrono::milliseconds MSManager::nextWatchWait(std::vector<std::shared_ptr<void>>& exits)
{
    auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(watchPeriod);
    const auto now = std::chrono::steady_clock::now();
    const auto until = [&](std::chrono::steady_clock::time_point at) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(at - now) + std::chrono::milliseconds(1);
    };
    for (const auto& record : processes)
    {
        if (!record)
            continue;
        if (record->state.mayRun())
            exits.push_back(record->exitWatch);
        else if (record->state.awaitsRelaunch())
        {
            // Its pace, or its back-off when that is later: the watch wakes
            // when the relaunch is due, not a period after.
            timeout = std::min(timeout, until(record->relaunchAt(watchPeriod)));
        }
    }
    if (!exitedLaunches->empty())
        timeout = std::min(timeout, until(exitedLaunches->lastSweep() + watchPeriod));
    return timeout;
}

void MSManager::processCheckThread()
{
    while (!stopped)
    {
        // What the host's live answer reads: a watch that hangs stops it.
        watchBeat = std::chrono::steady_clock::now().time_since_epoch().count();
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
        // Its thread comes with the first program a lease or probe watches.
        guarded(Poco::Message::PRIO_ERROR, "starting the health watch", [&] {
            heldByCaller(processMutex);
            healthWatch->startIfWanted(processes);
        });
    }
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

void MSManager::setRelaunchInLaunchFolder(bool inLaunchFolder)
{
    relaunchInLaunchFolder = inLaunchFolder;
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
        out.push_back(failure.status());
    return out;
}

void MSManager::startWatchIfNone()
{
    // start() found nothing to watch, and started no watch thread.
    if (checkThread.joinable())
        return;
    MutexLock lock(processMutex);
    if (!processes.empty())
        checkThread = std::thread(&MSManager::processCheckThread, this);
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

void MSManager::setLaunchTokens(bool perLaunch)
{
    launchTokens->setEnabled(perLaunch);
}

void MSManager::setPluginGuids(const std::vector<std::string>& guids)
{
    reports->setFiled(guids);
}

std::vector<MSReportStatus> MSManager::reportStatus()
{
    std::vector<MSReportStatus> out = reports->status();
    if (!launchTokens->enabled())
        return out;
    // Taken after the table's lock is let go: the two are never held
    // together, so neither waits for the other's holder.
    std::unordered_map<std::string, std::string> programOf;
    for (auto& held : launchTokens->holders())
        programOf.emplace(std::move(held.first), std::move(held.second));
    for (MSReportStatus& st : out)
    {
        const auto it = programOf.find(st.guid);
        if (it != programOf.end())
            st.program = it->second;
    }
    return out;
}

void MSManager::reportProcess(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                              const std::unordered_map<std::string, std::string>& params)
{
    route->handle(request, response, params);
}

} // namespace qrn
