#include "MSManager.h"

#include "ChildOutput.h"
#include "ChildProcess.h"
#include "LogText.h"
#include "MSNotification.h"
#include "SupervisorMark.h"
#include "WatchWait.h"

#include "Folders.h"
#include "Guarded.h"
#include "JsonReply.h"
#include "Logging.h"
#include "NotificationCenter.h"
#include "ProcessCleaner.h"
#include "ProcessExit.h"
#include "ThreadPool.h"
#include "WebApiBasic.h"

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

void reply(Poco::Net::HTTPServerResponse& response, int code, const std::string& message)
{
    const std::string body = makeJsonDefault(code, message);
    response.send() << body;
}

// Formatted stream extraction: leading blanks skipped, reading stops at the
// first character that cannot continue the number.
template <typename T>
bool readNumber(const std::string& text, T& value)
{
    std::istringstream in(text);
    value = 0;
    in >> value;
    return !in.fail();
}

// The longest guid and ip a report may carry, in bytes. A guid is a UUID
// (36) in practice, and an IPv6 address with a zone id fits.
constexpr std::size_t maxReportedText = 64;

// Empty when `value` may be kept as the parameter `name` of a record;
// otherwise the reply that refuses it, and in `detail` what the error line
// adds. A control byte has no business in an address or a guid, and each of
// them ends up in log lines.
std::string textRefusal(const char* name, const std::string& value, std::string& detail)
{
    if (value.size() > maxReportedText)
    {
        detail = std::to_string(value.size()) + " bytes, at most " + std::to_string(maxReportedText);
        return std::string("parameter ") + name + " too long";
    }
    for (std::size_t i = 0; i < value.size(); ++i)
    {
        const auto c = static_cast<unsigned char>(value[i]);
        if (c < 0x20 || c == 0x7F)
        {
            char text[48];
            std::snprintf(text, sizeof text, "control byte 0x%02X at offset %u", static_cast<unsigned>(c),
                          static_cast<unsigned>(i));
            detail = text;
            return std::string("parameter ") + name + " invalid";
        }
    }
    return std::string();
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Whether the field name text[begin, end) of a query reads as "token" once
// decoded, in any letter case: a client that gets the letter case wrong must
// not have its secret logged either. A name that cannot be decoded counts as
// one, for the same reason.
bool namesToken(const std::string& text, std::size_t begin, std::size_t end)
{
    static const char word[] = "token";
    // Five characters, each of them plain or "%XX".
    if (end - begin < 5 || end - begin > 15)
        return false;
    std::size_t n = 0;
    for (std::size_t i = begin; i < end; ++i, ++n)
    {
        char c = text[i];
        if (c == '%')
        {
            const int hi = end - i > 2 ? hexValue(text[i + 1]) : -1;
            const int lo = end - i > 2 ? hexValue(text[i + 2]) : -1;
            if (hi < 0 || lo < 0)
                return true;
            c = static_cast<char>(hi * 16 + lo);
            i += 2;
        }
        if (n >= 5 || (c | 0x20) != word[n])
            return false;
    }
    return n == 5;
}

// `uri` with the value of every token field of its query replaced by "***".
std::string withTokenHidden(const std::string& uri)
{
    const std::size_t query = uri.find('?');
    if (query == std::string::npos)
        return uri;
    const std::size_t end = std::min(uri.find('#', query + 1), uri.size());
    std::string out;
    std::size_t copied = 0;
    for (std::size_t pos = query + 1; pos < end;)
    {
        const std::size_t amp = std::min(uri.find('&', pos), end);
        // Looked for within the field only: a query of many fields without
        // '=' must not cost a scan to its end for each of them.
        const auto field = uri.begin() + static_cast<std::ptrdiff_t>(pos);
        const std::size_t eq =
            pos + static_cast<std::size_t>(std::find(field, uri.begin() + static_cast<std::ptrdiff_t>(amp), '=') - field);
        if (eq < amp && namesToken(uri, pos, eq))
        {
            out.append(uri, copied, eq + 1 - copied);
            out += "***";
            copied = amp;
        }
        pos = amp + 1;
    }
    if (copied == 0)
        return uri;
    out.append(uri, copied, std::string::npos);
    return out;
}

// Whether `given` equals `expected`, in a time that depends on the length of
// `expected` only: timing refusals tells a client nothing about how much of
// its guess was right.
bool sameSecret(const std::string& given, const std::string& expected)
{
    unsigned char diff = given.size() == expected.size() ? 0 : 1;
    for (std::size_t i = 0; i < expected.size(); ++i)
        diff |= static_cast<unsigned char>(expected[i] ^ (i < given.size() ? given[i] : 0));
    return diff == 0;
}

// What a throttled line adds about the lines it stands for.
std::string heldBackText(unsigned long long heldBack)
{
    return heldBack == 0 ? std::string()
                         : "; " + std::to_string(heldBack) + " more refused since the last such line";
}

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

// What the report route keeps beside the table of records.
//
// Posting a report restarts the plugin of its guid, which takes far longer
// than answering the report. With a pool job per report, a client reporting
// in a loop queued restarts faster than they ran, and the plugin went on
// being restarted long after the reports had stopped, with addresses long
// replaced. So each guid has at most one job, queued or running, and a slot
// with the values of its latest report not yet posted: a report that finds
// a job for its guid only replaces the slot's values. The job posts the slot
// and, when a report filled it again meanwhile, queues itself once more
// (behind the jobs of other guids) to post that too. Reports that come
// slower than their restarts are each posted; a burst is posted as the
// restarts that fit in it plus one with its last values, and the last
// notification of a guid always carries its last report.
struct MSManager::ReportState
{
    struct Slot
    {
        std::string ip;
        unsigned short port = 0;
        int type = 0;
        bool filled = false; ///< holds values not yet posted
    };

    std::mutex slotMutex;
    /// An entry exists while a job for its guid is queued or running, so the
    /// table holds no more entries than there are records.
    std::unordered_map<std::string, Slot> slots;

    std::mutex tokenMutex;
    std::string token;

    LogThrottle tooManyLines;
    LogThrottle tokenLines;

    bool tokenAccepts(const std::unordered_map<std::string, std::string>& params)
    {
        std::lock_guard<std::mutex> lock(tokenMutex);
        if (token.empty())
            return true;
        const auto it = params.find("token");
        return it != params.end() && sameSecret(it->second, token);
    }

    /// Puts the values of a report in the guid's slot; true when no job for
    /// the guid is there and the caller must schedule one.
    bool fill(const std::string& guid, const std::string& ip, unsigned short port, int type)
    {
        std::lock_guard<std::mutex> lock(slotMutex);
        const auto inserted = slots.try_emplace(guid);
        Slot& slot = inserted.first->second;
        slot.ip = ip;
        slot.port = port;
        slot.type = type;
        slot.filled = true;
        return inserted.second;
    }

    /// Queues the job of `guid`. When the pool cannot take it, the guid's
    /// entry goes, so that its next report schedules anew, and the failure
    /// is thrown.
    static void schedule(const std::shared_ptr<ReportState>& state, const std::string& guid)
    {
        try
        {
            ThreadPool::defaultPool().start([state, guid] { run(state, guid); });
        }
        catch (...)
        {
            std::lock_guard<std::mutex> lock(state->slotMutex);
            state->slots.erase(guid);
            throw;
        }
    }

    static void run(const std::shared_ptr<ReportState>& state, const std::string& guid)
    {
        Slot taken;
        {
            std::lock_guard<std::mutex> lock(state->slotMutex);
            const auto it = state->slots.find(guid);
            if (it == state->slots.end())
                return;
            taken.ip = std::move(it->second.ip);
            taken.port = it->second.port;
            taken.type = it->second.type;
            taken.filled = it->second.filled;
            it->second.filled = false;
        }
        try
        {
            if (taken.filled)
                post(guid, taken);
        }
        catch (...)
        {
            // An observer that throws must not leave the entry behind: the
            // guid would never be posted again.
            handOn(state, guid);
            throw;
        }
        handOn(state, guid);
    }

    static void post(const std::string& guid, const Slot& slot)
    {
        Poco::AutoPtr<MSNotification> notification(new MSNotification);
        notification->setIp(slot.ip);
        notification->setPort(slot.port);
        notification->setType(slot.type);
        notification->setGuid(guid);
        NotificationCenter::defaultCenter().postNotification(notification.cast<Poco::Notification>());
    }

    /// After a post: queues the job again when a report came meanwhile,
    /// else ends the guid's entry.
    static void handOn(const std::shared_ptr<ReportState>& state, const std::string& guid)
    {
        {
            std::lock_guard<std::mutex> lock(state->slotMutex);
            const auto it = state->slots.find(guid);
            if (it == state->slots.end())
                return;
            if (!it->second.filled)
            {
                state->slots.erase(it);
                return;
            }
        }
        try
        {
            schedule(state, guid);
        }
        catch (const std::exception& e)
        {
            poco_critical_f2(logger(), "report of guid %s not posted: %s", logText(guid), std::string(e.what()));
        }
        catch (...)
        {
            poco_critical_f1(logger(), "report of guid %s not posted", logText(guid));
        }
    }
};

MSManager::MSManager() : watchWait(std::make_unique<WatchWait>()), reportState(std::make_shared<ReportState>()) {}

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

Poco::SharedPtr<MSProperty> MSManager::getMSProperty(std::string guid)
{
    std::lock_guard<std::mutex> lock(propertyMutex);
    const auto it = properties.find(guid);
    if (it != properties.end())
        return it->second;
    poco_error_f1(logger(), "guid '%s' not exist", logText(guid));
    return Poco::SharedPtr<MSProperty>();
}

void MSManager::setReportToken(std::string token)
{
    std::lock_guard<std::mutex> lock(reportState->tokenMutex);
    reportState->token = std::move(token);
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

std::vector<MSReportStatus> MSManager::reportStatus()
{
    std::vector<MSReportStatus> out;
    std::lock_guard<std::mutex> lock(propertyMutex);
    out.reserve(properties.size());
    for (const auto& entry : properties)
    {
        MSReportStatus st;
        st.guid = entry.first;
        if (entry.second)
            std::tie(st.ip, st.port) = entry.second->address();
        const auto seen = reportsSeen.find(entry.first);
        if (seen != reportsSeen.end())
        {
            st.type = seen->second.type;
            st.lastReport = seen->second.at;
        }
        out.push_back(std::move(st));
    }
    std::sort(out.begin(), out.end(), [](const MSReportStatus& a, const MSReportStatus& b) { return a.guid < b.guid; });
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

void MSManager::reportProcess(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                              const std::unordered_map<std::string, std::string>& params)
{
    // Every report logs this line, so it is built by plain concatenation:
    // Poco::format parses its format string on every call.
    poco_information(logger(), "report recieved: " + logText(withTokenHidden(request.getURI())));

    ReportState& state = *reportState;
    // First: a reporter without the token learns nothing of what the route
    // would make of its report.
    if (!state.tokenAccepts(params))
    {
        unsigned long long heldBack = 0;
        if (state.tokenLines.admit(heldBack))
        {
            poco_error(logger(), "token invalid, report refused" + heldBackText(heldBack));
        }
        reply(response, -1, "token invalid");
        return;
    }

    static const char* const required[] = {"ip", "port", "type", "guid"};
    for (const char* name : required)
    {
        if (params.find(name) == params.end())
        {
            reply(response, -1, std::string("parameter ") + name + " must specified");
            return;
        }
    }
    const std::string ip = params.at("ip");
    const std::string portText = params.at("port");
    const std::string typeText = params.at("type");
    const std::string guid = params.at("guid");

    unsigned short reportedPort = 0;
    if (!readNumber(portText, reportedPort))
    {
        poco_error_f1(logger(), "port number invalid: %s", logText(portText));
        reply(response, -1, "port number invalid");
        return;
    }
    int type = 0;
    if (!readNumber(typeText, type))
    {
        poco_error_f1(logger(), "type number invalid: %s", logText(typeText));
        reply(response, -1, "type number invalid");
        return;
    }

    const std::pair<const char*, const std::string*> texts[] = {{"ip", &ip}, {"guid", &guid}};
    for (const auto& text : texts)
    {
        std::string detail;
        const std::string refusal = textRefusal(text.first, *text.second, detail);
        if (!refusal.empty())
        {
            poco_error(logger(), refusal + ": " + detail);
            reply(response, -1, refusal);
            return;
        }
    }

    bool full = false;
    bool schedule = false;
    {
        std::lock_guard<std::mutex> lock(propertyMutex);
        auto it = properties.find(guid);
        if (it != properties.end())
        {
            if (it->second)
                it->second->update(ip, reportedPort);
        }
        else if (properties.size() >= maxMicroservices)
            full = true;
        else
            properties.emplace(guid, Poco::SharedPtr<MSProperty>(new MSProperty(ip, reportedPort)));
        // Under the table's lock, so that the slot ends with the values the
        // record ends with when reports of one guid race.
        if (!full)
        {
            schedule = state.fill(guid, ip, reportedPort, type);
            reportsSeen[guid] = ReportSeen{type, std::chrono::system_clock::now()};
        }
    }
    if (full)
    {
        unsigned long long heldBack = 0;
        if (state.tooManyLines.admit(heldBack))
        {
            poco_error(logger(), "too many microservices: " + std::to_string(maxMicroservices) +
                                     " recorded, report of a new guid refused" + heldBackText(heldBack));
        }
        reply(response, -1, "too many microservices");
        return;
    }
    if (schedule)
        ReportState::schedule(reportState, guid);

    // POCO's debug macros are compiled out of release builds.
    if (logger().debug())
        logger().debug("report accepted: guid " + logText(guid) + ", ip " + logText(ip) + ", port " +
                           std::to_string(reportedPort) + ", type " + std::to_string(type),
                       __FILE__, __LINE__);
    reply(response, 0, "success");
}

} // namespace qrn
