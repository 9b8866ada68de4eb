/*
 * Checks that a push over the item or cost bound drops from the oldest end, and that each lost
 * item is counted once, whether it was pushed out, refused or left at the close. A table of push
 * sequences runs through one parameterised test, which compares the report of each push and the
 * totals, then closes the queue to see what it still held. The other tests cover pop, close, the
 * default cost and the wake-ups of a blocked pop, the last with a consumer thread.
 */
#include <quarn/DropOldestQueue.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <future>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

// An item costs its length, so a row's cost can be read off its strings: "aa", "bb" and "c" cost
// 5.
struct LengthCost
{
    std::size_t operator()(const std::string& item) const noexcept { return item.size(); }
};

using Queue = qrn::DropOldestQueue<std::string, LengthCost>;
constexpr std::size_t none = Queue::noCostBound;

struct PushCase
{
    const char* name;
    std::size_t maxItems;
    std::size_t maxCost;
    // Needs as many entries as droppedByEach, since the test indexes both with one counter.
    std::vector<std::string> pushed;
    std::vector<std::size_t> droppedByEach; // what each push reports
    std::deque<std::string> left;           // oldest first
};

// Names the case in the test's listing, in place of its bytes.
void PrintTo(const PushCase& c, std::ostream* os)
{
    *os << c.name;
}

class DropOldestQueuePush : public ::testing::TestWithParam<PushCase>
{};

TEST_P(DropOldestQueuePush, KeepsTheNewestWithinBothBounds)
{
    const PushCase& c = GetParam();
    Queue queue(c.maxItems, c.maxCost);
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < c.pushed.size(); ++i)
    {
        const Queue::Pushed pushed = queue.push(c.pushed[i]);
        total += c.droppedByEach[i];
        EXPECT_TRUE(pushed.accepted) << "push " << i;
        EXPECT_EQ(pushed.dropped, c.droppedByEach[i]) << "push " << i;
        EXPECT_EQ(pushed.droppedSoFar, total) << "push " << i;
    }
    // Read before close(), which adds the items still queued to this count.
    EXPECT_EQ(queue.dropped(), total);
    EXPECT_EQ(queue.size(), c.left.size());
    std::size_t cost = 0;
    for (const auto& item : c.left)
        cost += item.size();
    EXPECT_EQ(queue.cost(), cost);
    std::deque<std::string> left;
    queue.close(&left);
    EXPECT_EQ(left, c.left);
}

// In OneLargePushDropsSeveral, "dddd" takes the cost from 6 to 10; dropping "aa" leaves 8 and
// dropping "bb" leaves 6, which the bound allows. In AnItemOverTheCostBoundDropsItselfToo, "bcdef"
// costs 5 against a bound of 3, so "a" goes and then the item itself: 2 drops and an empty queue,
// though the push still reports accepted.
INSTANTIATE_TEST_SUITE_P(
    Bounds, DropOldestQueuePush,
    ::testing::Values(
        PushCase{"UnderTheCountBound", 3, none, {"a", "b", "c"}, {0, 0, 0}, {"a", "b", "c"}},
        PushCase{"CountBoundDropsTheOldest", 3, none, {"a", "b", "c", "d", "e"}, {0, 0, 0, 1, 1}, {"c", "d", "e"}},
        PushCase{"ZeroItemsIsReadAsOne", 0, none, {"a", "b"}, {0, 1}, {"b"}},
        PushCase{"CostBoundReachedExactlyKeepsAll", 10, 5, {"aa", "bb", "c"}, {0, 0, 0}, {"aa", "bb", "c"}},
        PushCase{"CostBoundDropsTheOldest", 10, 5, {"aa", "bb", "c", "dd"}, {0, 0, 0, 1}, {"bb", "c", "dd"}},
        PushCase{"OneLargePushDropsSeveral", 10, 6, {"aa", "bb", "cc", "dddd"}, {0, 0, 0, 2}, {"cc", "dddd"}},
        PushCase{"AnItemOverTheCostBoundDropsItselfToo", 10, 3, {"a", "bcdef"}, {0, 2}, {}},
        PushCase{"CountBoundWithRoomForTheCost", 2, 10, {"aaaa", "bb", "c"}, {0, 0, 1}, {"bb", "c"}},
        PushCase{"CostBoundWithRoomForTheCount", 5, 4, {"aa", "bb", "c"}, {0, 0, 1}, {"bb", "c"}}),
    [](const ::testing::TestParamInfo<PushCase>& info) { return std::string(info.param.name); });

