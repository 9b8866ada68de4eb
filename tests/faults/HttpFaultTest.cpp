// Clients that do not behave, against the host's HTTP server with the report
// route: requests smuggled or cut short, clients that hold connections open
// or send a byte now and then, and bytes that are not HTTP at all (the
// requests beyond the bounds are in the report route's own table). Each gets a
// clear answer or a closed connection, and a microservice that reports in
// the meantime is answered at once.
#include "FaultSupport.h"

#include "HttpClient.h"
#include "LogCapture.h"
#include "TempFolder.h"

#include <quarn/Folders.h>
#include <quarn/HostStatus.h>
#include <quarn/MSManager.h>
#include <quarn/ThreadPool.h>
#include <quarn/WebApiBasic.h>

#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Process.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <iostream>
#include <random>

namespace qrn::test {
namespace {

// Longer than the server's socket timeout (10 s) and its keep-alive time
// (5 s): a client the server waits for is dropped within this.
constexpr int dropDeadlineMs = 15000;

class HttpFaultTest : public ::testing::Test
{
public:
    static void SetUpTestSuite()
    {
        home = std::make_unique<TempFolder>();
        home->mkdir("microservices");
        setCurrentPath(home->path());
        WebApiBasic::instance()->start("127.0.0.1", 0);
        MSManager::instance().start("127.0.0.1", WebApiBasic::instance()->port());
    }

    static void TearDownTestSuite()
    {
        WebApiBasic::instance()->stop();
        ThreadPool::defaultPool().stop();
        home.reset();
    }

protected:
    static unsigned short port() { return WebApiBasic::instance()->port(); }

    static std::string reportQuery(const std::string& guid)
    {
        return "/index/api/all/report?" +
               formOf({{"ip", "127.0.0.1"}, {"port", "5001"}, {"type", "1"}, {"guid", guid}});
    }

    /// A microservice reports on a fresh connection; the time until the
    /// "success" reply, or a negative time if it did not come.
    static std::chrono::milliseconds timedReport(const std::string& guid)
    {
        const auto begin = std::chrono::steady_clock::now();
        HttpReply reply;
        try
        {
            reply = httpGet(port(), reportQuery(guid));
        }
        catch (const Poco::Exception&)
        {
            return std::chrono::milliseconds(-1);
        }
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
        return reply.status == 200 && reply.body.find("\"code\":0") != std::string::npos
                   ? took
                   : std::chrono::milliseconds(-1);
    }

    static void expectStillServing()
    {
        EXPECT_GE(timedReport("fault-health").count(), 0) << "the host no longer answers reports";
    }

    // The refusals are logged at error level; kept out of the test output.
    LogCapture log{Poco::Message::PRIO_ERROR};

