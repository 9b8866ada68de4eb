#include "supervisor/MSProcess.h"

#include <quarn/MSManager.h>

#include "supervisor/ChildOutput.h"
#include "supervisor/LaunchTokens.h"
#include "supervisor/SupervisorMark.h"
#include "supervisor/WatchWait.h"

#include <Poco/Exception.h>
#include <Poco/Path.h>

#include <algorithm>
#include <optional>

namespace qrn {

using Event = ProgramState::Event;

namespace {

// The launch a program's settings ask for: the environment file read now,
// so that a changed file is taken at the next launch; env_unset comes last
// and takes out what the file or env set as well.
LaunchRequest requestOf(const std::string& path, const ProgramSettings& settings, const std::string& folder)
{
    LaunchRequest request;
    request.path = path;
    request.folder = folder;
    request.args = settings.args;
    if (!settings.envFile.empty())
        request.set = readEnvironmentFile(settings.envFile);
    request.set.insert(request.set.end(), settings.env.begin(), settings.env.end());
    request.unset = settings.envUnset;
    request.set.erase(std::remove_if(request.set.begin(), request.set.end(),
                                     [&](const std::pair<std::string, std::string>& entry) {
                                         return std::find(request.unset.begin(), request.unset.end(), entry.first) !=
                                                request.unset.end();
                                     }),
                      request.set.end());
    request.user = settings.user;
    request.group = settings.group;
    request.limits = settings.limits;
    return request;
}

} // namespace

ChildProcess launchCaptured(const std::string& path, const ProgramSettings& settings, const std::string& folder,
                            ChildOutput* output, unsigned long long launch, const std::string& reportToken)
{
    // Read before the pipes are opened: a file that cannot be read fails
    // the launch with nothing to close.
    const bool plain = settings.file.empty() && reportToken.empty();
    LaunchRequest request;
    if (!settings.file.empty())
        request = requestOf(path, settings, folder);
    else
    {
        request.path = path;
        request.folder = folder;
    }
    if (!reportToken.empty())
    {
        // Last of `set`, which is applied after `unset`: the launch's own
        // token is what the program reports with, whatever its settings say.
        request.set.emplace_back(reportTokenVariable, reportToken);
    }
    ChildOutput::Pipes pipes;
    if (output)
        pipes = output->open(path, launch);
    try
    {
        std::shared_ptr<void> tree;
        std::optional<ChildProcess> run;
        if (plain)
            run.emplace(launchProgram(path, folder, &tree, pipes.out, pipes.err, launch));
        else
        {
            request.out = pipes.out;
            request.err = pipes.err;
            request.launch = launch;
            run.emplace(launchProgram(request, &tree));
        }
        run->tree = std::move(tree);
        ChildOutput::closeChildEnds(pipes);
        return std::move(*run);
    }
    catch (...)
    {
        ChildOutput::closeChildEnds(pipes);
        throw;
    }
}

std::string launchFolderOf(const ProgramSettings& settings, const std::string& home)
{
    if (settings.workingDir.empty())
        return home;
    Poco::Path folder(home);
    folder.makeDirectory();
    Poco::Path own(settings.workingDir);
    own.makeDirectory();
    folder.resolve(own);
    return folder.toString();
}

Poco::SharedPtr<MSProcess> MSProcess::launchFirst(const std::string& path, const ProgramSettings& settings,
                                                  const std::string& folder, ChildOutput* output,
                                                  const std::string& staleError, LaunchTokens* tokens)
{
    if (!staleError.empty())
        throw Poco::SystemException(staleError);
    const unsigned long long launch = newLaunchId();
    // Issued before the launch: the program may report at once.
    LaunchTokens::Issued issued;
    if (tokens)
        issued = tokens->issue(programName(path), launch);
    std::optional<ChildProcess> run;
    try
    {
        run.emplace(launchCaptured(path, settings, folder, output, launch, issued.token));
    }
    catch (...)
    {
        if (tokens)
            tokens->retire(issued.reports);
        throw;
    }
    Poco::SharedPtr<MSProcess> record(new MSProcess(path, std::move(*run)));
    record->reports = std::move(issued.reports);
    record->tokens = tokens;
    record->settings = settings;
    record->launch = launch;
    record->launchFolder = folder;
    record->exitWatch = watchExit(static_cast<long>(record->run.handle.id()));
    record->state.apply(Event::launched);
    return record;
}

int MSProcess::pollExit()
{
    const int code = exitCodeOf(run);
    if (code != -1 && state.apply(Event::exited))
    {
        exitSeen = std::chrono::steady_clock::now();
        // Whatever reports with its token now is not that process.
        retireToken();
    }
    return code;
}

void MSProcess::retireToken()
{
    if (tokens && reports)
        tokens->retire(reports);
}

bool MSProcess::countExit(int code)
{
    lastExit = code;
    lastExitAt = std::chrono::system_clock::now();
    if (std::chrono::steady_clock::now() - launchedSteady < MSManager::crashLoopWindow)
        ++quickExits;
    else
        quickExits = 0;
    if (crashLooping || quickExits < MSManager::crashLoopExits)
        return false;
    crashLooping = true;
    return true;
}

bool MSProcess::recovered(std::chrono::steady_clock::time_point now)
{
    if (!crashLooping || now - launchedSteady < MSManager::crashLoopWindow)
        return false;
    crashLooping = false;
    quickExits = 0;
    return true;
}

void MSProcess::relaunched(ChildProcess next, unsigned long long nextLaunch)
{
    run = std::move(next);
    launch = nextLaunch;
    exitWatch = watchExit(static_cast<long>(run.handle.id()));
    state.apply(Event::launched);
    launchError.clear();
    exitJudged = false;
    ++launches;
    launchedAt = std::chrono::system_clock::now();
    launchedSteady = std::chrono::steady_clock::now();
}

void MSProcess::relaunchFailed(std::string error)
{
    state.apply(Event::launchFailed);
    launchError = std::move(error);
    launchedSteady = std::chrono::steady_clock::now(); // the next try a period on
}

void MSProcess::startOver()
{
    quickExits = 0;
    crashLooping = false;
    pacer.startOver();
    relaunchDue = {};
}

void MSProcess::keepExit()
{
    if (run.exitCode == -1)
        return;
    lastExit = run.exitCode;
    lastExitAt = std::chrono::system_clock::now();
}

MSProgramStatus LaunchFailure::status() const
{
    MSProgramStatus st;
    st.path = path;
    st.name = programName(path);
    st.state = state.statusText();
    st.since = at;
    st.launchError = error;
    st.settingsFile = settings.file;
    st.settings = settingsForStatus(settings);
    st.critical = settings.critical;
    st.waitingFor = waitingFor;
    return st;
}

MSProgramStatus MSProcess::status() const
{
    MSProgramStatus st;
    st.path = path;
    st.name = programName(path);
    // As the watch last saw it (within its period): asking the system about
    // every process would make the status cost a system call a program.
    st.pid = static_cast<long>(run.handle.id());
    st.launches = launches;
    st.since = launchedAt;
    st.crashLooping = crashLooping;
    st.launchError = launchError;
    st.lastExit = lastExit;
    st.lastExitAt = lastExitAt;
    st.state = state.statusText();
    // The exit the watch has not handled yet is the last one.
    if (state.state() == ProgramState::State::exited)
    {
        st.lastExit = run.exitCode;
        st.lastExitAt = std::chrono::system_clock::now();
    }
    st.lastExitSignal = exitSignalName(st.lastExit);
    st.settingsFile = settings.file;
    st.settings = settingsForStatus(settings);
    st.critical = settings.critical;
    if (reports)
        st.guids = reports->guids();
    // As the health watch last saw it; nothing while no process runs.
    if (state.state() == ProgramState::State::running && healthLaunch == launch && launch != 0)
    {
        st.health = ProgramHealth::text(health.health());
        st.lapses = health.lapses();
        st.healthDetail = health.reason();
    }
    if (!settingsError.empty() && st.launchError.empty())
        st.launchError = "settings not applied: " + settingsError;
    // A relaunch held back by the back-off, beyond the watch's own pace.
    if (state.awaitsRelaunch())
    {
        const auto now = std::chrono::steady_clock::now();
        if (relaunchDue > now)
            st.nextLaunchAt = std::chrono::system_clock::now() +
                              std::chrono::duration_cast<std::chrono::system_clock::duration>(relaunchDue - now);
    }
    return st;
}

} // namespace qrn
