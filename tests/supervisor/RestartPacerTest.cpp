// What an exit leads to under a program's restart settings: each row a
// program's settings and its exits in order (when launched, when exited,
// the code), each exit with the verdict and the back-off delay it must get.
// The times are made up: the pacer has no clock of its own.
#include "supervisor/RestartPacer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using qrn::ProgramSettings;
using qrn::RestartPacer;
using qrn::RestartPolicy;
using Verdict = RestartPacer::Verdict;
using ms = std::chrono::milliseconds;

// The length of the run, exitAt minus launchedAt, is what a back-off reset is judged by; the
// distance between the exitAt values is what the start limit's window sees.
struct Exit
{
    long long launchedAt; // ms from the row's start
    long long exitAt;
    // An end by a signal is written 256 plus the signal's number, so 256 + 9 does not match a
    // success code of 9.
    int code;
    Verdict verdict;
    long long delay; // ms; for a relaunch
};

// The exits of a row go to one pacer in the order listed, so what an exit must get depends on
// those before it: inserting or moving one changes the expectations after it.
struct Row
{
    const char* what;
    ProgramSettings settings;
    std::vector<Exit> exits;
};

// Leaves back-off and start limit at their defaults, which is why the rows built with it expect a
// delay of 0 and no failed verdict.
ProgramSettings policy(RestartPolicy p, std::vector<int> success = {0})
{
    ProgramSettings s;
    s.restart = p;
    s.successCodes = std::move(success);
    return s;
}

// A ceiling of 0 means none: with first 1000 and factor 3 the third delay is the full 9000.
ProgramSettings backOff(long long first, double factor, long long ceiling, long long resetAfter)
{
    ProgramSettings s;
    s.backOff.first = ms(first);
    s.backOff.factor = factor;
    s.backOff.ceiling = ms(ceiling);
    s.backOff.resetAfter = ms(resetAfter);
    return s;
}

// The exit that makes the count reach `exits` is the one that fails: with 3, two are relaunched
// and the third is not.
ProgramSettings limit(int exits, long long window)
{
    ProgramSettings s;
    s.startLimit.exits = exits;
    s.startLimit.window = ms(window);
    return s;
}

// For the failure message, as the enum has no text of its own. The "?" is reached by a value that
// is none of the three.
const char* name(Verdict v)
{
    switch (v)
    {
    case Verdict::relaunch:
        return "relaunch";
    case Verdict::finished:
        return "finished";
    case Verdict::failed:
        return "failed";
    }
    return "?";
}

