// Control by name on real processes: a stop that honours the grace and keeps
// the program stopped, a start, a restart, and the names that are refused.
#include "SupervisorTestSupport.h"

#include <chrono>
#include <future>
#include <thread>

namespace qrn::test {
namespace {

using Outcome = MSControlReply::Outcome;

// The status of `path`, or one with an empty path when there is none.
MSProgramStatus statusOf(MSManager& m, const std::string& path)
{
    for (const MSProgramStatus& st : m.programStatus())
        if (st.path == path)
            return st;
    return {};
}

// What the stop must do with each kind of program: one that ends when asked
// goes before its grace is over, one that ignores the request is killed once
// the grace has passed, and neither comes back until started.
TEST_F(SupervisorTest, StopHonoursTheGraceKeepsItStoppedAndStartLaunchesItAgain)
{
    const struct
    {
        const char* behaviour;
        bool endsWhenAsked;
    } rows[] = {{"sleep", true}, {"ignore-term", false}};
    const auto grace = std::chrono::milliseconds(2500);
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.behaviour);
        freshHome();
        const std::string p = addProbe(nameOf("p"), row.behaviour);
        const std::string other = addProbe(nameOf("q"));
        manager().setStopGrace(grace);
        manager().start("127.0.0.1", 8790);
        ASSERT_TRUE(waitForStarts(p, 1));
        ASSERT_TRUE(waitForStarts(other, 1));
        const pid_t pid = static_cast<pid_t>(eventsOf(p, "start")[0].number("pid"));
        const pid_t otherPid = MSManagerTestPeer::pidAt(manager(), 1);

        const auto before = std::chrono::steady_clock::now();
        const MSControlReply stopped = manager().stopProgram(fileName(p));
        const auto took = std::chrono::steady_clock::now() - before;
        EXPECT_EQ(stopped.outcome, Outcome::done) << stopped.text;
        EXPECT_EQ(stopped.text.find("microservice " + fileName(p) + " stopped"), 0u) << stopped.text;
        EXPECT_FALSE(isRunning(pid));
        EXPECT_EQ(procInfo(pid).pid, 0) << "left a zombie";
        EXPECT_EQ(log->count("microservice " + fileName(p) + " stopped by request", Poco::Message::PRIO_INFORMATION),
                  1u)
            << log->dump();
#ifndef _WIN32
        // Asked first, in every case; killed only after the grace.
        EXPECT_EQ(eventsOf(p, row.endsWhenAsked ? "term" : "term-ignored").size(), 1u);
        if (!row.endsWhenAsked)
        {
            EXPECT_GE(took, grace);
            EXPECT_NE(stopped.text.find("killed after its grace"), std::string::npos) << stopped.text;
        }
        else
        {
            EXPECT_EQ(stopped.text.find("killed"), std::string::npos) << stopped.text;
        }
#else
        static_cast<void>(took);
#endif
        EXPECT_EQ(statusOf(manager(), p).state, "stopped");
        // Several watch periods on, nothing has relaunched it, and the other
        // program still runs its first process.
        std::this_thread::sleep_for(std::chrono::seconds(3));
        EXPECT_EQ(eventsOf(p, "start").size(), 1u);
        EXPECT_EQ(statusOf(manager(), p).state, "stopped");
        EXPECT_EQ(MSManagerTestPeer::pidAt(manager(), 1), otherPid);
        EXPECT_TRUE(isRunning(otherPid));
        // A second stop has nothing to do.
        const MSControlReply again = manager().stopProgram(fileName(p));
        EXPECT_EQ(again.outcome, Outcome::done);
        EXPECT_NE(again.text.find("not running (stopped)"), std::string::npos) << again.text;

