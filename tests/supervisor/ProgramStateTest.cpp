// The supervisor's program states: every (state, event) pair of the table,
// the ones that move a program on and the ones that must leave it where it
// is, so that a wrong arrow (an ended program relaunched, a running one
// "relaunched" over its live process) fails here.
#include "supervisor/ProgramState.h"

#include <gtest/gtest.h>

#include <set>
#include <utility>
#include <vector>

namespace {

using qrn::ProgramState;
using State = ProgramState::State;
using Event = ProgramState::Event;

// Both lists are written by hand and crossed with each other: 13 states and 16 events give 208
// pairs. A new state or event has to be added here as well, or the exhaustive test passes without
// ever trying it.
const State allStates[] = {
    State::launching, State::running,           State::exited,  State::cannotLaunch, State::stopping,
    State::ended,     State::stoppingByRequest, State::stopped, State::failed,       State::finished,
    State::disabled,  State::invalidSettings,   State::waiting};
const Event allEvents[] = {Event::launched,        Event::launchFailed, Event::exited,     Event::paceElapsed,
                           Event::stopRequested,   Event::killed,       Event::removed,    Event::stopAsked,
                           Event::startAsked,      Event::limitReached, Event::policyDone, Event::settingsDisabled,
                           Event::settingsInvalid, Event::mustWait,     Event::orderMet,   Event::orderTimedOut};

// One arrow of the expected table. None of the rows below has `from` equal to `to`, so an applied
// event always shows as a changed state, and an unchanged state always means a refusal. None
// starts at `ended` either, which makes it the one state with no way out.
struct Move
{
    State from;
    Event event;
    State to;
};

// Every transition there is; any pair not listed is refused.
const Move moves[] = {
    {State::launching, Event::launched, State::running},
    {State::launching, Event::launchFailed, State::cannotLaunch},
    {State::running, Event::exited, State::exited},
    {State::running, Event::stopRequested, State::stopping},
    {State::running, Event::killed, State::ended},
    {State::running, Event::removed, State::ended},
    {State::exited, Event::paceElapsed, State::launching},
    {State::exited, Event::stopRequested, State::ended},
    {State::exited, Event::killed, State::ended},
    {State::exited, Event::removed, State::ended},
    {State::cannotLaunch, Event::paceElapsed, State::launching},
    {State::cannotLaunch, Event::stopRequested, State::ended},
    {State::cannotLaunch, Event::killed, State::ended},
    {State::cannotLaunch, Event::removed, State::ended},
    {State::stopping, Event::exited, State::ended},
    {State::stopping, Event::killed, State::ended},
    {State::stopping, Event::removed, State::ended},
    // What settings and an operator add.
    {State::launching, Event::settingsDisabled, State::disabled},
    {State::launching, Event::settingsInvalid, State::invalidSettings},
    {State::running, Event::stopAsked, State::stoppingByRequest},
    {State::exited, Event::stopAsked, State::stopped},
    {State::exited, Event::startAsked, State::launching},
    {State::exited, Event::limitReached, State::failed},
    {State::exited, Event::policyDone, State::finished},
    {State::cannotLaunch, Event::stopAsked, State::stopped},
    {State::cannotLaunch, Event::startAsked, State::launching},
    {State::stoppingByRequest, Event::exited, State::stopped},
    {State::stoppingByRequest, Event::killed, State::stopped},
    {State::stoppingByRequest, Event::stopRequested, State::stopping},
    {State::stoppingByRequest, Event::removed, State::ended},
    {State::stopped, Event::startAsked, State::launching},
    {State::stopped, Event::settingsDisabled, State::disabled},
    {State::stopped, Event::stopRequested, State::ended},
    {State::stopped, Event::killed, State::ended},
    {State::stopped, Event::removed, State::ended},
    {State::failed, Event::startAsked, State::launching},
    {State::failed, Event::stopAsked, State::stopped},
    {State::failed, Event::settingsDisabled, State::disabled},
    {State::failed, Event::stopRequested, State::ended},
    {State::failed, Event::killed, State::ended},
    {State::failed, Event::removed, State::ended},
    {State::finished, Event::startAsked, State::launching},
    {State::finished, Event::stopAsked, State::stopped},
    {State::finished, Event::settingsDisabled, State::disabled},
    {State::finished, Event::stopRequested, State::ended},
    {State::finished, Event::killed, State::ended},
    {State::finished, Event::removed, State::ended},
    {State::disabled, Event::startAsked, State::launching},
    {State::disabled, Event::stopRequested, State::ended},
    {State::disabled, Event::killed, State::ended},
    {State::disabled, Event::removed, State::ended},
    {State::invalidSettings, Event::startAsked, State::launching},
    {State::invalidSettings, Event::stopRequested, State::ended},
    {State::invalidSettings, Event::killed, State::ended},
    {State::invalidSettings, Event::removed, State::ended},
    // A start order: only a first launch waits.
    {State::launching, Event::mustWait, State::waiting},
    {State::waiting, Event::orderMet, State::launching},
    {State::waiting, Event::orderTimedOut, State::launching},
    {State::waiting, Event::startAsked, State::launching},
    {State::waiting, Event::stopAsked, State::stopped},
    {State::waiting, Event::settingsDisabled, State::disabled},
    {State::waiting, Event::settingsInvalid, State::invalidSettings},
    {State::waiting, Event::stopRequested, State::ended},
    {State::waiting, Event::killed, State::ended},
    {State::waiting, Event::removed, State::ended},
};

// The 65 rows of `moves` are the expectation, and the other 143 of the 208 pairs must be refused.
// For each pair the test compares three answers: the state afterwards, the result of apply(), and
// what accepts() says about the pair without an object to move.
TEST(ProgramState, EveryPairMovesAsTheTableSaysOrIsRefused)
{
    // The set of listed pairs judges the return value of apply() apart from the resulting state.
    // An event that moves the state but returns false fails on this set, even though the state
    // itself is the expected one.
    std::set<std::pair<State, Event>> listed;
    for (const Move& m : moves)
        listed.insert({m.from, m.event});
    // Nested loops over both lists reach the pairs nobody thought of, such as `disabled` with
    // `orderMet`, which appears in no row and so must be refused.
    for (const State from : allStates)
        for (const Event event : allEvents)
        {
            // The expectation starts as "stays where it is", and only a matching row overrides it.
            // For `running` with `exited` the scan finds a row and expects `exited`; for `running`
            // with `launched` it finds none and still expects `running`.
            State expected = from;
            // The scan does not stop at a match, so of two rows with the same state and event the
            // later one would decide. Keep the pairs in `moves` unique.
            for (const Move& m : moves)
                if (m.from == from && m.event == event)
                    expected = m.to;
            // Each pair gets an object of its own, constructed directly in the state under test,
            // so no pair depends on a path that leads there or on the pair tried before it.
            ProgramState state(from);
            const bool applied = state.apply(event);
            EXPECT_EQ(state.state(), expected)
                << ProgramState::name(from) << " + " << ProgramState::name(event) << " gave "
                << ProgramState::name(state.state()) << ", not " << ProgramState::name(expected);
            EXPECT_EQ(applied, listed.count({from, event}) != 0)
                << ProgramState::name(from) << " + " << ProgramState::name(event);
            // accepts() has to agree with apply() on the same pair. Code that asks first and
            // applies afterwards would otherwise be told yes and then be refused, or the other way
            // round.
            EXPECT_EQ(ProgramState::accepts(from, event), applied);
        }
}

// The refusals that matter most, spelled out: each would lose or double a
// process.
TEST(ProgramState, RefusedEventsLeaveTheStateAsItWas)
{
    // These pairs are also covered by the exhaustive test, but there the expectation comes from
    // `moves`. Here it is written out a second time, so a wrong arrow added to both the program
    // and `moves` still fails, with its consequence as the message.
    const struct
    {
        State from;
        Event event;
        // What would go wrong if the event were taken. It is printed only when a check of the row
        // fails.
        const char* why;
    } refused[] = {
        {State::running, Event::paceElapsed, "a running program is never relaunched"},
        {State::running, Event::launched, "a second process for a running program"},
        {State::exited, Event::exited, "one exit counted twice"},
        {State::exited, Event::launched, "a launch that never began"},
        {State::launching, Event::exited, "an exit before the launch gave a process"},
        {State::stopping, Event::paceElapsed, "a program being stopped is relaunched"},
        {State::stopping, Event::launched, "a program being stopped gets a process"},
        {State::ended, Event::paceElapsed, "an ended program is relaunched"},
        {State::ended, Event::launched, "an ended program gets a process"},
        {State::ended, Event::exited, "an ended program moves again"},
        {State::ended, Event::startAsked, "an ended program is started again"},
        {State::stopped, Event::paceElapsed, "a stopped program is relaunched by the watch"},
        {State::stopped, Event::exited, "a stopped program's exit counted as a crash"},
        {State::failed, Event::paceElapsed, "a failed program is relaunched before it is started"},
        {State::finished, Event::paceElapsed, "a finished program is relaunched"},
        {State::disabled, Event::paceElapsed, "a disabled program is launched by the watch"},
        {State::stoppingByRequest, Event::paceElapsed, "a program being stopped by request is relaunched"},
        {State::stoppingByRequest, Event::startAsked, "a start over a stop still waiting for its grace"},
        {State::running, Event::startAsked, "a second process for a running program"},
        {State::running, Event::limitReached, "a running program marked failed"},
        {State::running, Event::settingsDisabled, "a running program marked disabled while it runs"},
        {State::waiting, Event::launched, "a process for a program that waits, with no launch begun"},
        {State::waiting, Event::paceElapsed, "the watch's relaunch takes a waiting program past its order"},
        {State::exited, Event::mustWait, "a relaunch held for the start order"},
        {State::running, Event::orderMet, "a second launch once the order is met"},
        {State::stopped, Event::orderTimedOut, "a stopped program launched by its order's timeout"},
    };
    for (const auto& row : refused)
    {
        ProgramState state(row.from);
        // Both halves of a refusal are needed: the false result tells the caller not to act on the
        // event, and the unchanged state on the next line keeps later events judged from the right
        // place.
        EXPECT_FALSE(state.apply(row.event)) << row.why;
        EXPECT_EQ(state.state(), row.from) << row.why;
    }
}

// One program's life as the watch and stop see it, step by step.
TEST(ProgramState, ALifeFromLaunchToStop)
{
    // Each step gives an event and the state it must lead to, and each starts where the last one
    // ended, so the order matters. The walk takes both ways back to `launching`, after an exit and
    // after a failed launch, before it stops: `stopRequested` gives `stopping`, and only the exit
    // after it gives `ended`.
    const std::vector<std::pair<Event, State>> steps = {
        {Event::launched, State::running},       {Event::exited, State::exited},
        {Event::paceElapsed, State::launching},  {Event::launchFailed, State::cannotLaunch},
        {Event::paceElapsed, State::launching},  {Event::launched, State::running},
        {Event::stopRequested, State::stopping}, {Event::exited, State::ended},
    };
    ProgramState state;
    // A default-constructed program begins in `launching`, without any event. The first step of
    // each life below relies on this.
    EXPECT_EQ(state.state(), State::launching);
    for (const auto& step : steps)
    {
        // A refused step is reported with its event but does not end the loop. The steps after it
        // then start from the wrong state and may fail too, so the first failure in the output is
        // the one to read.
        EXPECT_TRUE(state.apply(step.first)) << ProgramState::name(step.first);
        EXPECT_EQ(state.state(), step.second) << ProgramState::name(step.first);
    }
}

// A program that waits for its start order, is launched when it is met,
// and one that an operator starts before then.
TEST(ProgramState, ALifeWithAStartOrder)
{
    // Five short lives that all begin with `mustWait` and differ in what ends the wait: the order
    // met, its timeout, an operator's start, an operator's stop, and the supervisor's own stop.
    // The first one goes on to a relaunch, which passes straight through `launching` without
    // waiting again.
    const std::vector<std::vector<std::pair<Event, State>>> lives = {
        {{Event::mustWait, State::waiting},
         {Event::orderMet, State::launching},
         {Event::launched, State::running},
         {Event::exited, State::exited},
         {Event::paceElapsed, State::launching}},
        {{Event::mustWait, State::waiting},
         {Event::orderTimedOut, State::launching},
         {Event::launched, State::running}},
        {{Event::mustWait, State::waiting}, {Event::startAsked, State::launching}, {Event::launched, State::running}},
        {{Event::mustWait, State::waiting}, {Event::stopAsked, State::stopped}, {Event::startAsked, State::launching}},
        {{Event::mustWait, State::waiting}, {Event::stopRequested, State::ended}},
    };
    for (const auto& life : lives)
    {
        // A new object for each life, because the lives end in different states and each must
        // begin at `launching`, the one state that accepts `mustWait`.
        ProgramState state;
        for (const auto& step : life)
        {
            EXPECT_TRUE(state.apply(step.first)) << ProgramState::name(step.first);
            EXPECT_EQ(state.state(), step.second) << ProgramState::name(step.first);
        }
    }
}

// A program an operator stops, starts, and that later reaches its start limit.
TEST(ProgramState, ALifeUnderControl)
{
    // The difference between the two stops shows here. `stopAsked` on a running program gives
    // `stoppingByRequest`, whose exit ends in `stopped`, and from there `startAsked` launches it
    // again. The end through `stopRequested` or `removed` is final. The walk also leaves `failed`
    // by a start and `finished` by a stop.
    const std::vector<std::pair<Event, State>> steps = {
        {Event::launched, State::running},    {Event::stopAsked, State::stoppingByRequest},
        {Event::exited, State::stopped},      {Event::startAsked, State::launching},
        {Event::launched, State::running},    {Event::exited, State::exited},
        {Event::limitReached, State::failed}, {Event::startAsked, State::launching},
        {Event::launched, State::running},    {Event::exited, State::exited},
        {Event::policyDone, State::finished}, {Event::stopAsked, State::stopped},
        {Event::removed, State::ended},
    };
    ProgramState state;
    for (const auto& step : steps)
    {
        EXPECT_TRUE(state.apply(step.first)) << ProgramState::name(step.first);
        EXPECT_EQ(state.state(), step.second) << ProgramState::name(step.first);
    }
}

// Checks what is derived from a state: the text shown for it, and the three questions mayRun(),
// awaitsRelaunch() and held(). The table names all 13 states, so a new state needs a row here too.
TEST(ProgramState, StatusTextAndWhatTheWatchReads)
{
    const struct
    {
        State state;
        const char* text;
        // True for `running` and for both stopping states, in which the process may still be
        // alive. It is false for `launching`, where no process has been reported yet, although
        // that state's text is also "running".
        bool mayRun;
        // True just for `exited` and `cannotLaunch`, the two states in which `paceElapsed` leads
        // back to `launching`.
        bool awaitsRelaunch;
    } rows[] = {
        {State::running, "running", true, false},
        {State::exited, "exited", false, true},
        {State::cannotLaunch, "cannot be launched", false, true},
        {State::stopping, "running", true, false},
        {State::launching, "running", false, false},
        {State::ended, "running", false, false},
        {State::stoppingByRequest, "stopping", true, false},
        {State::stopped, "stopped", false, false},
        {State::failed, "failed", false, false},
        {State::finished, "finished", false, false},
        {State::disabled, "disabled", false, false},
        {State::invalidSettings, "invalid settings", false, false},
        {State::waiting, "waiting", false, false},
    };
    for (const auto& row : rows)
    {
        const ProgramState state(row.state);
        // EXPECT_STREQ compares the characters; EXPECT_EQ on two C strings would compare their
        // addresses. The text does not identify a state: `running`, `stopping`, `launching` and
        // `ended` all read "running".
        EXPECT_STREQ(state.statusText(), row.text) << ProgramState::name(row.state);
        EXPECT_EQ(state.mayRun(), row.mayRun) << ProgramState::name(row.state);
        EXPECT_EQ(state.awaitsRelaunch(), row.awaitsRelaunch) << ProgramState::name(row.state);
    }
    // Held: what only an operator (or changed settings) moves on.
    const std::set<State> held = {State::stopped, State::failed, State::finished, State::disabled,
                                  State::invalidSettings};
    // Goes over all 13 states, so the eight that are not in the set are checked to be not held.
    // `waiting` is one of those: its order or its timeout moves it on without an operator.
    for (const State s : allStates)
        EXPECT_EQ(ProgramState(s).held(), held.count(s) != 0) << ProgramState::name(s);
}

} // namespace
