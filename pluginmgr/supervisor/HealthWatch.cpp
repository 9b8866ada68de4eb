// The health thread and the graceful restart it asks for (MSManager's part
// of it, restartForHealth, is here too: it is the control restart's stop
// and launch, without the operator's lines).
#include "supervisor/HealthWatch.h"

#include <quarn/MSManager.h>

#include "supervisor/HealthProbe.h"
#include "supervisor/ManagerParts.h"
#include "supervisor/MSProcess.h"
#include "supervisor/ProgramHealth.h"
#include "supervisor/ProgramSettings.h"

#include "base/Guarded.h"
#include "base/LogText.h"

#include <Poco/Logger.h>

#include <algorithm>

namespace qrn {

using Health = ProgramHealth::Health;
using State = ProgramState::State;
using Event = ProgramState::Event;
using std::chrono::milliseconds;

namespace {

// A poll cannot be woken by stop(): its wait is cut to this, so that the
// host's stop never waits long for the health thread.
constexpr milliseconds probeStepSlice{200};

} // namespace

// What a probe in flight was started for. The shared pointer keeps the record alive if it leaves
// the process table meanwhile, and the launch number tells a late result from one for the present
// launch.
struct HealthWatch::Pending
{
    Poco::SharedPtr<MSProcess> record;
    unsigned long long launch = 0;
    std::string target;
};

HealthWatch::HealthWatch(MSManager& supervisor) : supervisor_(supervisor), probes_(std::make_unique<HealthProbes>())
{
}

HealthWatch::~HealthWatch()
{
    stop();
}

void HealthWatch::setDefaultLease(milliseconds every, int lapses)
{
    defaultEveryMs_ = std::max<long long>(0, every.count());
    defaultLapses_ = std::max(0, lapses);
}

bool HealthWatch::wanted(const Records& records) const
{
    if (defaultEveryMs_ > 0)
        return true;
    return std::any_of(records.begin(), records.end(), [](const Poco::SharedPtr<MSProcess>& record) {
        return record && HealthRules::of(record->settings, milliseconds(0), 0).watched();
    });
}

void HealthWatch::startIfWanted(const Records& records)
{
    {
        MutexLock lock(mutex_);
        if (started_)
            return;
    }
    if (!wanted(records))
        return;
    // Checked again because the lock was let go while the records were looked through: another
    // caller may have started the threads, or stop may have set started_ to keep them from
    // starting.
    MutexLock lock(mutex_);
    if (started_)
        return;
    started_ = true;
    thread_ = std::thread(&HealthWatch::run, this);
    restarter_ = std::thread(&HealthWatch::restartLoop, this);
}

// Swaps the threads out under the lock but joins them without it, since both may need mutex_
// before they end. For the same reason the caller must hold neither processMutex nor controlMutex,
// and must not be one of the two threads, as a listener would be. A second call finds nothing to
// join and returns.
void HealthWatch::stop()
{
    std::thread watch;
    std::thread restarter;
    {
        MutexLock lock(mutex_);
        ending_ = true;
        // None is started after the stop.
        started_ = true;
        restarts_.clear();
        watch.swap(thread_);
        restarter.swap(restarter_);
    }
    wake_.notify_all();
    if (watch.joinable())
        watch.join();
    if (restarter.joinable())
        restarter.join();
}

// Takes turns between a look at the records and a wait. Results of one step are judged by the next
// look, which also starts new probes, so probes_ is used by this thread alone and needs no lock.
// If look throws, wait keeps lookPeriod and the loop goes on.
void HealthWatch::run()
{
    std::vector<HealthProbes::Result> results;
    while (!ending_)
    {
        std::vector<MSResponsivenessChange> changes;
        milliseconds wait = lookPeriod;
        guarded(Poco::Message::PRIO_ERROR, "watching the health of the microservices",
                [&] { wait = look(results, changes); });
        results.clear();
        if (!changes.empty())
        {
            Listener listener;
            {
                MutexLock lock(mutex_);
                listener = listener_;
            }
            if (listener)
                for (const MSResponsivenessChange& change : changes)
                    guarded(Poco::Message::PRIO_ERROR, "telling the plugins of microservice " + change.program,
                            [&] { listener(change); });
        }
        if (ending_)
            break;
        if (probes_->inFlight() > 0)
        {
            guarded(Poco::Message::PRIO_ERROR, "probing the microservices",
                    [&] { results = probes_->step(std::min(wait, probeStepSlice)); });
            continue;
        }
        UniqueLock lock(mutex_);
        // A queued restart notifies the same condition variable; the predicate puts this thread
        // back to sleep unless the watch is ending.
        wake_.wait_for(lock.native(), wait, [&]() QRN_REQUIRES(mutex_) { return ending_.load(); });
    }
}

// Applies the results of ended probes, then brings each record's health up to date and starts
// probes that are due, all under processMutex. Gives the time until the next check, at most about
// lookPeriod.
milliseconds HealthWatch::look(std::vector<HealthProbes::Result>& results, std::vector<MSResponsivenessChange>& changes)
{
    const auto now = std::chrono::steady_clock::now();
    auto next = now + lookPeriod;
    const milliseconds defaultEvery(defaultEveryMs_.load());
    const int defaultLapses = defaultLapses_.load();
    MutexLock lock(supervisor_.processMutex);
    for (const HealthProbes::Result& result : results)
    {
        const auto it = inFlight_.find(result.id);
        if (it == inFlight_.end())
            continue;
        Pending pending = it->second;
        inFlight_.erase(it);
        MSProcess& record = *pending.record;
        // A result for a launch that has gone since says nothing of this one.
        if (record.launch == pending.launch && record.healthLaunch == pending.launch)
            record.health.probed(now, pending.target, result.failure);
    }
    for (Poco::SharedPtr<MSProcess>& one : supervisor_.processes)
    {
        if (!one || !follow(*one, HealthRules::of(one->settings, defaultEvery, defaultLapses)))
            continue;
        MSProcess& record = *one;
        const std::optional<LaunchReports::Report> last = record.reports->last();
        record.health.leaseAt(now, last ? std::optional<ProgramHealth::TimePoint>(last->at) : std::nullopt);
        if (last && record.health.probeDue(now))
            probe(one, *last, now);
        noteChanges(one, changes);
        if (const std::optional<ProgramHealth::TimePoint> check = record.health.nextCheck())
            next = std::min(next, *check);
    }
    // The cast drops fractions, so one millisecond is added to avoid waking just before the check:
    // 2.7 ms ahead gives 3. A check already past gives 1, never zero or less.
    return std::max(milliseconds(1), std::chrono::duration_cast<milliseconds>(next - now) + milliseconds(1));
}

// Ties record.health to the present launch and rules, and says whether to watch the record. look
// uses record.reports unchecked after a true, so a record without reports must get false.
bool HealthWatch::follow(MSProcess& record, const HealthRules& rules)
{
    if (record.state.state() != State::running || record.launch == 0)
    {
        // Nothing runs that could answer: its next launch starts over.
        record.health = ProgramHealth();
        record.healthLaunch = 0;
        record.unresponsive = false;
        return false;
    }
    if (record.healthLaunch == record.launch && rules == record.health.rules())
        return rules.watched();
    // Only a new launch clears what was told and asked. New rules within one launch start the
    // counting over but keep both flags, so a program told to be unresponsive can still be told
    // responsive again.
    if (record.healthLaunch != record.launch)
    {
        record.healthLaunch = record.launch;
        record.healthRestartAsked = false;
        record.unresponsive = false;
    }
    record.health = ProgramHealth();
    if (rules.watched() && !record.reports)
    {
        // Without launch tokens no report can be known as this program's:
        // a lease would lapse for ever, a probe would have no address.
        if (!record.healthUnwatchedSaid)
        {
            poco_warning_f1(logger(),
                            "microservice %s has a lease or probe that is not watched: launch tokens are off, "
                            "so no report is known as its own",
                            programName(record.path));
        }
        record.healthUnwatchedSaid = true;
        return false;
    }
    if (rules.watched())
        record.health = ProgramHealth(rules, record.launchedSteady);
    return rules.watched();
}

void HealthWatch::probe(Poco::SharedPtr<MSProcess>& one, const LaunchReports::Report& last,
                        std::chrono::steady_clock::time_point now)
{
    MSProcess& record = *one;
    // One probe at a time for a launch; one still out for an earlier launch does not hold up the
    // new one.
    const bool probing = std::any_of(inFlight_.begin(), inFlight_.end(), [&](const auto& entry) {
        return entry.second.record.get() == &record && entry.second.launch == record.launch;
    });
    if (probing)
        return;
    const HealthProbe& rules = record.health.rules().probe;
    HealthProbes::Request request;
    request.id = nextProbeId_;
    request.kind = rules.kind;
    request.ip = last.ip;
    request.port = last.port;
    request.path = rules.path;
    request.timeout = rules.timeout;
    // No room: tried again at the next look.
    if (!probes_->start(request, now))
        return;
    // Only a probe that was taken uses up an id and is marked as started, so one refused for lack
    // of room stays due.
    ++nextProbeId_;
    record.health.probeStarted(now);
    inFlight_.emplace(request.id, Pending{one, record.launch, last.ip + ":" + std::to_string(last.port)});
}

// Runs under the processMutex that look holds. Only a difference from the flag in the record is
// told, so a lasting state gives one log line and one change.
void HealthWatch::noteChanges(Poco::SharedPtr<MSProcess>& one, std::vector<MSResponsivenessChange>& changes)
{
    MSProcess& record = *one;
    const bool unresponsive = record.health.health() == Health::unresponsive;
    const std::string name = programName(record.path);
    if (unresponsive != record.unresponsive)
    {
        record.unresponsive = unresponsive;
        MSResponsivenessChange change;
        change.program = name;
        change.guids = record.reports->guids();
        change.responsive = !unresponsive;
        if (unresponsive)
        {
            change.lapses = record.health.lapses();
            change.reason = record.health.reason();
            poco_warning_f2(logger(), "microservice %s unresponsive: %s", name, change.reason);
        }
        else
        {
            poco_information_f1(logger(), "microservice %s responsive again", name);
        }
        changes.push_back(std::move(change));
    }
    // Asked once for each launch: follow clears the flag when a new one appears. The restart is
    // queued because its grace would hold up the watch of all other programs.
    if (record.health.restartDue() && !record.healthRestartAsked)
    {
        record.healthRestartAsked = true;
        poco_warning_f3(logger(), "microservice %s restarted gracefully after %d lapses: %s", name,
                        record.health.lapses(), record.health.reason());
        {
            // mutex_ is taken inside processMutex here, so processMutex must never be asked for
            // while mutex_ is held.
            MutexLock own(mutex_);
            restarts_.emplace_back(one, record.launch);
        }
        // Both threads wait on wake_: notify_one could reach only the watch, which would sleep on
        // and leave the restart queued.
        wake_.notify_all();
    }
}

// Carries out queued restarts one after another, so a long grace delays the next restart but not
// the watch. An end asked for wins over entries still queued.
void HealthWatch::restartLoop()
{
    for (;;)
    {
        Poco::SharedPtr<MSProcess> record;
        unsigned long long launch = 0;
        {
            UniqueLock lock(mutex_);
            wake_.wait(lock.native(), [&]() QRN_REQUIRES(mutex_) { return ending_.load() || !restarts_.empty(); });
            if (ending_)
                return;
            record = restarts_.front().first;
            launch = restarts_.front().second;
            restarts_.pop_front();
        }
        guarded(Poco::Message::PRIO_ERROR, "restarting microservice " + record->path,
                [&] { supervisor_.restartForHealth(record, launch, ending_); });
    }
}

void MSManager::setDefaultLease(std::chrono::milliseconds every, int lapses)
{
    healthWatch->setDefaultLease(every, lapses);
}

void MSManager::setResponsivenessListener(std::function<void(const MSResponsivenessChange&)> listener)
{
    healthWatch->setListener(std::move(listener));
}

// Stops and relaunches in two locked stretches with the grace between them. controlMutex is taken
// before processMutex both times. `ending` is a reference to the watch's own flag, so a stop
// during the grace is seen by the second check.
void MSManager::restartForHealth(Poco::SharedPtr<MSProcess> record, unsigned long long launch,
                                 const std::atomic<bool>& ending)
{
    std::chrono::milliseconds grace{0};
    bool wait = false;
    {
        MutexLock control(controlMutex);
        if (stopped || ending)
            return;
        MutexLock lock(processMutex);
        const bool listed = std::find(processes.begin(), processes.end(), record) != processes.end();
        // An operator or the watch got there first: what runs now is
        // another launch, or none.
        if (!listed || record->launch != launch || record->state.state() != State::running)
            return;
        wait = !beginStop(*record, false, grace);
    }
    // Neither lock is held across the grace.
    if (wait)
        finishStop(record, grace, false);
    MutexLock control(controlMutex);
    if (stopped || ending)
        return;
    // Much may have happened while the locks were free: the record may have been removed, or
    // started again by someone else. Only one that is still listed and stopped is relaunched.
    MutexLock lock(processMutex);
    if (std::find(processes.begin(), processes.end(), record) == processes.end() ||
        record->state.state() != State::stopped)
        return;
    record->state.apply(Event::startAsked);
    const std::string name = programName(record->path);
    const bool launched = guarded(Poco::Message::PRIO_ERROR, "relaunching microservice " + record->path, [&] {
        heldByCaller(processMutex);
        retireLaunch(*record);
        launchAgain(*record);
    });
    if (launched)
    {
        poco_information_f2(logger(), "microservice %s relaunched after its graceful restart, pid: %ld", name,
                            static_cast<long>(record->run.handle.id()));
    }
}

} // namespace qrn
