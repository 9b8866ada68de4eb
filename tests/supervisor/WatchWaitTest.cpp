// The wait between the watch's cycles, on real processes: it ends when a
// watched process exits or when it is woken, long before its timeout, never
// before one of them happens, and leaves no wake-up behind for the next
// wait. Built from the library's sources, as the wait is internal to it.
#include "SupervisorTestSupport.h"

#include "supervisor/WatchWait.h"

#include <Poco/Process.h>

#include <chrono>
#include <iostream>
#include <thread>

namespace qrn::test {
namespace {

using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;

// Far beyond what any event waited for takes, on a busy machine too: a wait
// that ran into it missed its event.
constexpr Millis longTimeout{60000};
constexpr double missedAfter = 30.0;
// When the test makes its event happen, once the wait has begun: the wait
// must not have ended before it.
constexpr Millis eventAfter{300};
// A wait that nothing ends lasts its timeout; the platform's timers may end
// it a tick early.
constexpr Millis shortTimeout{500};
constexpr double timerTick = 0.02;
// A probe's first line, on 2 busy cores and a cold Wine prefix.
constexpr Millis startDeadline{30000};

double secondsSince(Clock::time_point begin)
{
    return std::chrono::duration<double>(Clock::now() - begin).count();
}

TEST_F(SupervisorTest, WatchWaitEndsOnAnExitOrAWakeAndNotBefore)
{
    enum Event
    {
        ExitsByItself,    // the watched process exits at once
        EndedFromOutside, // the test ends it during the wait
        Woken,            // wake() from another thread during the wait
        WokenBefore,      // wake() before the wait begins
        Nothing,          // the wait runs to its timeout
    };
    struct Row
    {
        const char* name;
        const char* behaviour; // of the watched probe
        Event event;
    };
    const Row rows[] = {
        {"the watched process exits at once", "exit 0", ExitsByItself},
        {"the watched process is ended from outside", "sleep", EndedFromOutside},
        {"woken from another thread", "sleep", Woken},
        {"woken before the wait began", "sleep", WokenBefore},
        {"nothing happens", "sleep", Nothing},
    };
    int index = 0;
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        const std::string tag = std::to_string(index++);
        // A process that runs throughout, watched beside the one the row is
        // about: its handle must end no wait.
        const std::string bystanderPath = addProbe(nameOf("bystander" + tag), "sleep");
        const std::string watchedPath = addProbe(nameOf("watched" + tag), row.behaviour);
        Poco::ProcessHandle bystander = Poco::Process::launch(bystanderPath, {});
        Poco::ProcessHandle watched = Poco::Process::launch(watchedPath, {});
        const auto bystanderExit = watchExit(static_cast<long>(bystander.id()));
        const auto watchedExit = watchExit(static_cast<long>(watched.id()));
        // A probe this test ends itself must have reached its main first.
        // Under Wine a process ended while it is still starting (while it
        // sets up its console) leaves its console host running for good, and
        // that host holds this test's output open: CTest then waits for it
        // until its timeout, long after the test passed. The probe that exits
        // by itself is not waited for: the wait must also end on an exit that
        // comes early in a process's life.
        ASSERT_TRUE(waitForStarts(bystanderPath, 1, startDeadline)) << "the bystander probe did not start";
        if (row.event != ExitsByItself)
        {
            ASSERT_TRUE(waitForStarts(watchedPath, 1, startDeadline)) << "the watched probe did not start";
        }
        const bool exitRow = row.event == ExitsByItself || row.event == EndedFromOutside;
        if (!watchedExit && exitRow)
        {
            std::cout << "[ row skipped ] \"" << row.name
                      << "\": the system gives no handle for a process's exit; the period finds it" << std::endl;
        }
        else
        {
            WatchWait wait;
            if (row.event == WokenBefore)
                wait.wake();
            const auto begin = Clock::now();
            std::thread event([&] {
                if (row.event != EndedFromOutside && row.event != Woken)
                    return;
                std::this_thread::sleep_for(eventAfter);
                if (row.event == EndedFromOutside)
                    EXPECT_TRUE(endProcess(static_cast<pid_t>(watched.id())));
                else
                    wait.wake();
            });
            wait.wait({bystanderExit, watchedExit}, row.event == Nothing ? shortTimeout : longTimeout);
            const double took = secondsSince(begin);
            event.join();
            std::cout << "[ figures  ] " << row.name << ": the wait ended after " << took << " s" << std::endl;
            if (row.event == Nothing)
            {
                EXPECT_GE(took, std::chrono::duration<double>(shortTimeout).count() - timerTick);
            }
            else
            {
                EXPECT_LT(took, missedAfter) << "the wait missed its event and ran into its timeout";
                if (row.event == EndedFromOutside || row.event == Woken)
                {
                    EXPECT_GE(took, std::chrono::duration<double>(eventAfter).count() - timerTick)
                        << "the wait ended before its event";
                }
            }

            // The next wait, on the process that still runs: no wake-up was
            // left behind, and that process ends nothing.
            const auto again = Clock::now();
            wait.wait({bystanderExit}, shortTimeout);
            EXPECT_GE(secondsSince(again), std::chrono::duration<double>(shortTimeout).count() - timerTick)
                << "a wake-up or an exit was left over for the next wait";
        }

        for (Poco::ProcessHandle* handle : {&bystander, &watched})
        {
            if (isRunning(static_cast<pid_t>(handle->id())))
                endProcess(static_cast<pid_t>(handle->id()));
            handle->wait();
        }
    }
}

} // namespace
} // namespace qrn::test
