#include "supervisor/ProgramState.h"

namespace qrn {

using State = ProgramState::State;
using Event = ProgramState::Event;

State ProgramState::next(State from, Event event)
{
    switch (from)
    {
    case State::launching:
        if (event == Event::launched)
            return State::running;
        if (event == Event::launchFailed)
            return State::cannotLaunch;
        break;
    case State::running:
        if (event == Event::exited)
            return State::exited;
        if (event == Event::stopRequested)
            return State::stopping;
        if (event == Event::killed || event == Event::removed)
            return State::ended;
        break;
    case State::exited:
    case State::cannotLaunch:
        if (event == Event::paceElapsed)
            return State::launching;
        // Nothing runs that could be asked: the leftovers are ended and the
        // record goes.
        if (event == Event::stopRequested || event == Event::killed || event == Event::removed)
            return State::ended;
        break;
    case State::stopping:
        if (event == Event::exited || event == Event::killed || event == Event::removed)
            return State::ended;
        break;
    case State::ended:
        break;
    }
    return from;
}

bool ProgramState::apply(Event event)
{
    const State to = next(state_, event);
    if (to == state_)
        return false;
    state_ = to;
    return true;
}

const char* ProgramState::statusText() const
{
    switch (state_)
    {
    case State::exited:
        return "exited";
    case State::cannotLaunch:
        return "cannot be launched";
    case State::launching:
    case State::running:
    case State::stopping:
    case State::ended:
        break;
    }
    return "running";
}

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
    }
    return "?";
}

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
    }
    return "?";
}

} // namespace qrn
