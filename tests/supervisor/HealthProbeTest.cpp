// The probes of a reported address against small loopback servers: one that
// answers with a given status line, one that listens and never answers, one
// that closes at once, and a port where nothing listens. Built from its
// source as it is internal to the library.
#include "supervisor/HealthProbe.h"

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using qrn::HealthProbe;
using qrn::HealthProbes;
using ms = std::chrono::milliseconds;

// A loopback server that answers each connection with `reply` once it has
// read the request's blank line (when `reply` is "close", it closes then
// without a word), or never reads nor answers when `reply` is empty. Ends with the test.
class LoopbackServer
{
public:
    explicit LoopbackServer(std::string reply)
        : reply_(std::move(reply)), socket_(Poco::Net::SocketAddress("127.0.0.1", 0))
    {
        if (!reply_.empty())
            thread_ = std::thread([this] { serve(); });
    }
    ~LoopbackServer()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    unsigned short port() const { return socket_.address().port(); }
    /// The last request read.
    std::string request() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return request_;
    }

private:
    void serve()
    {
        while (!stop_)
        {
            if (!socket_.poll(Poco::Timespan(0, 50000), Poco::Net::Socket::SELECT_READ))
                continue;
            Poco::Net::StreamSocket client = socket_.acceptConnection();
            client.setReceiveTimeout(Poco::Timespan(5, 0));
            std::string in;
            char buffer[512];
            try
            {
                while (in.find("\r\n\r\n") == std::string::npos && in.size() < 4096)
                {
                    const int n = client.receiveBytes(buffer, sizeof buffer);
                    if (n <= 0)
                        break;
                    in.append(buffer, static_cast<std::size_t>(n));
                }
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    request_ = in;
                }
                if (reply_ != "close")
                    client.sendBytes(reply_.data(), static_cast<int>(reply_.size()));
            }
            catch (const Poco::Exception&)
            {
            }
            client.close();
        }
    }

    std::string reply_;
    Poco::Net::ServerSocket socket_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::string request_;
    std::thread thread_;
};

// A loopback port where nothing listens: bound once, then let go.
unsigned short freePort()
{
    Poco::Net::ServerSocket socket(Poco::Net::SocketAddress("127.0.0.1", 0));
    const unsigned short port = socket.address().port();
    socket.close();
    return port;
}

// Steps `probes` until every one started has ended, within a deadline far
// beyond any probe's timeout.
std::vector<HealthProbes::Result> runAll(HealthProbes& probes, std::size_t started)
{
    std::vector<HealthProbes::Result> results;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (results.size() < started && std::chrono::steady_clock::now() < until)
        for (HealthProbes::Result& one : probes.step(ms(200)))
            results.push_back(std::move(one));
    return results;
}

TEST(HealthProbeTest, EachProbeTellsHealthyFromWhyNot)
{
    struct Row
    {
        const char* what;
        HealthProbe::Kind kind;
        const char* reply;   // the server's; nullptr: nothing listens
        const char* failure; // a part of the failure; "" when it must pass
    };
    const std::vector<Row> rows = {
        {"http 200", HealthProbe::Kind::http, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", ""},
        {"http 1.0 302", HealthProbe::Kind::http, "HTTP/1.0 302 Found\r\n\r\n", ""},
        {"http 500", HealthProbe::Kind::http, "HTTP/1.1 500 Internal Server Error\r\n\r\n", "status 500"},
        {"http 404", HealthProbe::Kind::http, "HTTP/1.1 404 Not Found\r\n\r\n", "status 404"},
        {"no http", HealthProbe::Kind::http, "SSH-2.0-OpenSSH\r\n", "no HTTP status line"},
        {"closed without an answer", HealthProbe::Kind::http, "close", "closed before a status line"},
        {"listens, never answers", HealthProbe::Kind::http, "", "no status line within 500 ms"},
        {"http, nothing listens", HealthProbe::Kind::http, nullptr, "refused"},
        {"tcp, listens, never answers", HealthProbe::Kind::tcp, "", ""},
        {"tcp, nothing listens", HealthProbe::Kind::tcp, nullptr, "refused"},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.what);
        std::unique_ptr<LoopbackServer> server;
        unsigned short port = 0;
        if (row.reply)
        {
            server = std::make_unique<LoopbackServer>(row.reply);
            port = server->port();
        }
        else
            port = freePort();
        HealthProbes probes;
        HealthProbes::Request request;
        request.id = 7;
        request.kind = row.kind;
        request.ip = "127.0.0.1";
        request.port = port;
        request.path = "/health";
        request.timeout = ms(500);
        ASSERT_TRUE(probes.start(request));
        const std::vector<HealthProbes::Result> results = runAll(probes, 1);
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results[0].id, 7u);
        if (*row.failure)
        {
            EXPECT_NE(results[0].failure.find(row.failure), std::string::npos) << results[0].failure;
        }
        else
        {
            EXPECT_EQ(results[0].failure, "");
        }
        EXPECT_EQ(probes.inFlight(), 0u);
        if (server && row.kind == HealthProbe::Kind::http && std::string(row.reply).compare(0, 4, "HTTP") == 0)
        {
            const std::string sent = server->request();
            EXPECT_EQ(sent.compare(0, 22, "GET /health HTTP/1.1\r\n"), 0) << sent;
            EXPECT_NE(sent.find("Host: 127.0.0.1:" + std::to_string(port) + "\r\n"), std::string::npos) << sent;
            EXPECT_NE(sent.find("Connection: close\r\n"), std::string::npos) << sent;
        }
    }
}

