// A launch's health from its lease and its probe: each row a program's rules
// and what happens to it in order (a look at the lease with its last report,
// a probe's result), each step with the health, lapses, restart and reason
// it must give. The times are made up: the health has no clock of its own.
#include "supervisor/ProgramHealth.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using qrn::HealthProbe;
using qrn::HealthRules;
using qrn::ProgramHealth;
using qrn::ProgramSettings;
using Health = ProgramHealth::Health;
using ms = std::chrono::milliseconds;

// Stands for "no report yet". The table's times count up from 0 at the launch, so -1 cannot be a
// real one. The test loop turns it into an empty optional before the health sees it.
constexpr long long none = -1;

// One event for the health plus what must hold right after it. `probe` decides the kind: null
// makes the step a look at the lease, non-null makes it a probe's result, and then `lastReport` is
// not read.
struct Step
{
    long long at;         // ms after the launch
    long long lastReport; // for a look at the lease: ms after the launch, or none
    const char* probe;    // for a probe result instead: "" passed, else why it failed
    Health health;
    // Counts missed lease periods or probe failures in a row. When a program has both a lease and
    // a probe, the larger of the two is expected.
    int lapses;
    bool restart;
    const char* reason; // a part the reason must hold; "" when it must be empty
};

// Leaves `probe` null, which is how the loop knows to call leaseAt().
Step lease(long long at, long long lastReport, Health health, int lapses, bool restart, const char* reason = "")
{
    return {at, lastReport, nullptr, health, lapses, restart, reason};
}

// `failure` must not be null, even for a pass, which is "". A null would turn the step into a look
// at the lease without a report.
Step probe(long long at, const char* failure, Health health, int lapses, bool restart, const char* reason = "")
{
    return {at, none, failure, health, lapses, restart, reason};
}

// The steps of a row run in order on one ProgramHealth, so each expectation builds on the steps
// before it. Rows share nothing.
struct Row
{
    const char* what;
    HealthRules rules;
    std::vector<Step> steps;
};

// Sets no probe. With `lapses` 0 the lapses are still counted and the health still turns
// unresponsive, but no restart falls due.
HealthRules leaseRules(long long every, int lapses)
{
    HealthRules rules;
    rules.leaseEvery = ms(every);
    rules.leaseLapses = lapses;
    return rules;
}

// `failures` and `successes` are lengths of unbroken runs: one opposite result starts the count
// again. The period is fixed at one second, and the test of the next check relies on that. `grace`
// runs from the launch.
HealthRules probeRules(HealthProbe::Kind kind, int failures, int successes, long long grace)
{
    HealthRules rules;
    rules.probe.kind = kind;
    rules.probe.period = ms(1000);
    rules.probe.failures = failures;
    rules.probe.successes = successes;
    rules.probe.grace = ms(grace);
    return rules;
}

// The two limits differ, 2 failures against 3 lapses, so the restart in the last row at 2200 ms
// can only come from the probe.
HealthRules both()
{
    HealthRules rules = probeRules(HealthProbe::Kind::tcp, 2, 1, 0);
    rules.leaseEvery = ms(1000);
    rules.leaseLapses = 3;
    return rules;
}

