// Crowds of connections against quarn-host run as a process of its own:
// clients that connect and send nothing, that trickle a request, that hang
// up half-way or never read their replies, and more of them than the host
// takes. Throughout, a microservice that reports on a fresh connection is
// answered at once, and the host's threads stay at their idle count.
#include "FaultSupport.h"

#include "HttpClient.h"
#include "TempFolder.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iostream>
#include <memory>
#include <regex>
#include <thread>

namespace qrn::test {
namespace {

using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;

// Wine runs sockets and threads several times slower: the crowds are
// smaller there, the outcomes the same.
#if defined(_WIN32)
constexpr int idleCrowd = 500;
constexpr int slowCrowd = 100;
#else
constexpr int idleCrowd = 3000;
constexpr int slowCrowd = 300;
#endif

using Socket = std::unique_ptr<Poco::Net::StreamSocket>;

std::string reportTarget(const std::string& guid)
{
    return "/index/api/all/report?ip=127.0.0.1&port=5001&type=1&guid=" + guid;
}

/// What a socket shows when read for up to `waitMs`.
enum class Seen
{
    Open,   // nothing came
    Closed, // the server closed (or reset) the connection
    Data,   // bytes came
};

Seen look(Poco::Net::StreamSocket& s, int waitMs, std::string* data = nullptr)
{
    try
    {
        if (!s.poll(Poco::Timespan(0, waitMs * 1000), Poco::Net::Socket::SELECT_READ))
            return Seen::Open;
        char buffer[4096];
        const int n = s.receiveBytes(buffer, sizeof buffer);
        if (n <= 0)
            return Seen::Closed;
        if (data != nullptr)
            data->append(buffer, static_cast<std::size_t>(n));
        return Seen::Data;
    }
    catch (const Poco::Exception&)
    {
        return Seen::Closed;
    }
}

/// Reads until the server closes or `deadline` passes: whether it closed.
bool closedWithin(Poco::Net::StreamSocket& s, Millis deadline, std::string* data = nullptr)
{
    const auto until = Clock::now() + deadline;
    while (Clock::now() < until)
        switch (look(s, 100, data))
        {
        case Seen::Closed:
            return true;
        case Seen::Data:
        case Seen::Open:
            break;
        }
    return false;
}

class ConnectionAttackTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        fileLimit_ = raiseOwnFileLimit();
        home_.mkdir("microservices");
        home_.mkdir("plugins");
    }

    void startHost(std::vector<std::string> extra = {})
    {
        std::vector<std::string> args = {"--home",      home_.path(),  "--listen",
                                         "127.0.0.1:0", "--log-level", "information"};
        args.insert(args.end(), extra.begin(), extra.end());
        host_ = std::make_unique<HostProcess>(QUARN_HOST, args, home_.child("host.log"));
        ASSERT_TRUE(host_->waitFor("listening on")) << host_->log();
        port_ = host_->port();
        ASSERT_NE(0, port_);
        // The report route is registered just after the server listens.
        const auto until = Clock::now() + std::chrono::seconds(30);
        while (timedReport("warm-up").count() < 0 && Clock::now() < until)
            std::this_thread::sleep_for(Millis(20));
        // Whatever the server makes on first use is part of its idle figure.
        for (int i = 0; i < 5; ++i)
            ASSERT_GE(timedReport("warm-up").count(), 0) << host_->log();
        std::this_thread::sleep_for(Millis(300));
        idleThreads_ = threadCount(host_->pid());
        idleDescriptors_ = openDescriptors(host_->pid());
    }

    /// The crowd this test may open: bounded by this process's file limit.
    int crowd(int wanted) const
    {
        const auto room = fileLimit_ > 256 ? static_cast<int>(fileLimit_ - 256) : 0;
        if (room < wanted)
            std::cout << "[ figures  ] the limit of open files allows " << room << " connections, not " << wanted
                      << std::endl;
        return std::min(wanted, room);
    }

    Socket connect() const
    {
        return std::make_unique<Poco::Net::StreamSocket>(Poco::Net::SocketAddress("127.0.0.1", port_));
    }

    /// A microservice reports on a fresh connection: the time until the
    /// "success" reply, negative when none came.
    Millis timedReport(const std::string& guid) const
    {
        const auto begin = Clock::now();
        try
        {
            const HttpReply reply = httpGet(port_, reportTarget(guid));
            if (reply.status != 200 || reply.body.find("\"code\":0") == std::string::npos)
                return Millis(-1);
        }
        catch (const Poco::Exception&)
        {
            return Millis(-1);
        }
        return std::chrono::duration_cast<Millis>(Clock::now() - begin);
    }