    static std::unique_ptr<TempFolder> home;
};

std::unique_ptr<TempFolder> HttpFaultTest::home;

std::string request(const std::string& method, const std::string& target, const std::string& headers = "",
                    const std::string& body = "")
{
    return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n" + body;
}

// Requests built to make a lenient server run a second report hidden in the
// first one's body, bodies cut short, and heads a lenient parser would clean
// up. None of the hidden or cut reports is acted on; every answer the server
// gives is HTTP/1.1 with a JSON body; the server goes on serving.
TEST_F(HttpFaultTest, SmuggledTruncatedAndMalformedRequestsAreNeverActedOn)
{
    const auto hidden = [](const std::string& guid) { return request("GET", reportQuery(guid)); };
    const auto withLength = [](const std::string& method, const std::string& length, const std::string& body) {
        return request(method, "/index/api/all/report", "Content-Length: " + length + "\r\n", body);
    };
    const auto chunk = [](const std::string& data) {
        char size[16];
        std::snprintf(size, sizeof size, "%zx", data.size());
        return std::string(size) + "\r\n" + data + "\r\n";
    };
    const std::string form = "Content-Type: application/x-www-form-urlencoded\r\n";
    const std::string fullForm = "ip=127.0.0.1&type=1&guid=fault-cut-form&port=65000";
    const std::string cutForm = fullForm.substr(0, fullForm.size() - 3); // "...&port=65"

    struct Row
    {
        const char* name;
        std::string bytes;
        int status;       // 0: no answer (the client hung up first)
        std::string guid; // a report that must never be recorded
        bool halfClose = false;
    };
    const std::vector<Row> rows = {
        {"PUT with a report in its body",
         withLength("PUT", std::to_string(hidden("fault-s-put").size()), hidden("fault-s-put")), 405, "fault-s-put"},
        {"OPTIONS with a report in its body",
         withLength("OPTIONS", std::to_string(hidden("fault-s-opt").size()), hidden("fault-s-opt")), 405,
         "fault-s-opt"},
        {"DELETE with a report in its body",
         withLength("DELETE", std::to_string(hidden("fault-s-del").size()), hidden("fault-s-del")), 405, "fault-s-del"},
        {"HEAD with a report in its body",
         withLength("HEAD", std::to_string(hidden("fault-s-head").size()), hidden("fault-s-head")), 405,
         "fault-s-head"},
        {"negative Content-Length",
         withLength("POST", "-" + std::to_string(hidden("fault-s-neg").size()), hidden("fault-s-neg")), 400,
         "fault-s-neg"},
        {"two different Content-Length fields",
         request("POST", "/index/api/all/report",
                 "Content-Length: 0\r\nContent-Length: " + std::to_string(hidden("fault-s-two").size()) + "\r\n",
                 hidden("fault-s-two")),
         400, "fault-s-two"},
        {"Content-Length list that disagrees", withLength("POST", "0, 5", hidden("fault-s-list")), 400, "fault-s-list"},
        {"blank before the colon",
         request("POST", "/index/api/all/report",
                 "Content-Length : " + std::to_string(hidden("fault-s-sp").size()) + "\r\n", hidden("fault-s-sp")),
         400, "fault-s-sp"},
        {"Content-Length beside chunked",
         request("POST", "/index/api/all/report", "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n",
                 "0\r\n\r\n" + hidden("fault-s-te")),
         400, "fault-s-te"},
        {"unparseable Content-Length", withLength("POST", "12abc", hidden("fault-s-abc")), 400, "fault-s-abc"},
        {"hexadecimal Content-Length", withLength("POST", "0x10", hidden("fault-s-hex")), 400, "fault-s-hex"},
        {"form body cut short, then hang-up",
         request("POST", "/index/api/all/report", form + "Content-Length: " + std::to_string(fullForm.size()) + "\r\n",
                 cutForm),
         0, "fault-cut-form", true},
        {"chunked body without its last chunk, then hang-up",
         request("POST", "/index/api/all/report", form + "Transfer-Encoding: chunked\r\n",
                 chunk("ip=127.0.0.1&typ") + chunk("e=1&guid=fault-cut-chunk&port=5001")),
         0, "fault-cut-chunk", true},
        {"bad chunk size",
         request("POST", "/index/api/all/report", form + "Transfer-Encoding: chunked\r\n",
                 "zz\r\nip=127.0.0.1&type=1&port=5001&guid=fault-bad-chunk\r\n0\r\n\r\n"),
         400, "fault-bad-chunk"},
        {"chunk longer than its size",
         request("POST", "/index/api/all/report", form + "Transfer-Encoding: chunked\r\n",
                 "4\r\nip=127.0.0.1&type=1&port=5001&guid=fault-long-chunk\r\n0\r\n\r\n"),
         400, "fault-long-chunk"},
        {"version HTTP/0.9", "GET " + reportQuery("fault-v09") + " HTTP/0.9\r\n\r\n", 505, "fault-v09"},
        {"version token x", "GET " + reportQuery("fault-vx") + " x\r\n\r\n", 400, "fault-vx"},
        {"0xFF byte in the path",
         request("GET", "/index/api/all/rep\xffort?ip=127.0.0.1&port=5001&type=1&guid=fault-ff"), 400, "fault-ff"},
        {"NUL byte in a header value", request("GET", reportQuery("fault-nul"), std::string("X-A: a\0b\r\n", 11)), 400,
         "fault-nul"},
        {"obsolete line folding", request("GET", reportQuery("fault-fold"), "X-A: a\r\n b\r\n"), 400, "fault-fold"},
        {"HTTP/1.1 without Host", "GET " + reportQuery("fault-nohost") + " HTTP/1.1\r\n\r\n", 400, "fault-nohost"},
        {"two Host fields", request("GET", reportQuery("fault-twohost"), "Host: 127.0.0.2\r\n"), 400, "fault-twohost"},
        {"a Host that is no host", "GET " + reportQuery("fault-badhost") + " HTTP/1.1\r\nHost: a b\r\n\r\n", 400,
         "fault-badhost"},
        {"control byte in a chunk extension",
         request("POST", "/index/api/all/report", form + "Transfer-Encoding: chunked\r\n",
                 "32;x=\x1b[2J\r\nip=127.0.0.1&type=1&port=5001&guid=fault-chunk-ext\r\n0\r\n\r\n"),
         400, "fault-chunk-ext"},
        {"version HTTP/2.0", "GET " + reportQuery("fault-v20") + " HTTP/2.0\r\nHost: 127.0.0.1\r\n\r\n", 505,
         "fault-v20"},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        // A 405 is a request framed like any other: its body was read as a
        // body and the connection stays usable. A last request that asks to
        // close follows it, so the exchange ends when the server is done,
        // however busy the machine: its answer (404) must come right after
        // the 405, with no answer to the body between them.
        const bool framed = row.status == 405;
        const std::string closing = request("GET", "/fault/after-the-body", "Connection: close\r\n");
        const RawResult result =
            rawSend(port(), framed ? row.bytes + closing : row.bytes, dropDeadlineMs, row.halfClose);
        EXPECT_EQ(row.status, result.status()) << result.reply.substr(0, 300);
        EXPECT_TRUE(result.closed) << (framed ? "the connection was kept after a request asking to close it"
                                              : "the connection was kept after a request that cannot be framed");
        std::size_t answers = 0;
        std::size_t last = std::string::npos;
        for (auto at = result.reply.find("HTTP/1.1 "); at != std::string::npos;
             at = result.reply.find("HTTP/1.1 ", at + 1))
        {
            ++answers;
            last = at;
        }
        const std::size_t expected = row.status == 0 ? 0u : framed ? 2u : 1u;
        EXPECT_EQ(expected, answers) << "a body was answered as a request: " << result.reply;
        if (framed && last != std::string::npos)
        {
            EXPECT_EQ(0u, result.reply.compare(last, 12, "HTTP/1.1 404"))
                << "the request after the body was not served: " << result.reply;
        }
        if (row.status != 0)
        {
            EXPECT_EQ(0u, result.reply.find("HTTP/1.1 ")) << result.reply.substr(0, 300);
            // HEAD gets no body; every other answer carries the JSON one.
            if (std::string(row.name).find("HEAD") == std::string::npos)
            {
                EXPECT_NE(std::string::npos, result.reply.find("\r\n\r\n{\"code\":-1,\"msg\":\""))
                    << result.reply.substr(0, 300);
            }
        }
        // Only an accepted report enters the table; the hidden one did not.
        EXPECT_TRUE(MSManager::instance().getMSProperty(row.guid).isNull()) << row.guid << " was acted on";
        expectStillServing();
    }

    // A body the server has no use for is still read as a body: a request
    // after it on the same connection is served as the next request.
    const std::string put = withLength("PUT", "5", "hello");
    const RawResult pipelined =
        rawSend(port(), put + request("GET", reportQuery("fault-after-put"), "Connection: close\r\n"), dropDeadlineMs);
    EXPECT_EQ(405, pipelined.status()) << pipelined.reply;
    EXPECT_NE(std::string::npos, pipelined.reply.find("{\"code\":0,\"msg\":\"success\"}")) << pipelined.reply;
    EXPECT_FALSE(MSManager::instance().getMSProperty("fault-after-put").isNull());
}

// What RFC 9112 lets through is served: a later minor version of HTTP/1 as
// 1.1, and HTTP/1.0 without a Host field.
TEST_F(HttpFaultTest, LaterHttp1VersionsAndHttp10WithoutHostAreServed)
{
    struct Row
    {
        const char* name;
        std::string bytes;
        std::string guid;
    };
    const std::vector<Row> rows = {
        {"HTTP/1.2", "GET " + reportQuery("fault-v12") + " HTTP/1.2\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
         "fault-v12"},
        {"HTTP/1.9", "GET " + reportQuery("fault-v19") + " HTTP/1.9\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
         "fault-v19"},
        {"HTTP/1.0 without Host", "GET " + reportQuery("fault-v10") + " HTTP/1.0\r\n\r\n", "fault-v10"},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        const RawResult result = rawSend(port(), row.bytes, dropDeadlineMs);
        EXPECT_EQ(200, result.status()) << result.reply.substr(0, 300);
        EXPECT_EQ(0u, result.reply.find("HTTP/1.1 200")) << result.reply.substr(0, 300);
        EXPECT_NE(std::string::npos, result.reply.find("{\"code\":0,\"msg\":\"success\"}")) << result.reply;
        EXPECT_FALSE(MSManager::instance().getMSProperty(row.guid).isNull()) << row.guid << " was not recorded";
    }
}

// A body declared longer than what comes, and then silence: the request is
// not acted on, and the client is told so once the request time is out.
TEST_F(HttpFaultTest, BodyThatNeverArrivesWholeIsAnswered408)
{
    const std::string body = "ip=127.0.0.1&type=1&port=5001&guid=fault-silent";
    const RawResult result = rawSend(port(),
                                     request("POST", "/index/api/all/report",
                                             "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                                                 std::to_string(body.size() + 10) + "\r\n",
                                             body),
                                     dropDeadlineMs);
    std::cout << "[ figures  ] body 10 bytes short: " << result.status() << " after " << result.elapsed.count() << " ms"
              << std::endl;
    EXPECT_EQ(408, result.status()) << result.reply;
    EXPECT_TRUE(result.closed);
    EXPECT_NE(std::string::npos, result.reply.find("{\"code\":-1,")) << result.reply;
    EXPECT_TRUE(MSManager::instance().getMSProperty("fault-silent").isNull());
}

TEST_F(HttpFaultTest, BytesThatAreNotHttpGetA400OrAClosedConnection)
{
    std::mt19937 random(20240611);
    std::string noise(4096, '\0');
    for (char& c : noise)
        c = static_cast<char>(random() & 0xff);
    // The start of a TLS ClientHello, as a client that expects HTTPS sends it.
    const std::string tlsHello =
        std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11) + std::string(32, '\x5a') + "\x20";

