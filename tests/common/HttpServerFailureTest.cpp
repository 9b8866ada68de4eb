// The HTTP server, built from its sources, under a dispatch that throws past
// every handler's own guard: the line that tells of it names what failed,
// and the connection is closed rather than left waiting for a reply.
#include "http/HttpServer.h"

#include "HttpClient.h"
#include "LogCapture.h"

#include <Poco/Exception.h>
#include <Poco/Message.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using qrn::test::LogCapture;

TEST(HttpServerFailures, DispatchThatThrowsIsLoggedWithTheExceptionsTextAndClosesTheConnection)
{
    struct Row
    {
        const char* name;
        std::function<void()> fail;
        std::string line; // the whole text of the critical line
    };
    const std::vector<Row> rows = {
        {"POCO exception", [] { throw Poco::InvalidArgumentException("no such sensor", "probe-7"); },
         "HTTP request failed: Invalid argument: no such sensor: probe-7"},
        {"standard exception", [] { throw std::runtime_error("table is gone"); }, "HTTP request failed: table is gone"},
        {"anything else", [] { throw 42; }, "HTTP request failed: unknown exception"},
    };

    for (const bool onLoop : {true, false})
    {
        for (const Row& row : rows)
        {
            SCOPED_TRACE(std::string(row.name) + (onLoop ? ", on its loop" : ", on a route thread"));
            LogCapture log(Poco::Message::PRIO_CRITICAL);
            qrn::HttpServerSettings settings;
            settings.eventLoops = 1;
            qrn::HttpServer server([&row](Poco::Net::HTTPServerRequest&,
                                          Poco::Net::HTTPServerResponse&) { row.fail(); },
                                   [onLoop](const std::string&) { return onLoop; }, settings, qrn::HttpLimits());
            server.start("127.0.0.1", 0);

            bool closed = false;
            const std::string reply =
                qrn::test::rawExchange(server.port(), "GET /any HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 20000, &closed);
            EXPECT_TRUE(closed) << "the connection was left open";
            EXPECT_EQ(reply, "") << "a reply went out for a request that failed";
            ASSERT_TRUE(log.waitFor(row.line, 1, Poco::Message::PRIO_CRITICAL, 20s)) << log.dump();
            EXPECT_EQ(log.find("HTTP request failed", Poco::Message::PRIO_CRITICAL).size(), 1u) << log.dump();
            server.stop();
        }
    }
}

} // namespace
