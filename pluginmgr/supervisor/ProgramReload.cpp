// A reload: the "microservices" folder and every program's settings read
// again. What was added is launched, what is gone is ended, a program whose
// settings changed how it is launched is restarted gracefully (its signal,
// its grace), and everything else keeps running untouched.
#include <quarn/MSManager.h>

#include "supervisor/ExitedLaunches.h"
#include "supervisor/ManagerParts.h"
#include "supervisor/MSProcess.h"
#include "supervisor/ProgramListing.h"
#include "supervisor/ProgramSettings.h"

#include "base/Guarded.h"
#include <quarn/Folders.h>

#include <Poco/Logger.h>

#include <iterator>
#include <list>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace qrn {

using State = ProgramState::State;
using Event = ProgramState::Event;

ProgramListing MSManager::listPrograms()
{
    return listProgramFiles(getCurrentChildPath("microservices"));
}

void MSManager::fileSkipped(const std::vector<SkippedFile>& skipped)
{
    for (const SkippedFile& file : skipped)
    {
        // One that runs (its file changed under it) keeps its record.
        bool hasRecord = false;
        for (const auto& record : processes)
            hasRecord = hasRecord || (record && record->path == file.path);
        if (hasRecord)
            continue;
        poco_warning_f2(logger(), "microservice file %s skipped: %s", file.path, file.reason);
        LaunchFailure entry;
        entry.path = file.path;
        entry.error = file.reason;
        entry.at = std::chrono::system_clock::now();
        fileUnlaunched(std::move(entry));
    }
}

bool MSManager::reload()
{
    std::vector<SettingsRestart> restarts;
    bool done = false;
    {
        MutexLock control(controlMutex);
        if (!started || stopped)
        {
            poco_error(logger(), "supervisor not started or stopped, reload ignored");
            return false;
        }
        done = guarded(Poco::Message::PRIO_ERROR, "reloading the microservices folder", [&] {
            heldByCaller(controlMutex);
            const ProgramListing listing = listPrograms();
            std::set<std::string> listed(listing.programs.begin(), listing.programs.end());
            for (const SkippedFile& file : listing.skipped)
                listed.insert(file.path);
            std::set<std::string> known;
            {
                MutexLock lock(processMutex);
                known = dropRemoved(listed);
                // The skipped ones are listed again, each with its line.
                for (const SkippedFile& file : listing.skipped)
                    known.insert(file.path);
                fileSkipped(listing.skipped);
            }
            const std::string home = getCurrentPath();
            restarts = rereadSettings(home, known);
            // Launched without the table lock: ending a stale copy may take
            // seconds, and the watch must go on relaunching meanwhile.
            std::list<std::string> added;
            for (const std::string& path : listing.programs)
                if (!known.count(path))
                    added.push_back(path);
            launchListed(added, home, false, true);
            startWatchIfNone();
        });
    }
    // Each restart waits for its program's grace with no lock held: the
    // host's stop may begin meanwhile, and ends them all the same.
    for (SettingsRestart& restart : restarts)
        restartForSettings(restart);
    return done;
}

