// Reports, plugin-to-plugin messages from the plugins' own threads and the
// final unload, all at once.
#include "PluginHostFixture.h"

#include <quarn/MSNotification.h>
#include <quarn/PluginManager.h>
#include <quarn/ThreadPool.h>

#include <Poco/NObserver.h>
#include <Poco/NotificationCenter.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>

namespace qrn::test {
namespace {

// Ends the process with a diagnosis when the scenario has not finished by
// the deadline: a deadlock must fail the test, not hang the run.
class Watchdog
{
public:
    explicit Watchdog(std::chrono::seconds deadline, const LogCapture& log)
        : thread_([this, deadline, &log] {
              std::unique_lock<std::mutex> lock(mutex_);
              if (!done_.wait_for(lock, deadline, [this] { return finished_; }))
              {
                  std::cerr << "stress scenario still running after " << deadline.count()
                            << " s: deadlock suspected\n--- log ---\n"
                            << log.dump() << std::flush;
                  std::abort();
              }
          })
    {
    }
    ~Watchdog()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            finished_ = true;
        }
        done_.notify_all();
        thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable done_;
    bool finished_ = false;
    std::thread thread_;
};

class PluginHostStressTest : public PluginHostTest
{};

TEST_F(PluginHostStressTest, ReportsMessagesAndUnloadTogether)
{
    const std::vector<std::string> guids = {guidA, guidB, guidC, guidD};
    chatterAmong(guids, std::chrono::microseconds(1000));
    // Logged lines would only slow the scenario; errors are still seen.
    LogCapture errors(Poco::Message::PRIO_INFORMATION);
    Watchdog watchdog(std::chrono::seconds(90), errors);

    load({"ProbeA", "ProbeB", "ProbeC", "ProbeD"});

    // Reports of one guid that come while its restart is queued or running
    // are posted as one: what the plugin host acts on is each notification.
    struct Counter
    {
        std::atomic<std::size_t> seen{0};
        void on(const Poco::AutoPtr<MSNotification>&) { ++seen; }
    } posted;
    Poco::NObserver<Counter, MSNotification> observer(posted, &Counter::on);
    Poco::NotificationCenter::defaultCenter().addObserver(observer);
    struct Unobserve
    {
        Poco::NObserver<Counter, MSNotification>& observer;
        ~Unobserve() { Poco::NotificationCenter::defaultCenter().removeObserver(observer); }
    } unobserve{observer};

    constexpr int reporters = 8;
    constexpr int reportsEach = 25;
    auto reportWave = [this, &guids](int wave) {
        std::vector<std::thread> threads;
        for (int t = 0; t < reporters; ++t)
            threads.emplace_back([this, t, wave, &guids] {
                for (int k = 0; k < reportsEach; ++k)
                    report(guids[static_cast<std::size_t>(t + k) % guids.size()],
                           static_cast<unsigned short>(2000 + wave * 10000 + t * 100 + k));
            });
        return threads;
    };
    for (std::thread& t : reportWave(0))
        t.join();
    // Every report job has posted; each post started its plugin.
    ThreadPool::defaultPool().stop();

    constexpr std::size_t reports = reporters * reportsEach;
    const std::size_t firstWave = posted.seen;
    EXPECT_GE(firstWave, guids.size());
    EXPECT_LE(firstWave, reports);
    ASSERT_TRUE(errors.waitFor("started plugin, guid: ", firstWave, 0, std::chrono::seconds(60))) << errors.dump();
    // Let the plugins exchange a good number of messages on top.
    const std::size_t before = probe::eventsOf("", "onMessage").size();
    ASSERT_TRUE(
        eventually([&] { return probe::eventsOf("", "onMessage").size() >= before + 5000; }, std::chrono::seconds(30)));

    // A second wave of reports races the unload: each either restarts its
    // plugin before the table is emptied or finds no plugin after.
    std::vector<std::thread> wave = reportWave(1);
    PluginUnLoadAll();
    for (std::thread& t : wave)
        t.join();
    ThreadPool::defaultPool().stop();
    EXPECT_LE(posted.seen, 2 * reports);
    // The lines of reports that find no plugin come in a flood here, held
    // back with a count; one more such report after the throttle's period
    // gets a line with the count of the last ones held back.
    waitOutLinePeriod();
    post("stress-no-plugin", "127.0.0.1", 5001);
    ASSERT_TRUE(eventually(
        [&] {
            return errors.count("started plugin, guid: ") +
                       eventsLogged(errors, "report recieved plugin not found for guid") ==
                   posted.seen;
        },
        std::chrono::seconds(60)))
        << errors.dump();
    // Whatever the wave started after the unload's visit must be stopped too.
    PluginUnLoadAll();

    EXPECT_TRUE(probe::running().empty());
    std::map<int, int> starts;
    std::map<int, int> stops;
    for (const probe::Event& e : probe::events())
    {
        if (e.call == "start")
            ++starts[e.object];
        else if (e.call == "stop")
            ++stops[e.object];
    }
    EXPECT_EQ(errors.count("started plugin, guid: "), starts.size());
    EXPECT_EQ(starts, stops) << "every started object is stopped exactly once";
    EXPECT_EQ(starts.size(), probe::eventsOf("", "factory").size());
    EXPECT_EQ(errors.count("report recieved plugin not found for guid"), errors.count("", Poco::Message::PRIO_ERROR))
        << errors.dump();
    EXPECT_EQ(0u, errors.count("", Poco::Message::PRIO_CRITICAL)) << errors.dump();
    // Deliveries after a stop, and overlapping host calls, are journalled
    // as violations and checked when the test ends.
}

} // namespace
} // namespace qrn::test