    /// `n` reports, one every `gap`; each must be answered. When the crowd
    /// is given, the first report must be answered while the server still
    /// holds every connection of it: a server with a thread per connection
    /// answers a reporter queued behind the crowd only once it lets some of
    /// the crowd go. (How long that took depends on the machine's load; it
    /// is printed, not asserted.) Returns the slowest.
    Millis reportsAnswered(const std::string& guid, int n, Millis gap, std::vector<Socket>* crowd = nullptr)
    {
        Millis slowest{0};
        for (int i = 0; i < n; ++i)
        {
            const Millis took = timedReport(guid);
            EXPECT_GE(took.count(), 0) << "report " << i << " was not answered";
            if (i == 0 && crowd != nullptr)
            {
                int held = 0;
                for (auto& s : *crowd)
                    held += look(*s, 0) == Seen::Open ? 1 : 0;
                EXPECT_EQ(static_cast<int>(crowd->size()), held)
                    << "the first reporter was answered only once the server let connections of the crowd go";
            }
            slowest = std::max(slowest, took);
            std::this_thread::sleep_for(gap);
        }
        return slowest;
    }

    void expectIdleThreads(const char* during)
    {
        const int now = threadCount(host_->pid());
        // A loop whose threads are all in handlers for 100 ms gets one more,
        // which a busy machine can cause with the one report in flight: one
        // a loop at most, 8 loops at most. A thread per connection would be
        // hundreds.
        if (idleThreads_ > 0 && now > 0)
        {
            EXPECT_LE(now, idleThreads_ + 8) << "the host's threads grew " << during;
        }
    }

    /// On Linux the host's descriptors return to their idle count once the
    /// crowd has gone.
    void expectDescriptorsBack()
    {
        if (idleDescriptors_ < 0)
            return;
        const auto until = Clock::now() + std::chrono::seconds(30);
        int now = openDescriptors(host_->pid());
        while (now > idleDescriptors_ && Clock::now() < until)
        {
            std::this_thread::sleep_for(Millis(100));
            now = openDescriptors(host_->pid());
        }
        EXPECT_EQ(idleDescriptors_, now) << "descriptors left open after the clients went";
    }

    TempFolder home_;
    std::unique_ptr<HostProcess> host_;
    unsigned short port_ = 0;
    std::size_t fileLimit_ = 0;
    int idleThreads_ = -1;
    int idleDescriptors_ = -1;
};

TEST_F(ConnectionAttackTest, IdleCrowdHoldsNoThreadAndNoReporterWaits)
{
    startHost();
    const int n = crowd(idleCrowd);
    std::vector<Socket> idle;
    for (int i = 0; i < n; ++i)
        idle.push_back(connect());
    // Connections are accepted in order: once a report made after the crowd
    // is answered, the whole crowd has been taken in. (Wine accepts a few
    // thousand a second, so a burst may take it a moment.)
    EXPECT_GE(timedReport("after-the-crowd").count(), 0);
    if (idleDescriptors_ >= 0)
    {
        EXPECT_GE(openDescriptors(host_->pid()), idleDescriptors_ + n) << "the host did not hold the crowd";
    }
    // The crowd is still there: the server has not cut it short.
    int open = 0;
    for (auto& s : idle)
        open += look(*s, 0) == Seen::Open ? 1 : 0;
    EXPECT_EQ(n, open);
    const Millis slowest = reportsAnswered("newcomer-idle", 20, Millis(50), &idle);
    expectIdleThreads("with an idle crowd");
    std::cout << "[ figures  ] " << n << " idle connections: slowest of 20 reports " << slowest.count()
              << " ms, host threads " << threadCount(host_->pid()) << " (idle " << idleThreads_ << ")" << std::endl;
    idle.clear();
    expectDescriptorsBack();
}

// A request head one byte at a time, every 500 ms, from each client of the
// crowd: none is ever acted on, each is answered 408 once its request has
// not arrived whole within the server's 10 s, and reporters are answered all
// along.
TEST_F(ConnectionAttackTest, TricklingCrowdIsAnswered408AndHoldsNoThread)
{
    startHost();
    const int n = crowd(slowCrowd);
    std::vector<Socket> slow;
    for (int i = 0; i < n; ++i)
        slow.push_back(connect());
    EXPECT_GE(timedReport("after-the-crowd").count(), 0); // the crowd is taken in
    const std::string request = "GET " + reportTarget("trickled") + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    std::atomic<bool> on{true};
    std::thread trickle([&] {
        for (std::size_t k = 0; on && k < request.size(); ++k)
        {
            for (auto& s : slow)
                try
                {
                    s->sendBytes(&request[k], 1);
                }
                catch (const Poco::Exception&)
                {
                    // Closed by the server: what the test checks below.
                }
            for (int w = 0; on && w < 50; ++w)
                std::this_thread::sleep_for(Millis(10));
        }
    });
    const Millis slowest = reportsAnswered("newcomer-slow", 20, Millis(250), &slow);
    expectIdleThreads("with a trickling crowd");

    int answered408 = 0;
    for (auto& s : slow)
    {
        std::string reply;
        // The server answers at 10 s; a busy machine may take longer.
        if (closedWithin(*s, Millis(30000), &reply) && reply.rfind("HTTP/1.1 408", 0) == 0)
            ++answered408;
    }
    on = false;
    trickle.join();
    EXPECT_EQ(n, answered408);
    EXPECT_EQ(0u, host_->count("report recieved, guid: trickled")) << "a trickled request was acted on";
    std::cout << "[ figures  ] " << n << " trickling clients: slowest of 20 reports " << slowest.count() << " ms; "
              << answered408 << " answered 408" << std::endl;
    slow.clear();
    expectDescriptorsBack();
}