std::vector<MSManager::SettingsRestart> MSManager::rereadSettings(const std::string& home, std::set<std::string>& known)
{
    // The files are read without the table lock, then applied under it.
    std::vector<Poco::SharedPtr<MSProcess>> records;
    std::vector<std::string> held;
    {
        MutexLock lock(processMutex);
        for (const auto& record : processes)
            if (record)
                records.push_back(record);
        for (const LaunchFailure& entry : launchFailures)
            if (entry.state.state() == State::disabled || entry.state.state() == State::invalidSettings ||
                entry.state.state() == State::waiting)
                held.push_back(entry.path);
    }
    // A program kept from its launch by its settings is launched with the
    // others added once its settings allow it.
    for (const std::string& path : held)
    {
        const SettingsRead read = readProgramSettings(path);
        MutexLock lock(processMutex);
        for (LaunchFailure& entry : launchFailures)
        {
            if (entry.path != path)
                continue;
            if (entry.state.state() == State::waiting)
            {
                // It waits on with its new order; settings that keep it
                // from a launch end the wait.
                entry.settings = read.settings;
                if (!read.error.empty())
                {
                    poco_error_f2(logger(), "microservice %s not launched: %s", programName(path), read.error);
                    entry.error = read.error;
                    entry.state.apply(Event::settingsInvalid);
                }
                else if (!read.settings.enabled)
                {
                    poco_information_f2(logger(), "microservice %s disabled in %s, not launched", programName(path),
                                        read.settings.file);
                    entry.state.apply(Event::settingsDisabled);
                }
                continue;
            }
            if (read.error.empty() && read.settings.enabled)
                known.erase(path);
            else if (!read.error.empty())
            {
                poco_error_f2(logger(), "microservice %s not launched: %s", programName(path), read.error);
                entry.error = read.error;
                entry.settings = read.settings;
            }
            else
                entry.settings = read.settings;
        }
    }
    std::vector<SettingsRestart> restarts;
    for (auto& record : records)
    {
        SettingsRead read = readProgramSettings(record->path);
        const std::string name = programName(record->path);
        MutexLock lock(processMutex);
        if (!read.error.empty())
        {
            // It runs on as it was: an operator's typo must not take down a
            // program that works. The status shows why its file was not taken.
            if (record->settingsError != read.error)
            {
                poco_error_f2(logger(), "microservice %s runs on with its settings as they were: %s", name, read.error);
            }
            record->settingsError = read.error;
            continue;
        }
        record->settingsError.clear();
        if (read.settings == record->settings)
            continue;
        const State state = record->state.state();
        const bool held = record->state.held() && state != State::disabled;
        if (read.settings.sameLaunch(record->settings) || held)
        {
            // Only what the watch and the stop read changed, or nothing runs
            // that a new launch would replace: taken for the next exit, stop
            // or start.
            poco_information_f1(logger(), "microservice %s settings changed, applied without a restart", name);
            record->launchFolder = launchFolderOf(read.settings, home);
            record->settings = std::move(read.settings);
            if (!record->settings.enabled)
                record->state.apply(Event::settingsDisabled);
            continue;
        }
        if (state == State::stopping || state == State::stoppingByRequest || state == State::ended)
            continue;
        poco_information_f1(logger(), "microservice %s settings changed, restart it", name);
        restarts.push_back(SettingsRestart{record, std::move(read.settings), "with its new settings"});
    }
    return restarts;
}

void MSManager::restartForSettings(SettingsRestart& restart)
{
    Poco::SharedPtr<MSProcess>& record = restart.record;
    std::chrono::milliseconds grace{0};
    bool wait = false;
    {
        MutexLock control(controlMutex);
        if (stopped)
            return;
        MutexLock lock(processMutex);
        // A disabled record has nothing to stop.
        if (record->state.state() != State::disabled)
            wait = !beginStop(*record, false, grace);
    }
    if (wait)
        finishStop(record, grace, false);
    MutexLock control(controlMutex);
    if (stopped)
        return;
    MutexLock lock(processMutex);
    // Gone meanwhile (removed, or the host stops), or started by an
    // operator: then the new settings come with the next launch.
    bool listed = false;
    for (const auto& one : processes)
        listed = listed || one == record;
    if (!listed)
        return;
    const std::string name = programName(record->path);
    record->launchFolder = launchFolderOf(restart.settings, getCurrentPath());
    record->settings = std::move(restart.settings);
    if (!record->state.held())
        return;
    if (!record->settings.enabled)
    {
        record->state.apply(Event::settingsDisabled);
        poco_information_f2(logger(), "microservice %s disabled in %s, not launched", name, record->settings.file);
        return;
    }
    record->state.apply(Event::startAsked);
    record->startOver();
    const bool launched = guarded(Poco::Message::PRIO_ERROR, "relaunching microservice " + record->path, [&] {
        heldByCaller(processMutex);
        retireLaunch(*record);
        launchAgain(*record);
    });
    if (launched)
    {
        poco_information_f3(logger(), "microservice %s relaunched %s, pid: %ld", name, restart.why,
                            static_cast<long>(record->run.handle.id()));
    }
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
                        record->retireToken();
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
        {
            // Stopped by an operator: not tried again until started. One
            // that waits for its start order waits on.
            if (failure.state.held() || failure.state.state() == State::waiting)
                known.insert(failure.path);
            return false;
        }
        poco_information_f1(logger(), "microservice %s removed", programName(failure.path));
        return true;
    });
    return known;
}

} // namespace qrn
