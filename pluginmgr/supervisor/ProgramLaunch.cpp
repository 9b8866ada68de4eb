// The launches of the programs: the first one, the watch's relaunch, and
// what an exited launch leaves for the sweeps.
#include <quarn/MSManager.h>

#include "supervisor/ChildOutput.h"
#include "supervisor/ExitedLaunches.h"
#include "supervisor/LaunchTokens.h"
#include "supervisor/ManagerParts.h"
#include "supervisor/MSProcess.h"
#include "supervisor/ProgramSettings.h"
#include "supervisor/StaleCopies.h"
#include "supervisor/SupervisorMark.h"

#include "base/Guarded.h"
#include <quarn/Folders.h>

#include <Poco/Logger.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <string>

namespace qrn {

namespace {

// A listed program without a process, in the state `why` leads to.
LaunchFailure unlaunched(const std::string& path, const ProgramSettings& settings, ProgramState::Event why,
                         const std::string& error)
{
    LaunchFailure entry;
    entry.path = path;
    entry.error = error;
    entry.at = std::chrono::system_clock::now();
    entry.state = ProgramState();
    entry.state.apply(why);
    entry.settings = settings;
    return entry;
}

} // namespace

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
    // First sight of this exit: its settings say whether and when it is
    // launched again (without settings: always, at the pace alone).
    if (record.state.state() == ProgramState::State::exited && !record.exitJudged && !judgeExit(record, code))
        return;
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
    retireLaunch(record);
    record.state.apply(ProgramState::Event::paceElapsed);
    launchAgain(record);
}

bool MSManager::judgeExit(MSProcess& record, int code)
{
    record.exitJudged = true;
    const RestartPacer::Decision decision =
        record.pacer.exited(record.settings, record.launchedSteady, record.exitSeen, code);
    const std::string name = programName(record.path);
    if (decision.verdict == RestartPacer::Verdict::relaunch)
    {
        record.relaunchDue = decision.due;
        return true;
    }
    record.keepExit();
    if (decision.verdict == RestartPacer::Verdict::finished)
    {
        record.state.apply(ProgramState::Event::policyDone);
        poco_information_f2(logger(), "microservice %s finished: exited, code: %d, not relaunched", name, code);
    }
    else
    {
        record.state.apply(ProgramState::Event::limitReached);
        poco_warning_f3(logger(), "microservice %s failed: exited %d times within %s s, not relaunched until started",
                        name, decision.exitsInWindow, secondsText(record.settings.startLimit.window));
        if (record.settings.critical)
            criticalFailed(name);
    }
    retireLaunch(record);
    return false;
}

void MSManager::retireLaunch(MSProcess& record)
{
    record.retireToken();
    // What the exited process started goes with it before the next one runs:
    // its group, and what left the group but carries the launch's mark.
    endLeftovers(record.run);
    if (record.launch != 0)
    {
        exitedLaunches->add(record.launch);
        sweepExitedLaunches();
        releaseLaunch(record);
    }
}

std::string MSManager::relaunchFolder(const MSProcess& record) const
{
    // The library's documented rule is the host executable's folder; a host
    // whose home is elsewhere asks for the folder of the first launch.
    // A program with a working folder of its own always gets it back.
    if ((relaunchInLaunchFolder || !record.settings.workingDir.empty()) && !record.launchFolder.empty())
        return record.launchFolder;
    return executableFolder();
}

void MSManager::launchAgain(MSProcess& record)
{
    // The launch before has been retired: its token is dead whatever
    // becomes of this one.
    record.retireToken();
    record.reports.reset();
    record.tokens = nullptr;
    LaunchTokens::Issued issued;
    LaunchTokens* tokens = launchTokens->enabled() ? launchTokens.get() : nullptr;
    try
    {
        const unsigned long long launch = newLaunchId();
        if (tokens)
            issued = tokens->issue(programName(record.path), launch);
        record.relaunched(launchCaptured(record.path, record.settings, relaunchFolder(record), output.get(), launch,
                                         issued.token),
                          launch);
    }
    catch (...)
    {
        if (tokens)
            tokens->retire(issued.reports);
        record.relaunchFailed(currentExceptionText());
        throw;
    }
    record.reports = std::move(issued.reports);
    record.tokens = tokens;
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

void MSManager::launchNew(const std::string& path, const ProgramSettings& settings, const std::string& home,
                          const std::string& staleError)
{
    const bool launched = guarded(Poco::Message::PRIO_ERROR, "launching microservice " + path, [&] {
        try
        {
            Poco::SharedPtr<MSProcess> record =
                MSProcess::launchFirst(path, settings, launchFolderOf(settings, home), output.get(), staleError,
                                       launchTokens->enabled() ? launchTokens.get() : nullptr);
            poco_information_f2(logger(), "microservice %s launched, pid: %d", programName(path),
                                static_cast<int>(record->run.handle.id()));
            MutexLock lock(processMutex);
            processes.push_back(record);
        }
        catch (const Poco::Exception& e)
        {
            MutexLock lock(processMutex);
            fileUnlaunched(unlaunched(path, settings, ProgramState::Event::launchFailed, e.displayText()));
            throw;
        }
    });
    if (launched)
    {
        MutexLock lock(processMutex);
        launchFailures.remove_if([&](const LaunchFailure& f) { return f.path == path; });
    }
}

void MSManager::fileUnlaunched(LaunchFailure entry)
{
    launchFailures.remove_if([&](const LaunchFailure& f) { return f.path == entry.path; });
    launchFailures.push_back(std::move(entry));
}

void MSManager::launchListed(const std::list<std::string>& paths, const std::string& home, bool evenDisabled,
                             bool orderWaits)
{
    // Each program's settings first: one that is invalid or disabled is
    // filed, with its line, and neither its stale copies nor it are touched.
    std::list<std::string> launchable;
    std::map<std::string, ProgramSettings> settingsOf;
    for (const std::string& path : paths)
    {
        SettingsRead read = readProgramSettings(path);
        const std::string name = programName(path);
        MutexLock lock(processMutex);
        if (!read.error.empty())
        {
            poco_error_f2(logger(), "microservice %s not launched: %s", name, read.error);
            fileUnlaunched(unlaunched(path, read.settings, ProgramState::Event::settingsInvalid, read.error));
            continue;
        }
        if (!read.settings.enabled && !evenDisabled)
        {
            poco_information_f2(logger(), "microservice %s disabled in %s, not launched", name, read.settings.file);
            fileUnlaunched(unlaunched(path, read.settings, ProgramState::Event::settingsDisabled, std::string()));
            continue;
        }
        launchable.push_back(path);
        settingsOf[path] = std::move(read.settings);
    }
    // A program that waits for its start order has its stale copies ended
    // now all the same: none of them runs on meanwhile.
    const std::map<std::string, std::string> stale = endStaleCopies(launchable);
    if (orderWaits)
        fileWaiting(launchable, settingsOf, stale);
    for (const std::string& path : launchable)
    {
        const auto failed = stale.find(path);
        launchNew(path, settingsOf[path], home, failed == stale.end() ? std::string() : failed->second);
    }
    startOrderIfNeeded();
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

} // namespace qrn