TEST(RestartPacer, EachExitGetsTheVerdictAndDelayItsSettingsSay)
{
    // Edges the numbers sit on: the run from 4200 to 14200 lasts exactly the 10000 of its reset
    // and starts the back-off over, the next lasts 9999 and does not. In the window of 10000, the
    // exit at 11200 finds the one at 1200 exactly 10000 old and no longer counted, so two count;
    // at 11400 those at 11000, 11200 and 11400 make three. In the overflow row the third delay
    // would be 1000000 * 1000, cut to 3600000.
    const Row rows[] = {
        {"no settings: every exit relaunched at once, however many",
         ProgramSettings{},
         {{0, 10, 3, Verdict::relaunch, 0},
          {1000, 1010, 0, Verdict::relaunch, 0},
          {2000, 2010, 256 + 9, Verdict::relaunch, 0},
          {3000, 3010, 1, Verdict::relaunch, 0}}},
        {"always relaunches a success too", policy(RestartPolicy::always), {{0, 500, 0, Verdict::relaunch, 0}}},
        {"never: the first exit finishes it, whatever the code",
         policy(RestartPolicy::never),
         {{0, 500, 1, Verdict::finished, 0}}},
        {"never, exit 0", policy(RestartPolicy::never), {{0, 500, 0, Verdict::finished, 0}}},
        {"on-failure: a failure is relaunched, then success 0 finishes it",
         policy(RestartPolicy::onFailure),
         {{0, 500, 2, Verdict::relaunch, 0}, {1000, 1500, 0, Verdict::finished, 0}}},
        {"on-failure with its own success codes: 0 is a failure there",
         policy(RestartPolicy::onFailure, {3, 7}),
         {{0, 500, 0, Verdict::relaunch, 0}, {1000, 1500, 7, Verdict::finished, 0}}},
        {"on-failure: ended by a signal is a failure even with success codes",
         policy(RestartPolicy::onFailure, {0, 9}),
         {{0, 500, 256 + 9, Verdict::relaunch, 0}}},
        {"back-off: first, first*factor, ... up to the ceiling",
         backOff(1000, 2.0, 5000, 60000),
         {{0, 100, 1, Verdict::relaunch, 1000},
          {1100, 1200, 1, Verdict::relaunch, 2000},
          {3200, 3300, 1, Verdict::relaunch, 4000},
          {7300, 7400, 1, Verdict::relaunch, 5000},
          {12400, 12500, 1, Verdict::relaunch, 5000}}},
        {"back-off: a run of reset_after starts it over, a shorter one does not",
         backOff(1000, 3.0, 0, 10000),
         {{0, 100, 1, Verdict::relaunch, 1000},
          {1100, 1200, 1, Verdict::relaunch, 3000},
          {4200, 14200, 1, Verdict::relaunch, 1000},
          {15200, 25199, 1, Verdict::relaunch, 3000},
          {28199, 28300, 1, Verdict::relaunch, 9000}}},
        {"back-off without a ceiling and factor 1: the same delay each time",
         backOff(1500, 1.0, 0, 10000),
         {{0, 100, 1, Verdict::relaunch, 1500}, {1600, 1700, 1, Verdict::relaunch, 1500}}},
        {"back-off that would overflow stays at its ceiling",
         backOff(1000, 1000.0, 3600000, 3600000),
         {{0, 1, 1, Verdict::relaunch, 1000},
          {2, 3, 1, Verdict::relaunch, 1000000},
          {4, 5, 1, Verdict::relaunch, 3600000},
          {6, 7, 1, Verdict::relaunch, 3600000},
          {8, 9, 1, Verdict::relaunch, 3600000}}},
        {"start limit: the third exit within the window fails it",
         limit(3, 10000),
         {{0, 100, 1, Verdict::relaunch, 0},
          {1100, 1200, 1, Verdict::relaunch, 0},
          {2200, 2300, 1, Verdict::failed, 0}}},
        {"start limit: exits that fell out of the window do not count",
         limit(3, 10000),
         {{0, 100, 1, Verdict::relaunch, 0},
          {1100, 1200, 1, Verdict::relaunch, 0},
          {9000, 11000, 1, Verdict::relaunch, 0},
          {11100, 11200, 1, Verdict::relaunch, 0},
          {11300, 11400, 1, Verdict::failed, 0}}},
        {"a policy that finishes it is not counted towards the limit",
         [] {
             // With a limit of 1 the first exit would already fail if it were counted, so the
             // finished verdict shows that the policy is asked first.
             ProgramSettings s = limit(1, 10000);
             s.restart = RestartPolicy::never;
             return s;
         }(),
         {{0, 100, 0, Verdict::finished, 0}}},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.what);
        // A new pacer for each row, as it carries the back-off and the counted exits from one call
        // to the next.
        RestartPacer pacer;
        // An hour past the clock's epoch, so that no time of a row equals a default-constructed
        // time_point.
        const auto zero = RestartPacer::Clock::time_point() + std::chrono::hours(1);
        int index = 0;
        for (const Exit& exit : row.exits)
        {
            SCOPED_TRACE("exit " + std::to_string(index++));
            const auto launched = zero + ms(exit.launchedAt);
            const auto at = zero + ms(exit.exitAt);
            const RestartPacer::Decision d = pacer.exited(row.settings, launched, at, exit.code);
            EXPECT_EQ(d.verdict, exit.verdict) << name(d.verdict);
            // For finished and failed the delay in the row is a filler and is not compared.
            if (exit.verdict == Verdict::relaunch)
            {
                EXPECT_EQ(d.delay, ms(exit.delay));
                // The delay runs from the exit, not from the launch: an exit at 100 with a delay
                // of 1000 is due at 1100.
                EXPECT_EQ(d.due, at + ms(exit.delay));
            }
        }
    }
}

// The limit reached, an operator's start: the count and the back-off begin
// again from nothing.
TEST(RestartPacer, AStartByAnOperatorStartsTheLimitAndTheBackOffOver)
{
    // Back-off and limit together, with both the reset and the window at 60000. The runs last 100
    // ms at most and all exits lie within 8500 ms, so neither a long run nor an exit growing old
    // can clear anything here; startOver alone does.
    ProgramSettings s = backOff(1000, 2.0, 0, 60000);
    s.startLimit.exits = 3;
    s.startLimit.window = ms(60000);
    RestartPacer pacer;
    const auto t = RestartPacer::Clock::time_point() + std::chrono::hours(1);
    EXPECT_EQ(pacer.exited(s, t, t + ms(10), 1).delay, ms(1000));
    EXPECT_EQ(pacer.exited(s, t + ms(1100), t + ms(1200), 1).delay, ms(2000));
    // The third exit within the window, after those at 10 and 1200.
    const RestartPacer::Decision failed = pacer.exited(s, t + ms(3300), t + ms(3400), 1);
    EXPECT_EQ(failed.verdict, Verdict::failed);
    EXPECT_EQ(failed.exitsInWindow, 3);
    pacer.startOver();
    EXPECT_EQ(pacer.streak(), 0);
    // Without startOver this would be the fourth exit in the window, and fail. It counts as the
    // first, with the first delay of 1000 instead of a further doubling.
    const RestartPacer::Decision again = pacer.exited(s, t + ms(5000), t + ms(5100), 1);
    EXPECT_EQ(again.verdict, Verdict::relaunch);
    EXPECT_EQ(again.delay, ms(1000));
    // The whole allowance is back: the second exit is relaunched and the third fails, as in the
    // first round.
    EXPECT_EQ(pacer.exited(s, t + ms(6200), t + ms(6300), 1).verdict, Verdict::relaunch);
    EXPECT_EQ(pacer.exited(s, t + ms(8400), t + ms(8500), 1).verdict, Verdict::failed);
}

} // namespace