TEST(ProgramHealthTest, LeasesAndProbesGiveHealthLapsesAndRestarts)
{
    const auto U = Health::unresponsive;
    const auto R = Health::responsive;
    const auto S = Health::starting;
    // Lapses are whole periods since the last report, or since the launch without one. With a
    // report at 400 and a lease of 1000 ms, 1399 gives 0, 1400 gives 1, 2399 still 1 and 2400
    // gives 2. The age in the reason is cut, not rounded: 1999 ms reads "1.9 s". A grace of 5000
    // ms ignores a failure at 4999 and counts one at 5000. In the last row the probe's result at
    // 3200 gives 0 lapses although the report of 1250 is 1950 ms old, because lease lapses move
    // only when leaseAt() is called.
    const std::vector<Row> rows = {
        {"nothing watches it", HealthRules{}, {lease(100000, none, Health::unwatched, 0, false)}},
        {"lapses counted from the launch until the first report",
         leaseRules(1000, 3),
         {lease(999, none, S, 0, false), lease(1000, none, U, 1, false, "no report for 1 s since its launch"),
          lease(2500, none, U, 2, false, "(lease 1 s)"), lease(3000, none, U, 3, true, "no report for 3 s")}},
        {"a report makes it responsive; each full period after the last report is one lapse",
         leaseRules(1000, 2),
         {lease(500, 400, R, 0, false), lease(1399, 400, R, 0, false),
          lease(1400, 400, U, 1, false, "no report for 1 s"), lease(2399, 400, U, 1, false, "no report for 1.9 s"),
          lease(2400, 400, U, 2, true, "no report for 2 s (lease 1 s)")}},
        {"a renewed lease flips it back and its lapses start over",
         leaseRules(1000, 3),
         {lease(100, 100, R, 0, false), lease(2200, 100, U, 2, false, "no report for 2.1 s"),
          lease(2300, 2250, R, 0, false), lease(3300, 2250, U, 1, false, "no report for 1 s")}},
        {"lapses 0: unresponsive but never restarted",
         leaseRules(500, 0),
         {lease(100, 50, R, 0, false), lease(10050, 50, U, 20, false, "no report for 10 s")}},
        {"the reason gives tenths and milliseconds",
         leaseRules(250, 0),
         {lease(1500, none, U, 6, false, "no report for 1.5 s since its launch (lease 250 ms)")}},
        {"probe: failures in a row make it unresponsive and due for a restart",
         probeRules(HealthProbe::Kind::http, 3, 1, 0),
         {probe(0, "connection refused", S, 1, false, "http probe of 127.0.0.1:9 failed 1 time: connection refused"),
          probe(1000, "timed out", S, 2, false, "failed 2 times: timed out"),
          probe(2000, "status 500", U, 3, true, "http probe of 127.0.0.1:9 failed 3 times: status 500")}},
        {"probe: a pass breaks a row of failures",
         probeRules(HealthProbe::Kind::tcp, 2, 1, 0),
         {probe(0, "connection refused", S, 1, false, "tcp probe"), probe(1000, "", R, 0, false),
          probe(2000, "connection refused", R, 1, false, "failed 1 time"), probe(3000, "", R, 0, false),
          probe(4000, "x", R, 1, false, "failed 1 time: x"), probe(5000, "y", U, 2, true, "failed 2 times: y")}},
        {"probe: failures within the grace after the launch are not counted",
         probeRules(HealthProbe::Kind::http, 1, 1, 5000),
         {probe(1000, "connection refused", S, 0, false), probe(4999, "connection refused", S, 0, false),
          probe(5000, "connection refused", U, 1, true, "failed 1 time")}},
        {"probe: successes in a row before it counts as responsive, also after it failed",
         probeRules(HealthProbe::Kind::http, 1, 3, 0),
         {probe(0, "", S, 0, false), probe(1000, "", S, 0, false), probe(2000, "", R, 0, false),
          probe(3000, "status 404", U, 1, true, "status 404"),
          probe(4000, "", U, 0, false, "failed 1 time: status 404"), probe(5000, "", U, 0, false, "status 404"),
          probe(6000, "", R, 0, false)}},
        {"probe: a failure breaks a row of successes",
         probeRules(HealthProbe::Kind::http, 5, 2, 0),
         {probe(0, "", S, 0, false), probe(1000, "status 503", S, 1, false, "status 503"), probe(2000, "", S, 0, false),
          probe(3000, "", R, 0, false)}},
        {"lease and probe: either one unresponsive makes it unresponsive; lapses the larger",
         both(),
         {lease(100, 50, S, 0, false), probe(200, "", R, 0, false), lease(1100, 50, U, 1, false, "no report"),
          probe(1200, "connection refused", U, 1, false, "no report"), lease(1300, 1250, R, 1, false, "tcp probe"),
          probe(2200, "connection refused", U, 2, true, "failed 2 times"), probe(3200, "", R, 0, false)}},
    };
    // Any fixed point would do. Being an hour past the clock's zero, it exposes arithmetic that
    // measures from zero instead of from the launch: a lease of one second would then show about
    // 3600 lapses.
    const auto launch = ProgramHealth::TimePoint() + std::chrono::hours(1);
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.what);
        ProgramHealth health(row.rules, launch);
        for (std::size_t i = 0; i < row.steps.size(); ++i)
        {
            const Step& step = row.steps[i];
            // Adds to the row's trace, so a failure names both the row and the step that broke it.
            SCOPED_TRACE("step " + std::to_string(i) + " at " + std::to_string(step.at) + " ms");
            const auto now = launch + ms(step.at);
            // Tests the pointer, not the text: a pass is "" and must still go to probed().
            if (step.probe)
                health.probed(now, "127.0.0.1:9", step.probe);
            else
                health.leaseAt(now, step.lastReport == none
                                        ? std::nullopt
                                        : std::optional<ProgramHealth::TimePoint>(launch + ms(step.lastReport)));
            // Compared as words so that a failure prints the name of the health. The std::string
            // makes it a comparison of contents rather than of pointers.
            EXPECT_EQ(ProgramHealth::text(health.health()), std::string(ProgramHealth::text(step.health)));
            EXPECT_EQ(health.lapses(), step.lapses);
            EXPECT_EQ(health.restartDue(), step.restart);
            // An empty expectation is strict: the reason must be empty too. Searching for "" would
            // succeed in whatever text was there and check nothing.
            if (*step.reason)
            {
                EXPECT_NE(health.reason().find(step.reason), std::string::npos) << health.reason();
            }
            else
            {
                EXPECT_EQ(health.reason(), "");
            }
        }
    }
}