    struct Row
    {
        const char* name;
        std::string bytes;
    };
    const std::vector<Row> rows = {
        {"4 KiB of random bytes", noise},
        {"TLS handshake", tlsHello},
        {"1 KiB of NUL bytes", std::string(1024, '\0')},
        {"a word and a blank line", "GARBAGE\r\n\r\n"},
        {"a method alone", "GET\r\n\r\n"},
        {"blank lines only", std::string(200, '\n')},
        {"a header line without a colon", request("GET", "/", "no colon here\r\n")},
        {"an unknown protocol version", "GET / HTTP/7.3\r\n\r\n"},
        {"connect and send nothing", ""},
    };
    // All at once: a client the server waits for is dropped only after its
    // socket timeout.
    std::vector<std::future<RawResult>> results;
    for (const Row& row : rows)
        results.push_back(
            std::async(std::launch::async, [&row] { return rawSend(port(), row.bytes, dropDeadlineMs); }));
    for (std::size_t i = 0; i < rows.size(); ++i)
    {
        SCOPED_TRACE(rows[i].name);
        const RawResult result = results[i].get();
        std::cout << "[ figures  ] " << rows[i].name << ": "
                  << (result.status() ? std::to_string(result.status()) : "no reply") << ", "
                  << (result.closed ? "closed" : "open") << " after " << result.elapsed.count() << " ms" << std::endl;
        // A refusal (505 for a version that is not 1.x); or, for a client
        // that sends nothing, a connection closed without a word once the
        // idle time has passed.
        const bool refused = result.status() >= 400 && result.status() <= 505;
        EXPECT_TRUE(refused || (result.status() == 0 && result.reply.empty())) << result.reply.substr(0, 200);
        EXPECT_TRUE(result.closed);
    }
    expectStillServing();
}

// 64 clients hold kept-alive connections without sending anything more, and
// four send a request one byte every two seconds. Reporters on new
// connections are answered at once all along; the idle connections are
// closed by the server after its keep-alive time.
TEST_F(HttpFaultTest, IdleAndSlowClientsShutNoReporterOut)
{
    constexpr int idleClients = 64;
    constexpr int slowClients = 4;
    const std::string keepAlive = request("GET", reportQuery("fault-idle"), "Connection: keep-alive\r\n");

    std::vector<std::unique_ptr<Poco::Net::StreamSocket>> idle;
    for (int i = 0; i < idleClients; ++i)
    {
        idle.push_back(std::make_unique<Poco::Net::StreamSocket>(Poco::Net::SocketAddress("127.0.0.1", port())));
        idle.back()->sendBytes(keepAlive.data(), static_cast<int>(keepAlive.size()));
    }
    // Each reads its reply and keeps the connection.
    for (auto& s : idle)
    {
        s->setReceiveTimeout(Poco::Timespan(10, 0));
        char buf[1024];
        const int n = s->receiveBytes(buf, sizeof buf);
        ASSERT_GT(n, 0);
        ASSERT_NE(std::string::npos, std::string(buf, static_cast<std::size_t>(n)).find("\"code\":0"));
    }
    const auto idleSince = std::chrono::steady_clock::now();

    std::atomic<bool> slowOn{true};
    std::atomic<int> slowBytes{0};
    std::vector<std::thread> slow;
    const std::string slowRequest = request("GET", reportQuery("fault-slow"));
    for (int i = 0; i < slowClients; ++i)
        slow.emplace_back([&] {
            Poco::Net::StreamSocket s(Poco::Net::SocketAddress("127.0.0.1", port()));
            for (std::size_t k = 0; slowOn && k < slowRequest.size(); ++k)
            {
                s.sendBytes(&slowRequest[k], 1);
                ++slowBytes;
                for (int w = 0; slowOn && w < 200; ++w)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });

    // Reporters, one every half second, for longer than the keep-alive time.
    std::chrono::milliseconds slowest{0};
    int reports = 0;
    const auto begin = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - begin < std::chrono::seconds(7))
    {
        const auto took = timedReport("fault-newcomer");
        EXPECT_GE(took.count(), 0) << "a reporter was not answered";
        // A server that gave the idle clients threads could answer the first
        // reporter only once it had let idle ones go.
        if (reports == 0)
        {
            int stillOpen = 0;
            for (auto& s : idle)
                stillOpen += s->poll(Poco::Timespan(0), Poco::Net::Socket::SELECT_READ) ? 0 : 1;
            EXPECT_EQ(idleClients, stillOpen) << "the first reporter was answered only once idle clients were closed";
        }
        slowest = std::max(slowest, took);
        ++reports;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }

    // By now the server has closed the idle connections, or does within
    // the drop deadline on a busy machine.
    int closedByServer = 0;
    for (auto& s : idle)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            idleSince + std::chrono::milliseconds(dropDeadlineMs) - std::chrono::steady_clock::now());
        s->setReceiveTimeout(Poco::Timespan(0, std::max<long long>(200, left.count()) * 1000));
        char buf[16];
        try
        {
            closedByServer += s->receiveBytes(buf, sizeof buf) == 0 ? 1 : 0;
        }
        catch (const Poco::TimeoutException&)
        {
        }
        catch (const Poco::Exception&)
        {
            ++closedByServer;
        }
    }
    const auto idleFor = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - idleSince);
    slowOn = false;
    for (auto& t : slow)
        t.join();
    std::cout << "[ figures  ] " << reports << " reports while " << idleClients << " idle and " << slowClients
              << " slow clients were connected, slowest " << slowest.count() << " ms; " << closedByServer
              << " idle connections closed by the server after " << idleFor.count() << " s; slow clients sent "
              << slowBytes << " bytes" << std::endl;
    RecordProperty("slowest_report_ms", static_cast<int>(slowest.count()));
    EXPECT_EQ(idleClients, closedByServer);
    expectStillServing();
}