// Many programs that never answer are probed on the one thread at once: each
// ends at its own timeout, and no more than the bound are in flight.
TEST(HealthProbeTest, ManyProbesRunOnOneThreadWithinTheirBound)
{
    LoopbackServer hung("");
    HealthProbes probes;
    std::size_t started = 0;
    for (std::size_t i = 0; i < HealthProbes::maxInFlight; ++i)
    {
        HealthProbes::Request request;
        request.id = i;
        request.kind = HealthProbe::Kind::http;
        request.ip = "127.0.0.1";
        request.port = hung.port();
        request.timeout = ms(300);
        if (probes.start(request))
            ++started;
    }
    EXPECT_EQ(started, HealthProbes::maxInFlight);
    HealthProbes::Request oneMore;
    oneMore.ip = "127.0.0.1";
    oneMore.port = hung.port();
    EXPECT_FALSE(probes.start(oneMore)) << "past the bound";
    const std::vector<HealthProbes::Result> results = runAll(probes, started);
    ASSERT_EQ(results.size(), started);
    std::vector<bool> seen(started, false);
    for (const HealthProbes::Result& one : results)
    {
        ASSERT_LT(one.id, started);
        EXPECT_FALSE(seen[one.id]) << "one result a probe";
        seen[one.id] = true;
        EXPECT_NE(one.failure.find("within 300 ms"), std::string::npos) << one.failure;
    }
    EXPECT_TRUE(probes.start(oneMore)) << "room again once they ended";
}

TEST(HealthProbeTest, AnAddressThatIsNoIpAddressFailsAtOnce)
{
    HealthProbes probes;
    HealthProbes::Request request;
    request.ip = "not an address";
    request.port = 9;
    ASSERT_TRUE(probes.start(request));
    const std::vector<HealthProbes::Result> results = probes.step(ms(0));
    ASSERT_EQ(results.size(), 1u);
    EXPECT_NE(results[0].failure.find("no IP address"), std::string::npos) << results[0].failure;
}

TEST(HealthProbeTest, RequestAndStatusLines)
{
    struct Line
    {
        const char* line;
        const char* verdict;
    };
    const std::vector<Line> lines = {
        {"HTTP/1.1 200 OK\r", ""},
        {"HTTP/1.0 399 x", ""},
        {"HTTP/1.1 199 x", "status 199"},
        {"HTTP/1.1 400 Bad", "status 400"},
        {"HTTP/1.1 20", "no HTTP status line"},
        {"http/1.1 200", "no HTTP status line"},
        {"HTTP/1.1 2x0 OK", "no HTTP status line"},
        {"", "no HTTP status line"},
    };
    for (const Line& one : lines)
        EXPECT_EQ(HealthProbes::judgeStatusLine(one.line), one.verdict) << one.line;
    EXPECT_EQ(HealthProbes::requestText("", "10.0.0.1", 80).compare(0, 16, "GET / HTTP/1.1\r\n"), 0);
    EXPECT_EQ(HealthProbes::requestText("ready", "10.0.0.1", 80).compare(0, 21, "GET /ready HTTP/1.1\r\n"), 0);
    // A path cannot end the request line nor add a header.
    const std::string injected = HealthProbes::requestText("/a b\r\nX: y", "::1", 8080);
    EXPECT_EQ(injected.compare(0, 30, "GET /a%20b%0D%0AX:%20y HTTP/1."), 0) << injected;
    EXPECT_NE(injected.find("Host: [::1]:8080\r\n"), std::string::npos) << injected;
}

} // namespace
