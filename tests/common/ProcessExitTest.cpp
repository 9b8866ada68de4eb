// The wait for a thread at its owner's end.
#include "base/ProcessExit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace {

TEST(JoinOrDetach, JoinsAThreadWaitsForNoneAndDetachesItsOwn)
{
    // Not started, or waited for already: nothing to do.
    std::thread none;
    EXPECT_FALSE(qrn::joinOrDetach(none));

    // Another thread: joined, so its work is done once the call returns.
    std::atomic<bool> worked{false};
    std::thread other([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        worked = true;
    });
    EXPECT_TRUE(qrn::joinOrDetach(other));
    EXPECT_TRUE(worked.load());
    EXPECT_FALSE(other.joinable());
    EXPECT_FALSE(qrn::joinOrDetach(other)) << "a second call finds nothing to wait for";

    // Called on the thread itself, as when an owner is released inside its
    // own thread's work: a join would throw, the thread is detached.
    std::promise<void> assigned;
    std::promise<bool> joined;
    std::thread self;
    self = std::thread([&, ready = assigned.get_future()]() mutable {
        ready.wait();
        joined.set_value(qrn::joinOrDetach(self));
    });
    assigned.set_value();
    auto result = joined.get_future();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_FALSE(result.get());
    EXPECT_FALSE(self.joinable());
}

// Outside the system's teardown of the process an owner ends as it always
// does: nothing is detached.
TEST(DetachAtExit, TouchesNothingWhileTheProcessRunsOn)
{
    ASSERT_FALSE(qrn::processIsExiting());
    std::promise<void> release;
    auto released = release.get_future().share();
    std::thread one([released] { released.wait(); });
    std::vector<std::thread> several;
    for (int i = 0; i < 3; ++i)
        several.emplace_back([released] { released.wait(); });
    EXPECT_FALSE(qrn::detachAtExit(one));
    EXPECT_FALSE(qrn::detachAtExit(several));
    EXPECT_TRUE(one.joinable());
    for (const std::thread& t : several)
        EXPECT_TRUE(t.joinable());
    release.set_value();
    one.join();
    for (std::thread& t : several)
        t.join();
}

} // namespace