// Handlers that block on every event loop at once, of a route registered to
// answer on the loops that nonetheless waits: the loops get threads of their
// own for their other connections, so reporters are still answered, and the
// blocked requests are answered once their handlers return.
TEST_F(HttpFaultTest, HandlersThatBlockHoldUpNoReporter)
{
    LogCapture warnings{Poco::Message::PRIO_WARNING};
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> entered{0};
    std::atomic<int> returned{0};
    WebApiBasic::instance()->apiRegist(
        "/fault/block",
        [&](Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse& response,
            const std::unordered_map<std::string, std::string>&) {
            ++entered;
            released.wait_for(std::chrono::seconds(90));
            ++returned;
            response.send() << "{\"code\":0}";
        },
        WebApiBasic::RouteThreads::Loop);
    // Twice as many as there can be event loops: each has one blocked.
    constexpr int blocked = 16;
    std::vector<std::future<RawResult>> waiting;
    for (int i = 0; i < blocked; ++i)
        waiting.push_back(std::async(std::launch::async, [] {
            return rawSend(port(), request("GET", "/fault/block", "Connection: close\r\n"), 100000);
        }));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (entered < blocked && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(blocked, entered.load()) << "the handlers did not all start";

    std::chrono::milliseconds slowest{0};
    for (int i = 0; i < 20; ++i)
    {
        const auto took = timedReport("fault-beside-blocked");
        EXPECT_GE(took.count(), 0) << "a reporter was not answered";
        EXPECT_EQ(0, returned.load()) << "a reporter was answered only once a blocked handler returned";
        slowest = std::max(slowest, took);
    }
    release.set_value();
    int answered = 0;
    for (auto& w : waiting)
        answered += w.get().status() == 200 ? 1 : 0;
    EXPECT_EQ(blocked, answered);
    EXPECT_GE(warnings.count("HTTP handlers are slow to return"), 1u);
    std::cout << "[ figures  ] " << blocked << " handlers blocked: slowest of 20 reports " << slowest.count() << " ms"
              << std::endl;
    WebApiBasic::instance()->apiRegist("/fault/block", nullptr);
}

// A plugin's route that blocks, with a crowd of clients on it: its handlers
// run on the route threads, so reporters are answered all along, the
// server's threads stay within what its settings allow whatever the crowd,
// and every blocked client is answered once the route returns.
TEST_F(HttpFaultTest, SlowPluginRouteShutsNoReporterOutAndThreadsStayBounded)
{
    constexpr int crowd = 300;
    HttpServerSettings settings;
    settings.eventLoops = 2;
    settings.maxHandlerThreads = 4;
    settings.routeThreads = 8;
    auto api = WebApiBasic::instance();
    const HttpServerSettings before = api->serverSettings();
    // The threads of the test process without the server (the pool of the
    // report jobs started already), and what the server may add to them.
    expectStillServing();
    api->stop();
    const int withoutServer = threadCount(static_cast<long>(Poco::Process::id()));
    const int bound =
        withoutServer + static_cast<int>(settings.eventLoops * settings.maxHandlerThreads + settings.routeThreads + 1);
    api->setServerSettings(settings);
    api->start("127.0.0.1", 0);

    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> entered{0};
    std::atomic<int> mostAtOnce{0};
    std::atomic<int> inside{0};
    api->apiRegist("/fault/slow", [&](Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse& response,
                                      const std::unordered_map<std::string, std::string>&) {
        ++entered;
        const int now = ++inside;
        for (int most = mostAtOnce; now > most && !mostAtOnce.compare_exchange_weak(most, now);)
        {
        }
        released.wait_for(std::chrono::seconds(60));
        --inside;
        response.send() << "{\"code\":0}";
    });
    std::vector<std::unique_ptr<Poco::Net::StreamSocket>> clients;
    const std::string ask = request("GET", "/fault/slow", "Connection: close\r\n");
    for (int i = 0; i < crowd; ++i)
    {
        clients.push_back(std::make_unique<Poco::Net::StreamSocket>(Poco::Net::SocketAddress("127.0.0.1", port())));
        clients.back()->sendBytes(ask.data(), static_cast<int>(ask.size()));
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (entered < static_cast<int>(settings.routeThreads) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(static_cast<int>(settings.routeThreads), entered.load()) << "the route's handlers did not start";

    // The status route, like the report route, answers on the loops.
    HostStatusInfo self;
    self.pid = static_cast<long>(Poco::Process::id());
    registerStatusRoute(self);
    int mostThreads = 0;
    int reports = 0;
    for (; reports < 20; ++reports)
    {
        const auto took = timedReport("fault-beside-slow");
        mostThreads = std::max(mostThreads, threadCount(static_cast<long>(Poco::Process::id())));
        if (took.count() < 0)
        {
            ADD_FAILURE() << "a reporter was not answered while the route blocked " << entered << " handlers";
            break;
        }
        HttpReply status;
        try
        {
            status = httpGet(port(), statusRoute);
        }
        catch (const Poco::Exception& e)
        {
            status.body = e.displayText();
        }
        if (status.status != 200)
        {
            ADD_FAILURE() << "the status was not given while the route blocked: " << status.body;
            break;
        }
    }
    EXPECT_LE(mostThreads, bound) << "the server's threads grew with the crowd";
    EXPECT_LE(mostAtOnce.load(), static_cast<int>(settings.routeThreads));

    release.set_value();
    int answered = 0;
    for (auto& c : clients)
    {
        c->setReceiveTimeout(Poco::Timespan(30, 0));
        std::string reply;
        char buffer[1024];
        try
        {
            for (int n; (n = c->receiveBytes(buffer, sizeof buffer)) > 0;)
                reply.append(buffer, static_cast<std::size_t>(n));
        }
        catch (const Poco::Exception&)
        {
        }
        answered += reply.rfind("HTTP/1.1 200", 0) == 0 ? 1 : 0;
    }
    EXPECT_EQ(crowd, answered) << "of the clients of the blocked route";
    std::cout << "[ figures  ] " << crowd << " clients on a route that blocks: " << reports
              << " reports answered; threads at most " << mostThreads << " (bound " << bound << ", " << withoutServer
              << " without the server); " << mostAtOnce << " handlers at once; " << answered
              << " answered after the release" << std::endl;
    api->apiRegist("/fault/slow", nullptr);
    api->apiRegist(statusRoute, nullptr);
    api->stop();
    api->setServerSettings(before);
    api->start("127.0.0.1", 0);
}

// A client that asks for a reply larger than the socket buffers and never
// reads it: the reply waits on the event loop, not on a thread, reporters
// are answered meanwhile, and the server drops the client after its write
// timeout (10 s).
TEST_F(HttpFaultTest, ClientThatNeverReadsItsReplyIsDroppedAfterTheWriteTimeout)
{
    const std::string big(32 * 1024 * 1024, 'x');
    // When the reply was handed to the server: its write timeout runs from
    // about then, which a busy machine may make seconds after the request.
    std::atomic<bool> handed{false};
    std::chrono::steady_clock::time_point handedAt;
    WebApiBasic::instance()->apiRegist("/fault/big",
                                       [&](Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse& response,
                                           const std::unordered_map<std::string, std::string>&) {
                                           response.sendBuffer(big.data(), big.size());
                                           handedAt = std::chrono::steady_clock::now();
                                           handed = true;
                                       });
    Poco::Net::StreamSocket deaf(Poco::Net::SocketAddress::IPv4);
    deaf.setReceiveBufferSize(4096);
    deaf.connect(Poco::Net::SocketAddress("127.0.0.1", port()));
    const std::string ask = request("GET", "/fault/big");
    deaf.sendBytes(ask.data(), static_cast<int>(ask.size()));

    std::chrono::milliseconds slowest{0};
    for (int i = 0; i < 10; ++i)
    {
        const auto took = timedReport("fault-beside-deaf");
        EXPECT_GE(took.count(), 0) << "a reporter was not answered";
        slowest = std::max(slowest, took);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    // Now it reads, once the server has given up: what it wrote before, then
    // the end.
    ASSERT_TRUE(eventually([&] { return handed.load(); }, std::chrono::seconds(30))) << "the reply was never made";
    std::this_thread::sleep_until(handedAt + std::chrono::milliseconds(dropDeadlineMs));
    std::size_t got = 0;
    bool ended = false;
    deaf.setReceiveTimeout(Poco::Timespan(20, 0)); // the drop may come late on a busy machine
    char buffer[65536];
    try
    {
        for (;;)
        {
            const int n = deaf.receiveBytes(buffer, sizeof buffer);
            if (n <= 0)
            {
                ended = true;
                break;
            }
            got += static_cast<std::size_t>(n);
        }
    }
    catch (const Poco::TimeoutException&)
    {
    }
    catch (const Poco::Exception&)
    {
        ended = true; // reset
    }
    EXPECT_TRUE(ended) << "the server kept a client that never read";
    EXPECT_LT(got, big.size()) << "the whole reply went out: the test did not make the server wait";
    std::cout << "[ figures  ] a client that never read was dropped after its reply stalled at " << got
              << " bytes; slowest of 10 reports meanwhile " << slowest.count() << " ms" << std::endl;
    WebApiBasic::instance()->apiRegist("/fault/big", nullptr);
}

} // namespace
} // namespace qrn::test