        const MSControlReply started = manager().startProgram(fileName(p));
        EXPECT_EQ(started.outcome, Outcome::done) << started.text;
        ASSERT_TRUE(waitForStarts(p, 2)) << log->dump();
        const pid_t newPid = static_cast<pid_t>(eventsOf(p, "start")[1].number("pid"));
        EXPECT_NE(newPid, pid);
        EXPECT_NE(started.text.find("pid " + std::to_string(newPid)), std::string::npos) << started.text;
        EXPECT_EQ(statusOf(manager(), p).state, "running");
        EXPECT_EQ(log->count("microservice " + fileName(p) + " started by request", Poco::Message::PRIO_INFORMATION),
                  1u);
        const MSControlReply running = manager().startProgram(fileName(p));
        EXPECT_EQ(running.outcome, Outcome::done);
        EXPECT_NE(running.text.find("already running"), std::string::npos) << running.text;
        EXPECT_EQ(eventsOf(p, "start").size(), 2u);
    }
}

TEST_F(SupervisorTest, RestartGivesANewProcessAndTheOthersKeepTheirs)
{
    const std::string p = addProbe(nameOf("p"));
    const std::string other = addProbe(nameOf("q"));
    manager().setStopGrace(std::chrono::seconds(5));
    manager().start("127.0.0.1", 8790);
    ASSERT_TRUE(waitForStarts(p, 1));
    ASSERT_TRUE(waitForStarts(other, 1));
    const pid_t pid = MSManagerTestPeer::pidAt(manager(), 0);
    const pid_t otherPid = MSManagerTestPeer::pidAt(manager(), 1);

    const MSControlReply restarted = manager().restartProgram(fileName(p));
    EXPECT_EQ(restarted.outcome, Outcome::done) << restarted.text;
    ASSERT_TRUE(waitForStarts(p, 2));
    const pid_t newPid = MSManagerTestPeer::pidAt(manager(), 0);
    EXPECT_NE(newPid, pid);
    EXPECT_FALSE(isRunning(pid));
    EXPECT_TRUE(isRunning(newPid));
    EXPECT_EQ(MSManagerTestPeer::pidAt(manager(), 1), otherPid);
    EXPECT_EQ(statusOf(manager(), p).state, "running");
    EXPECT_EQ(statusOf(manager(), p).launches, 2);
    // One line for the restart, none of a stop of its own.
    EXPECT_EQ(log->count("microservice " + fileName(p) + " restarted by request"), 1u) << log->dump();
    EXPECT_EQ(log->count("stopped by request"), 0u) << log->dump();
#ifndef _WIN32
    // Ended when asked, not killed: the grace was there to be used.
    EXPECT_EQ(eventsOf(p, "term").size(), 1u);
#endif
}

// A name that names no program, or two, changes nothing; a path below the
// folder tells two programs of one file name apart.
TEST_F(SupervisorTest, UnknownAndAmbiguousNamesAreRefusedAndChangeNothing)
{
    const std::string name = nameOf("same");
    const std::string one = addProbe("one/" + name);
    const std::string two = addProbe("two/" + name);
    manager().setStaleCopyRule(StaleCopyRule::SameFile);
    manager().start("127.0.0.1", 8790);
    ASSERT_TRUE(waitForStarts(one, 1));
    ASSERT_TRUE(waitForStarts(two, 1));
    const std::vector<pid_t> pids = MSManagerTestPeer::pids(manager());
    ASSERT_EQ(pids.size(), 2u);

    const struct
    {
        std::string name;
        Outcome outcome;
        std::vector<std::string> inText;
    } refused[] = {
        {"no-such-" + name, Outcome::unknownProgram, {"no microservice named no-such-" + name}},
        {name, Outcome::refused, {"ambiguous", "one/" + name, "two/" + name}},
        {"three/" + name, Outcome::unknownProgram, {"three/" + name}},
    };
    for (const auto& row : refused)
        for (auto call : {&MSManager::stopProgram, &MSManager::startProgram, &MSManager::restartProgram})
        {
            SCOPED_TRACE(row.name);
            const MSControlReply reply = (manager().*call)(row.name);
            EXPECT_EQ(reply.outcome, row.outcome) << reply.text;
            for (const std::string& part : row.inText)
                EXPECT_NE(reply.text.find(part), std::string::npos) << reply.text;
        }
    EXPECT_EQ(MSManagerTestPeer::pids(manager()), pids);

    const MSControlReply stopped = manager().stopProgram("two/" + name);
    EXPECT_EQ(stopped.outcome, Outcome::done) << stopped.text;
    EXPECT_EQ(statusOf(manager(), two).state, "stopped");
    EXPECT_EQ(statusOf(manager(), one).state, "running");
    EXPECT_TRUE(isRunning(pids[0]));
    EXPECT_FALSE(isRunning(pids[1]));
}

