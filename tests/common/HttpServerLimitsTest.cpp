// The HTTP server at its bounds, in the test process: what it warns when a
// crowd goes past its cap of connections, and what a crowd of large requests
// that never end may hold.
#include "WebApiBasic.h"

#include "LogCapture.h"

#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using qrn::test::LogCapture;
using Clock = std::chrono::steady_clock;

using Sockets = std::vector<std::unique_ptr<Poco::Net::StreamSocket>>;

// Whether the server has closed `s` (what it sent before is read and
// dropped); false while it is open.
bool closedByServer(Poco::Net::StreamSocket& s)
{
    try
    {
        char buffer[1024];
        while (s.poll(Poco::Timespan(0), Poco::Net::Socket::SELECT_READ))
            if (s.receiveBytes(buffer, sizeof buffer) <= 0)
                return true;
        return false;
    }
    catch (const Poco::Exception&)
    {
        return true; // reset
    }
}

std::size_t countClosed(Sockets& sockets)
{
    std::size_t closed = 0;
    for (auto& s : sockets)
        closed += closedByServer(*s) ? 1 : 0;
    return closed;
}

// Each way past the cap says so in its own line, at most once in the 10 s
// the server waits between such lines, however many connections it closes
// meanwhile: a crowd of 300 newcomers against a cap of 4 gives one line of
// each kind, not one a newcomer.
TEST(HttpServerAtItsCap, EachWayPastTheCapWarnsAtMostOncePerPeriod)
{
    constexpr std::size_t cap = 4;
    constexpr std::size_t newcomers = 300;
    constexpr auto period = 10s;

    struct Row
    {
        const char* name;
        const char* line;      // part of the warning
        const char* held;      // what the first `cap` connections send
        const char* newcomer;  // what each newcomer sends
    };
    const std::string hold = "GET /test/hold HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    const std::vector<Row> rows = {
        {"idle connections closed for newcomers", "to make room", "", ""},
        {"tricklers closed for newcomers", "to make room", "GET / HTTP/1.1\r\n", "GET / HTTP/1.1\r\n"},
        {"newcomers closed as every connection has a request in hand", "each with a request in hand", hold.c_str(),
         ""},
    };

    auto api = qrn::WebApiBasic::instance();
    std::promise<void> open;
    std::shared_future<void> opened = open.get_future().share();
    std::atomic<int> holding{0};
    api->apiRegist("/test/hold", [&](Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse& response,
                                     const qrn::RequestParams&) {
        ++holding;
        opened.wait_for(60s);
        response.send() << "{\"code\":0}";
    });
    qrn::HttpServerSettings settings;
    settings.eventLoops = 1; // the whole cap on one loop
    settings.maxConnections = cap;
    api->setServerSettings(settings);

    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        LogCapture log(Poco::Message::PRIO_WARNING);
        const auto begin = Clock::now();
        api->start("127.0.0.1", 0);
        const Poco::Net::SocketAddress address("127.0.0.1", api->port());
        const auto connect = [&](const std::string& bytes) {
            auto s = std::make_unique<Poco::Net::StreamSocket>(address);
            if (!bytes.empty())
                s->sendBytes(bytes.data(), static_cast<int>(bytes.size()));
            return s;
        };

        Sockets held;
        for (std::size_t i = 0; i < cap; ++i)
            held.push_back(connect(row.held));
        if (row.held == hold.c_str())
        {
            ASSERT_TRUE(qrn::test::eventually([&] { return holding == static_cast<int>(cap); }, 20s))
                << holding << " of " << cap << " handlers started";
        }
        else
        {
            ASSERT_TRUE(qrn::test::eventually([&] { return api->openConnections() == cap; }, 20s));
        }
        Sockets crowd;
        for (std::size_t i = 0; i < newcomers; ++i)
            crowd.push_back(connect(row.newcomer));
        // The cap stays full: as many connections as came have been closed.
        Sockets all;
        for (auto* list : {&held, &crowd})
            for (auto& s : *list)
                all.push_back(std::move(s));
        ASSERT_TRUE(qrn::test::eventually([&] { return countClosed(all) >= newcomers; }, 30s))
            << countClosed(all) << " closed";
        const auto took = Clock::now() - begin;
        const std::size_t lines = log.count(row.line);
        const std::size_t bound = 1 + static_cast<std::size_t>(took / period);
        std::cout << "[ figures  ] " << row.name << ": " << newcomers << " newcomers, " << lines << " warning line(s) in "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms" << std::endl;
        EXPECT_GE(lines, 1u) << log.dump();
        EXPECT_LE(lines, bound) << log.dump().substr(0, 2000);
        if (row.held == hold.c_str())
            open.set_value();
        api->stop();
    }
    api->apiRegist("/test/hold", nullptr);
}

