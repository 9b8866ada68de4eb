// What an exit of a program leads to under its settings: a relaunch, when,
// or none (its restart policy is done with it, or its start limit is
// reached). Pure: no processes and no clock of its own; the watch hands it
// the times it saw. Internal to the library.
#pragma once

#include "supervisor/ProgramSettings.h"

#include <chrono>
#include <deque>

namespace qrn {

class RestartPacer
{
public:
    using Clock = std::chrono::steady_clock;

    enum class Verdict
    {
        relaunch, ///< at `due` at the earliest (the watch's pace is the floor)
        finished, ///< the restart policy launches it no more
        failed,   ///< the start limit is reached
    };
    struct Decision
    {
        Verdict verdict = Verdict::relaunch;
        /// When the relaunch may come: the exit plus the back-off's delay.
        Clock::time_point due;
        /// The delay of that back-off (0 without one).
        std::chrono::milliseconds delay{0};
        /// For a failed one: the exits counted within the window.
        int exitsInWindow = 0;
    };

    /// An exit with `code` (as exitCodeOf gives it: 256 + the signal for one
    /// ended by a signal), seen at `exitAt`, of the process launched at
    /// `launchedAt`, under `settings` as they are now.
    Decision exited(const ProgramSettings& settings, Clock::time_point launchedAt, Clock::time_point exitAt, int code);
    /// An operator started the program: its back-off and its start limit
    /// start over.
    void startOver();
    /// The relaunches in a row so far (those whose run was shorter than
    /// reset_after).
    int streak() const { return streak_; }

private:
    int streak_ = 0;
    /// The exits within the start limit's window, oldest first.
    std::deque<Clock::time_point> exits_;
};

} // namespace qrn