// When the watch must look again: the next lapse, or the next probe due.
TEST(ProgramHealthTest, NextCheckIsTheNextLapseOrProbe)
{
    const auto launch = ProgramHealth::TimePoint() + std::chrono::hours(1);
    ProgramHealth unwatched(HealthRules{}, launch);
    // With no lease and no probe there is no time to wake up for, so the optional is empty.
    EXPECT_FALSE(unwatched.nextCheck());

    ProgramHealth leased(leaseRules(1000, 3), launch);
    // The look comes at 10 ms, but the period runs from the launch, so the lapse is due at 1000
    // and not at 1010.
    leased.leaseAt(launch + ms(10), std::nullopt);
    EXPECT_EQ(leased.nextCheck(), launch + ms(1000));
    // 2200 ms after the report two periods have passed, so the third ends at 300 + 3 * 1000 =
    // 3300.
    leased.leaseAt(launch + ms(2500), launch + ms(300));
    EXPECT_EQ(leased.nextCheck(), launch + ms(3300)) << "two lapses after the report at 300 ms";

    ProgramHealth probed(probeRules(HealthProbe::Kind::tcp, 3, 1, 0), launch);
    EXPECT_TRUE(probed.probeDue(launch)) << "the first probe is due at the launch";
    // The period is counted from when the probe really started, not from when it was due: 20 +
    // 1000 = 1020.
    probed.probeStarted(launch + ms(20));
    EXPECT_FALSE(probed.probeDue(launch + ms(1019)));
    EXPECT_TRUE(probed.probeDue(launch + ms(1020)));
    EXPECT_EQ(probed.nextCheck(), launch + ms(1020));
}

// The rules a program gets: its own lease, the host's default when it sets
// none, nothing when it says it never reports.
TEST(ProgramHealthTest, RulesTakeTheHostsDefaultLeaseUnlessTheSettingsSayOtherwise)
{
    struct RulesRow
    {
        const char* what;
        // Unset and 0 are different: unset takes the host's default, 0 turns the lease off.
        std::optional<long long> every;
        int lapses;
        bool expected;
        long long wantEvery;
        int wantLapses;
    };
    // The host's default replaces the period and the lapses together: the first row's own 7 lapses
    // give way to the host's 2. `expected` false outweighs both a period of the program's own and
    // the default.
    const std::vector<RulesRow> rows = {
        {"unset: the host's default", std::nullopt, 7, true, 30000, 2},
        {"its own lease", 5000, 4, true, 5000, 4},
        {"0: no lease even with a default", 0, 3, true, 0, 3},
        {"never reports: no lease, no default", 5000, 3, false, 0, 0},
        {"never reports, unset: no default either", std::nullopt, 3, false, 0, 0},
    };
    for (const RulesRow& row : rows)
    {
        SCOPED_TRACE(row.what);
        ProgramSettings settings;
        // Left unassigned when the row has no value, so that HealthRules::of() sees a setting that
        // was not made.
        if (row.every)
            settings.lease.every = ms(*row.every);
        settings.lease.lapses = row.lapses;
        settings.lease.expected = row.expected;
        const HealthRules rules = HealthRules::of(settings, ms(30000), 2);
        EXPECT_EQ(rules.leaseEvery, ms(row.wantEvery));
        // Without a lease the number of lapses has no effect, so `wantLapses` is compared only for
        // rules that have one.
        if (rules.hasLease())
        {
            EXPECT_EQ(rules.leaseLapses, row.wantLapses);
        }
        EXPECT_FALSE(rules.hasProbe());
    }
    ProgramSettings probed;
    probed.probe.kind = HealthProbe::Kind::http;
    // Switches off the lease alone; the probe's rules must come through untouched.
    probed.lease.expected = false;
    EXPECT_TRUE(HealthRules::of(probed, ms(0), 0).hasProbe()) << "a program that never reports may be probed";
    EXPECT_FALSE(HealthRules::of(ProgramSettings{}, ms(0), 0).watched()) << "nothing by default";
}

} // namespace
