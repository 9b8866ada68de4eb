/*
 * Holds the transition table of a launched program and the texts for its states and events. next()
 * is a pure function of a state and an event, and apply() is the step that stores its answer in
 * the object. An event without a row for the current state leaves that state as it is, which
 * callers see as a refusal. statusText() folds several states into one word for the status, while
 * the name() functions keep them apart.
 */
#include "supervisor/ProgramState.h"

namespace qrn {

using State = ProgramState::State;
using Event = ProgramState::Event;

namespace {

// The host's stop and a removed file end a program in any state that has a
// record; what runs is killed first, what does not has only its leftovers
// ended.
bool endsTheRecord(Event event)
{
    return event == Event::stopRequested || event == Event::killed || event == Event::removed;
}

} // namespace

// Each case returns on the events it takes and otherwise breaks to the final return, which hands
// back `from`. No row leads from a state to itself, and accepts() and apply() rely on that to tell
// a refusal from a move.
State ProgramState::next(State from, Event event)
{
    switch (from)
    {
    // Takes only the outcomes of the launch itself. A stop, kill or removal arriving now is
    // refused and the state stays launching, so it has no effect on what the launch leads to.
    case State::launching:
        if (event == Event::launched)
            return State::running;
        if (event == Event::launchFailed)
            return State::cannotLaunch;
        if (event == Event::settingsDisabled)
            return State::disabled;
        if (event == Event::settingsInvalid)
            return State::invalidSettings;
        if (event == Event::mustWait)
            return State::waiting;
        break;
    case State::waiting:
        // An operator's start does not wait: the operator knows why.
        if (event == Event::orderMet || event == Event::orderTimedOut || event == Event::startAsked)
            return State::launching;
        if (event == Event::stopAsked)
            return State::stopped;
        if (event == Event::settingsDisabled)
            return State::disabled;
        if (event == Event::settingsInvalid)
            return State::invalidSettings;
        if (endsTheRecord(event))
            return State::ended;
        break;
    case State::running:
        if (event == Event::exited)
            return State::exited;
        // Kept apart from endsTheRecord(): the process still runs and has to end first, so the
        // host's stop goes through stopping, while a kill or a removal leads straight to ended.
        if (event == Event::stopRequested)
            return State::stopping;
        if (event == Event::killed || event == Event::removed)
            return State::ended;
        if (event == Event::stopAsked)
            return State::stoppingByRequest;
        break;
    case State::exited:
        // These two events are judged at an exit and so apply from exited only; after a failed
        // launch they are refused. The rest of the rows are shared with cannotLaunch through the
        // fallthrough.
        if (event == Event::limitReached)
            return State::failed;
        if (event == Event::policyDone)
            return State::finished;
        [[fallthrough]];
    case State::cannotLaunch:
        // An operator's start leads to launching just as the elapsed pace does, so it need not
        // wait for the pace.
        if (event == Event::paceElapsed || event == Event::startAsked)
            return State::launching;
        // Nothing runs that could be asked: the leftovers are ended and the
        // record goes.
        if (endsTheRecord(event))
            return State::ended;
        if (event == Event::stopAsked)
            return State::stopped;
        break;
    case State::stopping:
        // An exit leads to ended here, not to exited, so awaitsRelaunch() stays false and the
        // watch does not bring back a program the host is stopping. An operator's start is refused
        // too.
        if (event == Event::exited || event == Event::killed || event == Event::removed)
            return State::ended;
        break;
    case State::stoppingByRequest:
        // The host's stop takes over: it asks again and kills after the
        // grace, whatever the operator's stop was waiting for.
        if (event == Event::stopRequested)
            return State::stopping;
        // The exit the operator asked for ends in stopped, which held() covers, and not in exited,
        // from where it would be relaunched. A start is refused until then.
        if (event == Event::exited || event == Event::killed)
            return State::stopped;
        if (event == Event::removed)
            return State::ended;
        break;
    case State::failed:
    case State::finished:
        // Lets an operator turn failed or finished into a plain stopped. The row stands above the
        // fallthrough because stopped itself has nothing to change on this event.
        if (event == Event::stopAsked)
            return State::stopped;
        [[fallthrough]];
    case State::stopped:
        if (event == Event::startAsked)
            return State::launching;
        // Disabled settings show at once for a program that is held, but unusable ones have no row
        // here: settingsInvalid is taken only while launching or waiting.
        if (event == Event::settingsDisabled)
            return State::disabled;
        if (endsTheRecord(event))
            return State::ended;
        break;
    case State::disabled:
    case State::invalidSettings:
        // A start goes through launching even from here, where the settings are judged again: if
        // they still say disabled, the path is disabled, launching, disabled.
        if (event == Event::startAsked)
            return State::launching;
        if (endsTheRecord(event))
            return State::ended;
        break;
    // Final: no event leads out of it, not even an operator's start.
    case State::ended:
        break;
    }
    return from;
}

bool ProgramState::apply(Event event)
{
    // A repeated event is refused by the table: the first `exited` moves running to exited and
    // gives true, a second finds no row there and gives false.
    const State to = next(state_, event);
    if (to == state_)
        return false;
    state_ = to;
    return true;
}

const char* ProgramState::statusText() const
{
    // Without a default label, a compiler that checks enum switches can point out a state added
    // later and not handled here.
    switch (state_)
    {
    case State::exited:
        return "exited";
    case State::cannotLaunch:
        return "cannot be launched";
    case State::stoppingByRequest:
        return "stopping";
    case State::stopped:
        return "stopped";
    case State::failed:
        return "failed";
    case State::finished:
        return "finished";
    case State::disabled:
        return "disabled";
    case State::invalidSettings:
        return "invalid settings";
    case State::waiting:
        return "waiting";
    // Not one of these four has a word of its own, so a program whose launch is still under way
    // already reads "running".
    case State::launching:
    case State::running:
    case State::stopping:
    case State::ended:
        break;
    }
    return "running";
}

// Unlike statusText(), gives each state its own text: stopping and stoppingByRequest stay distinct
// here, where the status shows "running" and "stopping".
const char* ProgramState::name(State state)
{
    switch (state)
    {
    case State::launching:
        return "launching";
    case State::running:
        return "running";
    case State::exited:
        return "exited";
    case State::cannotLaunch:
        return "cannot be launched";
    case State::stopping:
        return "stopping";
    case State::ended:
        return "ended";
    case State::stoppingByRequest:
        return "stopping by request";
    case State::stopped:
        return "stopped";
    case State::failed:
        return "failed";
    case State::finished:
        return "finished";
    case State::disabled:
        return "disabled";
    case State::invalidSettings:
        return "invalid settings";
    case State::waiting:
        return "waiting";
    }
    // Reached only by a value outside the enumeration, such as one cast from a number; the caller
    // still gets a valid string.
    return "?";
}

// The texts are string literals, so the pointer stays valid and must not be freed.
const char* ProgramState::name(Event event)
{
    switch (event)
    {
    case Event::launched:
        return "launched";
    case Event::launchFailed:
        return "launch failed";
    case Event::exited:
        return "exited";
    case Event::paceElapsed:
        return "pace elapsed";
    case Event::stopRequested:
        return "stop requested";
    case Event::killed:
        return "killed";
    case Event::removed:
        return "removed";
    case Event::stopAsked:
        return "stop asked";
    case Event::startAsked:
        return "start asked";
    case Event::limitReached:
        return "limit reached";
    case Event::policyDone:
        return "policy done";
    case Event::settingsDisabled:
        return "settings disabled";
    case Event::settingsInvalid:
        return "settings invalid";
    case Event::mustWait:
        return "must wait";
    case Event::orderMet:
        return "order met";
    case Event::orderTimedOut:
        return "order timed out";
    }
    return "?";
}

} // namespace qrn
