// Whether one launch of a program answers, from the times and the probe
// results it is given: its lease (a report at least every T, counted from
// the launch or the last report) and its probe (a grace after the launch,
// failures and successes in a row). Pure: no clock, no lock, no thread of
// its own; the health watch feeds it and acts on what it says. Internal.
#pragma once

#include "supervisor/ProgramSettings.h"

#include <chrono>
#include <optional>
#include <string>

namespace qrn {

/// What watches one program: its lease and its probe, the host's default
/// lease applied.
struct HealthRules
{
    /// A report at least this often; 0: no lease.
    std::chrono::milliseconds leaseEvery{0};
    /// Lapses in a row before a graceful restart; 0: never restarted for it.
    int leaseLapses = 0;
    /// Kind none: no probe.
    HealthProbe probe;

    bool hasLease() const { return leaseEvery.count() > 0; }
    bool hasProbe() const { return probe.kind != HealthProbe::Kind::none; }
    bool watched() const { return hasLease() || hasProbe(); }
    bool operator==(const HealthRules& other) const
    {
        return leaseEvery == other.leaseEvery && leaseLapses == other.leaseLapses && probe == other.probe;
    }

    /// The rules of `settings`: its own lease, else the host's default
    /// (`defaultEvery`, `defaultLapses`); none for a program that says it
    /// does not report.
    static HealthRules of(const ProgramSettings& settings, std::chrono::milliseconds defaultEvery, int defaultLapses);
};

/// One launch's health. Made at the launch; a new launch gets a new one.
class ProgramHealth
{
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    enum class Health
    {
        unwatched,    ///< neither a lease nor a probe
        starting,     ///< no report (or not enough healthy probes) yet
        responsive,   ///< its lease holds and its probe passes
        unresponsive, ///< its lease lapsed or its probe failed, not answered since
    };
    /// As the status gives it: "", "starting", "responsive", "unresponsive".
    static const char* text(Health health);

    ProgramHealth() = default;
    ProgramHealth(HealthRules rules, TimePoint launchedAt);

    /// The lease at `now`, with the launch's last report (none before the
    /// first). Each full lease period without a report, from the launch or
    /// the last report, is one lapse; a report makes the lapses 0.
    void leaseAt(TimePoint now, std::optional<TimePoint> lastReport);

    /// Whether a probe is due at `now`.
    bool probeDue(TimePoint now) const;
    /// A probe was started at `now`: the next is due a period on.
    void probeStarted(TimePoint now);
    /// What a probe of `target` ("127.0.0.1:9000") found at `now`; `failure`
    /// says why it failed, empty when it passed. A failure within the grace
    /// after the launch is not counted (it breaks a row of successes).
    void probed(TimePoint now, const std::string& target, const std::string& failure);

    Health health() const;
    /// Lease lapses, or probe failures, in a row: the larger.
    int lapses() const;
    /// Why it is unresponsive; otherwise the last probe failure while it is
    /// counted; empty else.
    std::string reason() const;
    /// Whether a graceful restart is due: the lease's lapses reached, or the
    /// probe's failures.
    bool restartDue() const;
    /// The next time its lease lapses once more or a probe is due, without
    /// anything new; none when neither can happen.
    std::optional<TimePoint> nextCheck() const;

    const HealthRules& rules() const { return rules_; }

private:
    HealthRules rules_;
    TimePoint launchedAt_{};
    // The lease, as last looked at.
    bool reported_ = false;
    int leaseLapses_ = 0;
    TimePoint leaseBase_{};
    std::chrono::milliseconds leaseSilence_{0};
    // The probe.
    Health probeHealth_ = Health::starting;
    int probeFailures_ = 0;
    int probeSuccesses_ = 0;
    std::string probeFailure_;
    TimePoint nextProbe_{};

    Health leaseHealth() const;
};

/// A duration as the lines give it: "30 s", "1.5 s", "250 ms".
std::string durationText(std::chrono::milliseconds duration);

} // namespace qrn
