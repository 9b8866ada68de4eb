/*
 * Judges one launch by two separate measures, a lease on its reports and a row of probe results,
 * and merges them into one verdict, a reason and an answer on whether to restart. The caller
 * supplies the times: leaseAt refreshes the lease's figures, while probeDue, probeStarted and
 * probed drive the probe. The remaining questions only read what those calls left behind, so the
 * lease's part of an answer is as old as the last leaseAt.
 */
#include "supervisor/ProgramHealth.h"

#include <algorithm>

namespace qrn {

using Health = ProgramHealth::Health;
using std::chrono::milliseconds;

// A program not expected to report keeps a lease of 0, so only its probe counts. A lease of its
// own brings its own number of lapses; the host's two values are used together or not at all.
// Negative values become 0, which switches that part off.
HealthRules HealthRules::of(const ProgramSettings& settings, milliseconds defaultEvery, int defaultLapses)
{
    HealthRules rules;
    rules.probe = settings.probe;
    if (!settings.lease.expected)
        return rules;
    if (settings.lease.every)
    {
        rules.leaseEvery = std::max(milliseconds(0), *settings.lease.every);
        rules.leaseLapses = std::max(0, settings.lease.lapses);
    }
    else
    {
        rules.leaseEvery = std::max(milliseconds(0), defaultEvery);
        rules.leaseLapses = std::max(0, defaultLapses);
    }
    return rules;
}

const char* ProgramHealth::text(Health health)
{
    switch (health)
    {
    case Health::unwatched:
        return "";
    case Health::starting:
        return "starting";
    case Health::responsive:
        return "responsive";
    case Health::unresponsive:
        return "unresponsive";
    }
    return "";
}

// The first probe is due at the launch itself, even within the grace.
ProgramHealth::ProgramHealth(HealthRules rules, TimePoint launchedAt)
    : rules_(std::move(rules)), launchedAt_(launchedAt), leaseBase_(launchedAt), nextProbe_(launchedAt)
{
    // Settings are checked when read; these keep a row of made-up numbers
    // from dividing by zero or never counting.
    rules_.probe.failures = std::max(1, rules_.probe.failures);
    rules_.probe.successes = std::max(1, rules_.probe.successes);
}

void ProgramHealth::leaseAt(TimePoint now, std::optional<TimePoint> lastReport)
{
    if (!rules_.hasLease())
        return;
    reported_ = lastReport.has_value();
    // A report from before this launch (a clock the caller mixed up) counts
    // from the launch.
    leaseBase_ = reported_ ? std::max(*lastReport, launchedAt_) : launchedAt_;
    leaseSilence_ = now > leaseBase_ ? std::chrono::duration_cast<milliseconds>(now - leaseBase_) : milliseconds(0);
    // Only full periods count: with a lease of 30 s, a silence of 75 s gives 2 lapses and one of
    // 29 s gives 0. The check for a lease at the top keeps the divisor above zero.
    leaseLapses_ = static_cast<int>(leaseSilence_.count() / rules_.leaseEvery.count());
}

// A program that has never reported counts as starting for one lease period, then as unresponsive.
Health ProgramHealth::leaseHealth() const
{
    if (leaseLapses_ > 0)
        return Health::unresponsive;
    return reported_ ? Health::responsive : Health::starting;
}

bool ProgramHealth::probeDue(TimePoint now) const
{
    return rules_.hasProbe() && now >= nextProbe_;
}

void ProgramHealth::probeStarted(TimePoint now)
{
    // Counted from the probe's start, so the time it takes does not add to the period. The 1 ms
    // minimum keeps a period of 0 from leaving the probe due at the same instant.
    nextProbe_ = now + std::max(rules_.probe.period, milliseconds(1));
}

void ProgramHealth::probed(TimePoint now, const std::string& target, const std::string& failure)
{
    if (!rules_.hasProbe())
        return;
    // If 2 successes are needed, the first pass leaves an unresponsive program as it is and the
    // second makes it responsive.
    if (failure.empty())
    {
        probeFailures_ = 0;
        ++probeSuccesses_;
        if (probeSuccesses_ >= rules_.probe.successes)
            probeHealth_ = Health::responsive;
        // Until it counts as responsive again, the failure that made it
        // unresponsive is still why.
        if (probeHealth_ != Health::unresponsive)
            probeFailure_.clear();
        return;
    }
    probeSuccesses_ = 0;
    // Within the grace a program may still be coming up: not counted.
    if (now < launchedAt_ + rules_.probe.grace)
        return;
    ++probeFailures_;
    const char* kind = rules_.probe.kind == HealthProbe::Kind::http ? "http" : "tcp";
    probeFailure_ = std::string(kind) + " probe of " + target + " failed " + std::to_string(probeFailures_) +
                    (probeFailures_ == 1 ? " time: " : " times: ") + failure;
    // With a limit of 3, the first two failures leave the health unchanged, though reason()
    // already names them.
    if (probeFailures_ >= rules_.probe.failures)
        probeHealth_ = Health::unresponsive;
}

Health ProgramHealth::health() const
{
    if (!rules_.watched())
        return Health::unwatched;
    // A measure not in use counts as responsive, so it cannot hold the other back.
    const Health lease = rules_.hasLease() ? leaseHealth() : Health::responsive;
    const Health probe = rules_.hasProbe() ? probeHealth_ : Health::responsive;
    if (lease == Health::unresponsive || probe == Health::unresponsive)
        return Health::unresponsive;
    if (lease == Health::starting || probe == Health::starting)
        return Health::starting;
    return Health::responsive;
}

int ProgramHealth::lapses() const
{
    return std::max(rules_.hasLease() ? leaseLapses_ : 0, rules_.hasProbe() ? probeFailures_ : 0);
}

std::string ProgramHealth::reason() const
{
    if (rules_.hasLease() && leaseLapses_ > 0)
    {
        return "no report for " + durationText(leaseSilence_) + (reported_ ? "" : " since its launch") + " (lease " +
               durationText(rules_.leaseEvery) + ")";
    }
    if (rules_.hasProbe() && (probeFailures_ > 0 || probeHealth_ == Health::unresponsive))
        return probeFailure_;
    return {};
}

bool ProgramHealth::restartDue() const
{
    const bool lease = rules_.hasLease() && rules_.leaseLapses > 0 && leaseLapses_ >= rules_.leaseLapses;
    // One passed probe sets the failures to 0, so no restart is due for the probe even while the
    // health is still unresponsive.
    const bool probe = rules_.hasProbe() && probeFailures_ >= rules_.probe.failures;
    return lease || probe;
}

std::optional<ProgramHealth::TimePoint> ProgramHealth::nextCheck() const
{
    std::optional<TimePoint> next;
    // With a lease of 30 s and 2 lapses, the next falls 90 s after the base.
    if (rules_.hasLease())
        next = leaseBase_ + rules_.leaseEvery * (leaseLapses_ + 1);
    if (rules_.hasProbe())
        next = next ? std::min(*next, nextProbe_) : nextProbe_;
    return next;
}

std::string durationText(milliseconds duration)
{
    const long long ms = duration.count();
    // Zero is left to the seconds and reads "0 s"; 999 reads "999 ms". Tenths are cut, not
    // rounded: 1560 reads "1.5 s".
    if (ms < 1000 && ms % 1000 != 0)
        return std::to_string(ms) + " ms";
    std::string text = std::to_string(ms / 1000);
    // Tenths, as far as they say anything.
    const long long tenths = (ms % 1000) / 100;
    if (tenths != 0)
        text += "." + std::to_string(tenths);
    return text + " s";
}

} // namespace qrn
