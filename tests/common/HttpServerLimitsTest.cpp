// The HTTP server at its bounds, in the test process: what it warns when a
// crowd goes past its cap of connections, what a crowd of large requests
// that never end may hold, and what a flood of refused requests logs.
#include <quarn/WebApiBasic.h>

#include "HttpClient.h"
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
        const char* line;     // part of the warning
        const char* held;     // what the first `cap` connections send
        const char* newcomer; // what each newcomer sends
    };
    const std::string hold = "GET /test/hold HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    const std::vector<Row> rows = {
        {"idle connections closed for newcomers", "to make room", "", ""},
        {"tricklers closed for newcomers", "to make room", "GET / HTTP/1.1\r\n", "GET / HTTP/1.1\r\n"},
        {"newcomers closed as every connection has a request in hand", "each with a request in hand", hold.c_str(), ""},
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
        std::cout << "[ figures  ] " << row.name << ": " << newcomers << " newcomers, " << lines
                  << " warning line(s) in " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                  << " ms" << std::endl;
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
    std::cout << "[ figures  ] " << countClosed(unfinished) << " of " << crowd << " unfinished heads of " << head.size()
              << " bytes closed against a bound of " << bound << " bytes" << std::endl;
    api->stop();
    api->apiRegist("/test/hold", nullptr);
}

// Requests refused in a tight loop, kind after kind (the server's framing and
// the registry's parameters): each kind's first refusal has its line as it
// always had, the rest are counted in at most one line a period, and every
// refusal is in the first line or a count. A kind that comes while another
// is held back still has its own first line. Each kind asks for a path of
// its own, so its first lines are told apart by the path.
TEST(HttpServerRefusals, ABurstOfOneKindGivesItsFirstLineAndCountsTheRest)
{
    constexpr int perKind = 60;
    constexpr auto period = 10s;
    struct Row
    {
        const char* name;
        std::string path;
        std::string raw;       // the request, with PATH for the path
        std::string firstLine; // the first refusal's line, or its start where it quotes the request
        std::string heldBack;  // how a count line of the kind starts
    };
    std::string largeHead;
    for (int i = 0; i < 9; ++i)
        largeHead += "X-Large-" + std::to_string(i) + ": " + std::string(8000, 'v') + "\r\n";
    std::string manyParameters;
    for (int i = 0; i < 101; ++i)
        manyParameters += (i == 0 ? "p" : "&p") + std::to_string(i) + "=1";
    const std::vector<Row> rows = {
        {"no Host", "/kind/host", "GET PATH HTTP/1.1\r\n\r\n", "request on '/kind/host' refused: missing Host field",
         "request refused: missing Host field (400); "},
        {"a head past its bound", "/kind/head", "GET PATH HTTP/1.1\r\nHost: 127.0.0.1\r\n" + largeHead + "\r\n",
         "request on '/kind/head' refused: request header fields too large",
         "request refused: request header fields too large (431); "},
        {"another major version", "/kind/version", "GET PATH HTTP/2.0\r\nHost: 127.0.0.1\r\n\r\n",
         "request on '/kind/version' refused: HTTP version not supported",
         "request refused: HTTP version not supported (505); "},
        {"an unknown coding, the client's bytes in the line", "/kind/coding",
         "POST PATH HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
         "request on '/kind/coding' refused: transfer coding not supported: gzip",
         "request refused: transfer coding not supported (501); "},
        {"too many parameters", "/kind/parameters",
         "GET PATH?" + manyParameters + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
         "request on '/kind/parameters' refused: too many parameters", "request refused: too many parameters (400); "},
        {"a bad escape, the decoder's words in the line", "/kind/escape",
         "GET PATH?ip=%zz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
         "request on '/kind/escape' refused: ", "request refused: malformed request (400); "},
    };

    auto api = qrn::WebApiBasic::instance();
    api->setServerSettings(qrn::HttpServerSettings());
    LogCapture log;
    const auto begin = Clock::now();
    api->start("127.0.0.1", 0);
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        std::string raw = row.raw;
        raw.replace(raw.find("PATH"), 4, row.path);
        for (int i = 0; i < perKind; ++i)
        {
            const std::string reply = qrn::test::rawExchange(api->port(), raw, 10000);
            ASSERT_TRUE(reply.rfind("HTTP/1.1 4", 0) == 0 || reply.rfind("HTTP/1.1 5", 0) == 0)
                << i << ": " << reply.substr(0, 200);
        }
    }
    // Stopping tells what is still held back.
    api->stop();
    const auto took = Clock::now() - begin;
    const std::size_t periods = 1 + static_cast<std::size_t>(took / period);

    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        std::size_t firstLines = 0;
        std::size_t countLines = 0;
        long long counted = 0;
        for (const auto& line : log.lines())
        {
            if (line.text.rfind(row.firstLine, 0) == 0)
            {
                ++firstLines;
                EXPECT_EQ(line.priority, Poco::Message::PRIO_ERROR);
                if (row.firstLine.back() != ' ')
                {
                    EXPECT_EQ(line.text, row.firstLine);
                }
            }
            else if (line.text.rfind(row.heldBack, 0) == 0)
            {
                ++countLines;
                EXPECT_EQ(line.priority, Poco::Message::PRIO_ERROR);
                EXPECT_EQ(line.text.find(row.path), std::string::npos) << "a count quotes a request: " << line.text;
                counted += std::stoll(line.text.substr(row.heldBack.size()));
            }
        }
        EXPECT_GE(firstLines, 1u) << log.dump().substr(0, 4000);
        EXPECT_LE(firstLines, periods) << log.dump().substr(0, 4000);
        // One a period, and one more at the stop.
        EXPECT_LE(countLines, periods + 1) << log.dump().substr(0, 4000);
        EXPECT_EQ(static_cast<long long>(perKind), static_cast<long long>(firstLines) + counted)
            << log.dump().substr(0, 4000);
    }
    const std::size_t refusalLines = log.count("refused", Poco::Message::PRIO_ERROR);
    std::cout << "[ figures  ] " << rows.size() * perKind << " refused requests of " << rows.size() << " kinds in "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms: " << refusalLines
              << " error lines" << std::endl;
    EXPECT_LE(refusalLines, rows.size() * (2 * periods + 1)) << log.dump().substr(0, 4000);
}

} // namespace