// Requests that never end, each within every bound of its own, against a
// bound of 1 MiB on what unfinished requests may hold: the ones arriving
// longest are closed as newer ones come, the newest stay, and requests that
// arrived whole (their handlers blocked) are never closed for it and are
// answered once their handlers return.
TEST(HttpServerAtItsBounds, UnfinishedRequestsPastTheirByteBoundCloseTheOldest)
{
    constexpr std::size_t bound = 1024 * 1024;
    constexpr int crowd = 60;
    constexpr int whole = 2;
    std::string head = "GET /test/hold HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (int i = 0; i < 6; ++i)
        head += "X-Large-" + std::to_string(i) + ": " + std::string(8000, 'a') + "\r\n";

    auto api = qrn::WebApiBasic::instance();
    std::promise<void> open;
    std::shared_future<void> opened = open.get_future().share();
    std::atomic<int> holding{0};
    api->apiRegist("/test/hold", [&](Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse& response,
                                     const qrn::RequestParams&) {
        ++holding;
        opened.wait_for(60s);
        response.send() << "{\"code\":0}";
    });
    qrn::HttpServerSettings settings;
    settings.eventLoops = 1;
    settings.maxUnfinishedBytes = bound;
    api->setServerSettings(settings);
    LogCapture log(Poco::Message::PRIO_WARNING);
    const auto begin = Clock::now();
    api->start("127.0.0.1", 0);
    const Poco::Net::SocketAddress address("127.0.0.1", api->port());

    Sockets handled;
    for (int i = 0; i < whole; ++i)
    {
        handled.push_back(std::make_unique<Poco::Net::StreamSocket>(address));
        const std::string request = head + "\r\n";
        handled.back()->sendBytes(request.data(), static_cast<int>(request.size()));
    }
    ASSERT_TRUE(qrn::test::eventually([&] { return holding == whole; }, 20s));
    Sockets unfinished;
    for (int i = 0; i < crowd; ++i)
    {
        unfinished.push_back(std::make_unique<Poco::Net::StreamSocket>(address));
        unfinished.back()->sendBytes(head.data(), static_cast<int>(head.size()));
        // In order: the server has each one's head before the next comes.
        std::this_thread::sleep_for(10ms);
    }
    // What the bound holds at most, and so the fewest the server closes.
    const std::size_t fits = bound / head.size();
    ASSERT_TRUE(qrn::test::eventually([&] { return countClosed(unfinished) >= crowd - fits; }, 20s))
        << countClosed(unfinished) << " of " << crowd << " closed; " << log.dump().substr(0, 2000);
    EXPECT_TRUE(closedByServer(*unfinished.front())) << "the request arriving longest was kept";
    EXPECT_FALSE(closedByServer(*unfinished.back())) << "the newest request was closed";
    for (auto& s : handled)
        EXPECT_FALSE(closedByServer(*s)) << "a request that had arrived whole was closed";
    const std::size_t lines = log.count("requests still arriving hold");
    EXPECT_GE(lines, 1u) << log.dump();
    EXPECT_LE(lines, 1 + static_cast<std::size_t>((Clock::now() - begin) / 10s)) << log.dump().substr(0, 2000);

    open.set_value();
    for (auto& s : handled)
    {
        s->setReceiveTimeout(Poco::Timespan(20, 0));
        char buffer[1024];
        const int n = s->receiveBytes(buffer, sizeof buffer);
        ASSERT_GT(n, 0);
        EXPECT_EQ(0u, std::string(buffer, static_cast<std::size_t>(n)).find("HTTP/1.1 200"));
    }
    std::cout << "[ figures  ] " << countClosed(unfinished) << " of " << crowd << " unfinished heads of "
              << head.size() << " bytes closed against a bound of " << bound << " bytes" << std::endl;
    api->stop();
    api->apiRegist("/test/hold", nullptr);
}

} // namespace