TEST(DropOldestQueue, PopsOldestFirstAndTellsTheDropsSoFar)
{
    Queue queue(2);
    queue.push("a");
    queue.push("b");
    queue.push("c"); // pushes "a" out
    std::string item;
    // Starts at a wrong value, so the check below shows that pop() wrote it.
    std::uint64_t droppedSoFar = 99;
    ASSERT_TRUE(queue.pop(item, &droppedSoFar));
    EXPECT_EQ(item, "b");
    EXPECT_EQ(droppedSoFar, 1u);
    ASSERT_TRUE(queue.pop(item));
    EXPECT_EQ(item, "c");
    EXPECT_EQ(queue.size(), 0u);
    EXPECT_EQ(queue.cost(), 0u);
    EXPECT_EQ(queue.dropped(), 1u);
}

TEST(DropOldestQueue, CloseCountsWhatNeverReachesPop)
{
    Queue queue(4);
    queue.push("a");
    queue.push("b");
    // Adds to the count without touching the queued items: 3 here, 5 once close() counts "a" and
    // "b", 6 after the late "c".
    EXPECT_EQ(queue.countDropped(3), 3u); // refused by the owner itself
    EXPECT_FALSE(queue.closed());

    // Filled beforehand to show that close() replaces the contents instead of appending to them.
    std::deque<std::string> left{"held before"};
    queue.close(&left);
    EXPECT_EQ(left, (std::deque<std::string>{"a", "b"}));
    EXPECT_TRUE(queue.closed());
    EXPECT_EQ(queue.dropped(), 5u);
    EXPECT_EQ(queue.size(), 0u);

    const Queue::Pushed late = queue.push("c");
    EXPECT_FALSE(late.accepted);
    EXPECT_EQ(late.dropped, 1u);
    EXPECT_EQ(late.droppedSoFar, 6u);
    EXPECT_EQ(queue.size(), 0u);

    std::string item = "untouched";
    EXPECT_FALSE(queue.pop(item));
    EXPECT_EQ(item, "untouched");
    // A second close has nothing to hand over and counts nothing twice.
    left.clear();
    queue.close(&left);
    EXPECT_TRUE(left.empty());
    EXPECT_EQ(queue.dropped(), 6u);
}

// Without a cost functor an item costs 1 whatever its size, so the third push drops the first
// vector by count alone.
TEST(DropOldestQueue, UnitCostBoundsByCountOnly)
{
    qrn::DropOldestQueue<std::vector<int>> queue(2);
    EXPECT_EQ(queue.maxCost(), (qrn::DropOldestQueue<std::vector<int>>::noCostBound));
    queue.push(std::vector<int>(1000, 1));
    queue.push(std::vector<int>(1000, 2));
    EXPECT_EQ(queue.cost(), 2u);
    EXPECT_EQ(queue.push(std::vector<int>(1, 3)).dropped, 1u);
    std::vector<int> item;
    ASSERT_TRUE(queue.pop(item));
    EXPECT_EQ(item, std::vector<int>(1000, 2));
}

// A consumer waiting on an empty queue is woken by a push and by the close;
// neither wake-up may be lost, or the consumer's thread never ends.
TEST(DropOldestQueue, WaitingPopWakesForAPushAndForTheClose)
{
    constexpr auto deadline = std::chrono::seconds(30);
    Queue queue(4);
    std::promise<void> started;
    auto consumer = std::async(std::launch::async, [&] {
        std::vector<std::string> got;
        // Tells only that the thread runs, not that it already blocks in pop(); the sleep below
        // makes that likely.
        started.set_value();
        std::string item;
        while (queue.pop(item))
            got.push_back(item);
        return got;
    });
    started.get_future().wait();
    std::this_thread::sleep_for(std::chrono::milliseconds(50)); // let it wait
    queue.push("x");
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (queue.size() != 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // FAIL() returns from the test, and the future made by std::async then waits in its destructor
    // for the consumer, which ends only once the queue is closed.
    if (queue.size() != 0)
    {
        queue.close(); // ends the consumer, so the test ends
        FAIL() << "push() did not wake the waiting pop()";
    }
    // The timeout is the wanted result: having taken "x", the consumer must block again.
    EXPECT_EQ(consumer.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout)
        << "pop() returned while the queue was open";
    queue.close();
    ASSERT_EQ(consumer.wait_for(deadline), std::future_status::ready) << "close() did not wake the waiting pop()";
    EXPECT_EQ(consumer.get(), std::vector<std::string>{"x"});
    EXPECT_EQ(queue.dropped(), 0u);
}

} // namespace
