// The message bus on its own, with its view of the cores given by the test:
// what a sender decides when it finds the dispatcher on its own core, and
// what the queue's bound discards, each counted while the dispatcher is held
// inside a delivery, so that no scheduler decides anything.
#include "pluginhost/MessageBus.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qrn::test {
namespace {

// The cores the bus is told its threads run on, and the times the sending
// thread gave its core up. Plain functions, as the bus takes them.
std::atomic<int> senderCore{-1};
std::atomic<int> dispatcherCore{-1};
std::atomic<int> senderYields{0};
thread_local bool onSenderThread = false;

int fakeCore() noexcept
{
    return onSenderThread ? senderCore.load() : dispatcherCore.load();
}

void countYield() noexcept
{
    // The dispatcher yields as well, when it finds the sender on its core
    // with nothing queued: only the sender's decisions are counted.
    if (onSenderThread)
        ++senderYields;
}

// What the bus delivered, in order; the first message that holds "hold"
// keeps the dispatcher inside its delivery until released.
class Recipient
{
public:
    void deliver(const std::string& guid, const std::string& text)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        texts_.push_back(guid + " " + text);
        changed_.notify_all();
        if (text.find("hold") != std::string::npos)
            changed_.wait(lock, [this] { return released_; });
    }

    bool waitFor(std::size_t count)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return texts_.size() >= count; });
    }

    void release()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

    std::vector<std::string> texts()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return texts_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> texts_;
    bool released_ = false;
};

std::string numbered(int i)
{
    return R"({"to":["b"],"seq":)" + std::to_string(i) + "}";
}

TEST(MessageBusScheduling, SenderYieldsOnTheDispatchersCoreFromTheQueuesHalfAndLossesAreCountedPastTheBound)
{
    if (std::thread::hardware_concurrency() < 2)
        GTEST_SKIP() << "on one core the dispatcher never records its core";

    constexpr int bound = static_cast<int>(MessageBus::maxPending);
    constexpr int half = static_cast<int>(MessageBus::yieldAt);
    struct Row
    {
        const char* name;
        int sender;
        int dispatcher;
        int sent; // while the dispatcher is held
        int yields;
        int discarded;
    };
    const Row rows[] = {
        {"another core: never yields", 1, 0, bound, 0, 0},
        {"core unknown: never yields", -1, -1, bound, 0, 0},
        {"one core, below the half: no yield", 0, 0, half - 1, 0, 0},
        {"one core, from the half on: a yield per message", 0, 0, bound, bound - half + 1, 0},
        {"one core, up to the bound: nothing lost", 0, 0, bound + 1, bound - half + 2, 0},
        // The message past the bound discards all that wait, and then waits
        // alone: below the half again.
        {"one core, past the bound: all waiting discarded and counted", 0, 0, bound + 2, bound - half + 2, bound + 1},
        {"another core, past the bound: discarded all the same", 1, 0, bound + 2, 0, bound + 1},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        senderCore = row.sender;
        dispatcherCore = row.dispatcher;
        senderYields = 0;
        onSenderThread = true;

        Recipient recipient;
        MessageBus bus([&recipient](const std::string& guid,
                                    const std::string& text) { recipient.deliver(guid, text); },
                       MessageBus::Scheduling{&fakeCore, &countYield});
        ASSERT_TRUE(bus.start());
        const std::string held = R"({"to":["a"],"hold":true})";
        bus.send(held);
        ASSERT_TRUE(recipient.waitFor(1)) << "the held message was not delivered";
        const int yieldsBefore = senderYields.load();

        std::vector<std::string> sent;
        for (int i = 1; i <= row.sent; ++i)
        {
            sent.push_back(numbered(i));
            bus.send(sent.back());
        }
        EXPECT_EQ(row.yields, senderYields.load() - yieldsBefore);
        EXPECT_EQ(static_cast<std::uint64_t>(row.discarded), bus.counts().discarded);

        // What was not discarded is delivered, in the order sent.
        recipient.release();
        std::vector<std::string> expected = {"a " + held};
        for (std::size_t i = static_cast<std::size_t>(row.discarded); i < sent.size(); ++i)
            expected.push_back("b " + sent[i]);
        ASSERT_TRUE(recipient.waitFor(expected.size()));
        bus.stop();
        EXPECT_EQ(expected, recipient.texts());
        EXPECT_EQ(expected.size(), bus.counts().delivered);
        onSenderThread = false;
    }
}

} // namespace
} // namespace qrn::test
