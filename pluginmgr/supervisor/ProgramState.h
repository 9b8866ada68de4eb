// Where one launched program stands, and the one table of how it gets from
// one state to the next.
#pragma once

namespace qrn {

/// The state of one program the supervisor launched, or listed and did not
/// launch. Every change goes through apply(): the watch, reload, stop, the
/// control by name and the status read it, none works it out from the
/// record's other fields.
class ProgramState
{
public:
    enum class State
    {
        /// A launch of it is under way.
        launching,
        /// Its process runs.
        running,
        /// Its process was found ended; the watch relaunches it once the
        /// pace since the last launch (and its back-off) allows ("exited" in
        /// the status).
        exited,
        /// The last launch failed; tried again at the same pace.
        cannotLaunch,
        /// stop() asked its process to end and waits for it.
        stopping,
        /// Ended by the supervisor (stop, or its file removed); the record
        /// goes.
        ended,
        /// An operator asked it to end (stopProgram); within its grace.
        stoppingByRequest,
        /// Ended by an operator; nothing relaunches it until started.
        stopped,
        /// Its start limit was reached; not relaunched until started.
        failed,
        /// It exited and its restart policy launches it no more.
        finished,
        /// Its settings say enabled = false; not launched.
        disabled,
        /// Its settings file cannot be used; not launched.
        invalidSettings,
        /// Its first launch waits for the programs its start order names.
        waiting,
    };

    enum class Event
    {
        launched,         ///< a launch gave a process
        launchFailed,     ///< a launch threw
        exited,           ///< the process was found ended
        paceElapsed,      ///< the relaunch is due and begins
        stopRequested,    ///< stop() asked the process to end
        killed,           ///< the supervisor ended the process, or what it left
        removed,          ///< a reload found its file gone and ended it
        stopAsked,        ///< an operator asked it to stop (stopProgram)
        startAsked,       ///< an operator asked it to start (startProgram)
        limitReached,     ///< its start limit was reached at an exit
        policyDone,       ///< at an exit, its restart policy launches it no more
        settingsDisabled, ///< its settings say enabled = false
        settingsInvalid,  ///< its settings file cannot be used
        mustWait,         ///< its first launch waits for its start order
        orderMet,         ///< the programs it waits for are up
        orderTimedOut,    ///< its start order's timeout passed first
    };

    /// The state `event` leads to from `from`; `from` itself when the event
    /// does not apply there (a refused transition).
    static State next(State from, Event event);
    /// Whether `event` changes anything from `from`.
    static bool accepts(State from, Event event) { return next(from, event) != from; }

    ProgramState() = default;
    explicit ProgramState(State initial) : state_(initial) {}

    State state() const { return state_; }
    /// Moves on by `event`; false, with the state left as it was, when the
    /// event does not apply.
    bool apply(Event event);

    /// Whether the process of the program may still run: what the watch
    /// waits on, and what the stale-copy clean-up spares.
    bool mayRun() const
    {
        return state_ == State::running || state_ == State::stopping || state_ == State::stoppingByRequest;
    }
    /// Whether the watch relaunches it when the pace allows.
    bool awaitsRelaunch() const { return state_ == State::exited || state_ == State::cannotLaunch; }
    /// Whether it stays as it is until an operator starts it (or a reload
    /// finds its settings changed): no watch, no relaunch.
    bool held() const
    {
        return state_ == State::stopped || state_ == State::failed || state_ == State::finished ||
               state_ == State::disabled || state_ == State::invalidSettings;
    }

    /// The state as the status names it: "running", "exited", "cannot be
    /// launched", "stopping", "stopped", "failed", "finished", "disabled",
    /// "invalid settings", "waiting"; the transient states by what they lead to (the
    /// host's own stop shows "running" until the record goes).
    const char* statusText() const;

    static const char* name(State state);
    static const char* name(Event event);

private:
    State state_ = State::launching;
};

} // namespace qrn