// Clients that send half a request and hang up their sending half are
// closed at once, with nothing done. (A client that never reads its reply is
// in the server's own fault table, where a route can make a reply larger
// than the socket buffers.)
TEST_F(ConnectionAttackTest, HalfClosedClientsAreClosedAtOnce)
{
    startHost();
    const std::string half = "GET " + reportTarget("half-open") + " HTTP/1.1\r\nHost: 127.";
    std::vector<Socket> halfOpen;
    for (int i = 0; i < 200; ++i)
    {
        halfOpen.push_back(connect());
        halfOpen.back()->sendBytes(half.data(), static_cast<int>(half.size()));
        halfOpen.back()->shutdownSend();
    }
    // Closed at once, not by the server's 10 s for a request: that one
    // answers 408 first, so a half-closed client must see no byte at all.
    int closed = 0;
    int answered = 0;
    for (auto& s : halfOpen)
    {
        std::string reply;
        closed += closedWithin(*s, Millis(30000), &reply) ? 1 : 0;
        answered += reply.empty() ? 0 : 1;
    }
    EXPECT_EQ(200, closed) << "half-closed clients were left open";
    EXPECT_EQ(0, answered) << "half-closed clients were kept until the request timeout answered them";

    const Millis slowest = reportsAnswered("newcomer-half", 20, Millis(50));
    expectIdleThreads("after half-closed clients");
    std::cout << "[ figures  ] 200 half-closed clients closed; slowest of 20 reports " << slowest.count() << " ms"
              << std::endl;
    halfOpen.clear();
    expectDescriptorsBack();
}

// Past the cap the longest idle connections make room: a reporter is
// answered, the oldest of the crowd are closed, the newest kept.
TEST_F(ConnectionAttackTest, PastTheCapTheLongestIdleAreClosedFirst)
{
    constexpr int cap = 200;
    constexpr int opened = 300;
    startHost({"--max-connections", std::to_string(cap)});
    std::vector<Socket> crowd;
    for (int i = 0; i < opened; ++i)
    {
        crowd.push_back(connect());
        // The order of arrival is what the server goes by.
        std::this_thread::sleep_for(Millis(2));
    }
    const Millis slowest = reportsAnswered("newcomer-cap", 20, Millis(50));
    // Well within the idle timeout: what is closed now was closed for room.
    std::this_thread::sleep_for(Millis(200));
    int oldestClosed = 0;
    int newestOpen = 0;
    for (int i = 0; i < opened; ++i)
    {
        const bool closed = look(*crowd[static_cast<std::size_t>(i)], 0) == Seen::Closed;
        if (i < 80)
            oldestClosed += closed ? 1 : 0;
        else if (i >= opened - 120)
            newestOpen += closed ? 0 : 1;
    }
    // Each event loop keeps its own share of the cap, so the order is kept
    // loop by loop, not to the single connection.
    EXPECT_GE(oldestClosed, 72) << "the oldest idle connections were not the ones closed";
    EXPECT_GE(newestOpen, 108) << "new connections were closed while older idle ones stayed";
    EXPECT_TRUE(host_->waitFor("at the cap of " + std::to_string(cap))) << host_->log();
    std::cout << "[ figures  ] " << opened << " connections against a cap of " << cap << ": " << oldestClosed
              << " of the oldest 80 closed, " << newestOpen << " of the newest 120 open; slowest of 20 reports "
              << slowest.count() << " ms" << std::endl;
}