TEST_F(SupervisorTest, ControlIsRefusedBeforeStartAndOnceTheSupervisorStops)
{
    const std::string p = addProbe(nameOf("p"));
    for (auto call : {&MSManager::stopProgram, &MSManager::startProgram, &MSManager::restartProgram})
    {
        const MSControlReply reply = (manager().*call)(fileName(p));
        EXPECT_EQ(reply.outcome, Outcome::refused) << reply.text;
        EXPECT_NE(reply.text.find("not started"), std::string::npos) << reply.text;
    }
    EXPECT_TRUE(eventsOf(p, "start").empty());
    manager().start("127.0.0.1", 8790);
    ASSERT_TRUE(waitForStarts(p, 1));
    manager().stop();
    for (auto call : {&MSManager::stopProgram, &MSManager::startProgram, &MSManager::restartProgram})
    {
        const MSControlReply reply = (manager().*call)(fileName(p));
        EXPECT_EQ(reply.outcome, Outcome::refused) << reply.text;
        EXPECT_NE(reply.text.find("stopping"), std::string::npos) << reply.text;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(eventsOf(p, "start").size(), 1u);
}

// While a stop waits for a program's grace, the watch goes on relaunching
// the others and the status answers; the host's own stop, begun meanwhile,
// still ends everything.
TEST_F(SupervisorTest, AStopWithinItsGraceHoldsNothingAndTheHostsStopStillEndsAll)
{
#ifdef _WIN32
    GTEST_SKIP() << "no stop request on Windows: the grace is waited for in full, the same";
#endif
    const std::string slow = addProbe(nameOf("a-slow"), "ignore-term");
    const std::string crashing = addProbe(nameOf("b-crash"), "exit 3 after 100");
    // The host's stop that comes in the middle takes its own grace for it
    // again: long enough for the look at the watch, no longer.
    manager().setStopGrace(std::chrono::seconds(20));
    manager().start("127.0.0.1", 8790);
    ASSERT_TRUE(waitForStarts(slow, 1));
    ASSERT_TRUE(waitForStarts(crashing, 1));
    const pid_t slowPid = MSManagerTestPeer::pidAt(manager(), 0);

    auto stopping = std::async(std::launch::async, [&] { return manager().stopProgram(fileName(slow)); });
    ASSERT_TRUE(eventually([&] { return eventsOf(slow, "term-ignored").size() == 1; }));
    EXPECT_EQ(statusOf(manager(), slow).state, "stopping");
    const std::size_t crashStarts = eventsOf(crashing, "start").size();
    EXPECT_TRUE(waitForStarts(crashing, crashStarts + 2)) << "the watch stood still during the grace";
    EXPECT_EQ(stopping.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

    std::thread hostStop([&] { manager().stop(); });
    const MSControlReply reply = stopping.get();
    hostStop.join();
    EXPECT_EQ(reply.outcome, Outcome::done) << reply.text;
    EXPECT_FALSE(isRunning(slowPid));
    EXPECT_TRUE(MSManagerTestPeer::records(manager()).empty());
    EXPECT_TRUE(processesUnder(msFolder).empty());
}

} // namespace
} // namespace qrn::test
