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

const State allStates[] = {State::launching,    State::running,  State::exited,
                           State::cannotLaunch, State::stopping, State::ended};
const Event allEvents[] = {Event::launched,      Event::launchFailed, Event::exited, Event::paceElapsed,
                           Event::stopRequested, Event::killed,       Event::removed};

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
};

TEST(ProgramState, EveryPairMovesAsTheTableSaysOrIsRefused)
{
    std::set<std::pair<State, Event>> listed;
    for (const Move& m : moves)
        listed.insert({m.from, m.event});
    for (const State from : allStates)
        for (const Event event : allEvents)
        {
            State expected = from;
            for (const Move& m : moves)
                if (m.from == from && m.event == event)
                    expected = m.to;
            ProgramState state(from);
            const bool applied = state.apply(event);
            EXPECT_EQ(state.state(), expected)
                << ProgramState::name(from) << " + " << ProgramState::name(event) << " gave "
                << ProgramState::name(state.state()) << ", not " << ProgramState::name(expected);
            EXPECT_EQ(applied, listed.count({from, event}) != 0)
                << ProgramState::name(from) << " + " << ProgramState::name(event);
            EXPECT_EQ(ProgramState::accepts(from, event), applied);
        }
}

// The refusals that matter most, spelled out: each would lose or double a
// process.
TEST(ProgramState, RefusedEventsLeaveTheStateAsItWas)
{
    const struct
    {
        State from;
        Event event;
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
    };
    for (const auto& row : refused)
    {
        ProgramState state(row.from);
        EXPECT_FALSE(state.apply(row.event)) << row.why;
        EXPECT_EQ(state.state(), row.from) << row.why;
    }
}

// One program's life as the watch and stop see it, step by step.
TEST(ProgramState, ALifeFromLaunchToStop)
{
    const std::vector<std::pair<Event, State>> steps = {
        {Event::launched, State::running},       {Event::exited, State::exited},
        {Event::paceElapsed, State::launching},  {Event::launchFailed, State::cannotLaunch},
        {Event::paceElapsed, State::launching},  {Event::launched, State::running},
        {Event::stopRequested, State::stopping}, {Event::exited, State::ended},
    };
    ProgramState state;
    EXPECT_EQ(state.state(), State::launching);
    for (const auto& step : steps)
    {
        EXPECT_TRUE(state.apply(step.first)) << ProgramState::name(step.first);
        EXPECT_EQ(state.state(), step.second) << ProgramState::name(step.first);
    }
}

TEST(ProgramState, StatusTextAndWhatTheWatchReads)
{
    const struct
    {
        State state;
        const char* text;
        bool mayRun;
        bool awaitsRelaunch;
    } rows[] = {
        {State::running, "running", true, false},
        {State::exited, "exited", false, true},
        {State::cannotLaunch, "cannot be launched", false, true},
        {State::stopping, "running", true, false},
        {State::launching, "running", false, false},
        {State::ended, "running", false, false},
    };
    for (const auto& row : rows)
    {
        const ProgramState state(row.state);
        EXPECT_STREQ(state.statusText(), row.text) << ProgramState::name(row.state);
        EXPECT_EQ(state.mayRun(), row.mayRun) << ProgramState::name(row.state);
        EXPECT_EQ(state.awaitsRelaunch(), row.awaitsRelaunch) << ProgramState::name(row.state);
    }
}

} // namespace