#if !defined(_WIN32)
// A host whose limit of open files is low, a crowd of idle connections past
// its cap kept up all along, and programs that exit and are relaunched every
// second with their output captured: the cap leaves the descriptors their
// pipes need, by their number, and accepting holds no more sockets than the
// loops take in, so every relaunch still has its output in its file and none
// writes into the host's streams.
TEST_F(ConnectionAttackTest, RelaunchesKeepTheirOutputCapturedAtALowFileLimitUnderACrowd)
{
    constexpr int programs = 16;
    constexpr int fileLimit = 256;
    constexpr int relaunchesSeen = 3;
    const int wanted = crowd(2 * fileLimit);
    std::vector<std::string> names;
    for (int i = 0; i < programs; ++i)
    {
        names.push_back("brief-" + std::to_string(i));
        const std::string path = home_.child("microservices/" + names.back());
        std::ofstream(path) << "#!/bin/sh\necho \"run of " << names.back() << " $$\"\nsleep 0.2\n";
        Poco::File(path).setExecutable(true);
    }
    const std::string output = home_.mkdir("output");
    // The limit set by a shell that then becomes the host (same pid), soft and
    // hard alike, so the host cannot raise it.
    host_ = std::make_unique<HostProcess>(
        "/bin/sh",
        std::vector<std::string>{"-c", "ulimit -n " + std::to_string(fileLimit) + " && exec \"$0\" \"$@\"", QUARN_HOST,
                                 "--home", home_.path(), "--listen", "127.0.0.1:0", "--output-dir", output,
                                 "--stop-grace", "0"},
        home_.child("host.log"));
    ASSERT_TRUE(host_->waitFor("ready, reports to")) << host_->log();
    port_ = host_->port();
    ASSERT_NE(0, port_);

    const auto runsOf = [&](const std::string& name) {
        std::ifstream in(output + "/" + name + ".log");
        std::string line;
        int runs = 0;
        while (std::getline(in, line))
            runs += line.find("run of " + name) != std::string::npos ? 1 : 0;
        return runs;
    };
    // The crowd, beyond the cap; connections the server closes (the
    // longest idle, for newcomers, or after the idle time) are opened again.
    std::vector<Socket> idle;
    const auto keepCrowd = [&] {
        idle.erase(std::remove_if(idle.begin(), idle.end(),
                                  [](const Socket& s) { return look(*s, 0) == Seen::Closed; }),
                   idle.end());
        while (static_cast<int>(idle.size()) < wanted)
            idle.push_back(connect());
    };
    keepCrowd();
    std::vector<int> before;
    for (const std::string& name : names)
        before.push_back(runsOf(name));
    const auto until = Clock::now() + std::chrono::seconds(40);
    const auto allRelaunched = [&] {
        for (std::size_t i = 0; i < names.size(); ++i)
            if (runsOf(names[i]) < before[i] + relaunchesSeen)
                return false;
        return true;
    };
    while (!allRelaunched() && Clock::now() < until && host_->running())
    {
        keepCrowd();
        std::this_thread::sleep_for(Millis(200));
    }
    std::string runs;
    for (std::size_t i = 0; i < names.size(); ++i)
        runs += " " + std::to_string(runsOf(names[i]) - before[i]);
    std::cout << "[ figures  ] limit of open files " << fileLimit << ", " << wanted << " idle connections kept up, "
              << programs << " programs: runs captured while the crowd was there:" << runs << std::endl;
    EXPECT_TRUE(allRelaunched()) << "runs captured per program:" << runs << "\n" << host_->log().substr(0, 4000);
    EXPECT_EQ(0u, host_->count("cannot make its pipes")) << host_->log().substr(0, 4000);
    // Output that was not captured would have come into the host's own log.
    EXPECT_EQ(0u, host_->count("run of brief-")) << host_->log().substr(0, 4000);
    // The crowd never took the host to its limit at all: the cap and the
    // sockets being taken in stay clear of the files kept for the rest,
    // however slowly the loops take the crowd in.
    EXPECT_EQ(0u, host_->count("cannot accept a connection")) << host_->log().substr(0, 4000);
    idle.clear();
    EXPECT_EQ(0, host_->requestStop(std::chrono::seconds(30))) << host_->log().substr(0, 4000);
    // The cap said what it leaves for the programs, and its figures add up
    // to the limit: connections, sockets being taken in and the rest.
    EXPECT_GE(host_->count("are kept for the rest"), 1u) << host_->log().substr(0, 4000);
    const std::regex capLine("at most ([0-9]+) open connections, as the limit of open files is ([0-9]+), ([0-9]+) are "
                             "for connections being taken in and ([0-9]+) are kept for the rest");
    std::smatch figures;
    const std::string hostLog = host_->log();
    ASSERT_TRUE(std::regex_search(hostLog, figures, capLine)) << hostLog.substr(0, 4000);
    EXPECT_EQ(std::to_string(fileLimit), figures[2].str());
    EXPECT_GE(std::stoi(figures[3].str()), 1);
    EXPECT_GE(std::stoi(figures[4].str()), 6 * programs);
    EXPECT_EQ(fileLimit, std::stoi(figures[1].str()) + std::stoi(figures[3].str()) + std::stoi(figures[4].str()));
}
#endif

} // namespace
} // namespace qrn::test
