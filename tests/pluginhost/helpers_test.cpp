// The SDK's helper headers: the entry points QRN_DEFINE_PLUGIN writes, as the
// host finds and uses them; the MessageWorker behind a plugin's onMessage();
// the logging calls that replace format strings.
#include "PluginHostFixture.h"

#include <quarn/MessageWorker.h>
#include <quarn/PluginLog.h>
#include <quarn/PluginManager.h>

#include <Poco/Format.h>
#include <Poco/Path.h>
#include <Poco/SharedLibrary.h>

#include <cstdint>
#include <future>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace qrn::test {
namespace {

const std::string guidHelper = "sdk-helper";

std::string messageTo(const std::string& guid, const std::string& body)
{
    return "{\"to\":[\"" + guid + "\"]," + body + "}";
}

class SdkHelperTest : public PluginHostTest
{
protected:
    /// Installs the helper plugin, loads the plugins folder and starts the
    /// plugin; returns its object's number.
    int startHelper()
    {
        helperPath = home->copy(QUARN_LIB_SdkHelper, "plugins/" + Poco::Path(QUARN_LIB_SdkHelper).getFileName());
        PluginLoadAll();
        return reportAndWaitStart(guidHelper, 5101);
    }

    static std::vector<std::string> details(const std::string& call)
    {
        std::vector<std::string> out;
        for (const probe::Event& e : probe::eventsOf(guidHelper, call))
            out.push_back(e.detail);
        return out;
    }

    std::string helperPath;
};

TEST_F(SdkHelperTest, MacroExportsTheFiveEntryPointsAndTheHostStartsTheClass)
{
    // The host finds all five, files the library and PluginLoad registers
    // the factory under the same guid.
    const int first = startHelper();
    ASSERT_NE(0, first) << log.dump();
    EXPECT_EQ(0u, log.count("not exist")) << log.dump();
    EXPECT_EQ(0u, log.count("plugin not found")) << log.dump();
    const std::vector<std::string> expected = {"plugin type: 3", "plugin name: sdk helper", "plugin guid: sdk-helper",
                                               "plugin regist, guid: sdk-helper", "plugin '" + helperPath + "' loaded"};
    long previous = -1;
    for (const std::string& text : expected)
    {
        SCOPED_TRACE(text);
        const long at = log.indexOf(text);
        EXPECT_GT(at, previous) << log.dump();
        previous = at;
    }

    // The image the host loaded, opened again as it was: the five names,
    // with the values given to the macro, and the same static text at every
    // call.
    Poco::SharedLibrary library;
    library.load(helperPath, Poco::SharedLibrary::SHLIB_LOCAL);
    for (const char* entry : {"PluginLoad", "PluginUnLoad", "PluginType", "PluginName", "PluginGuid"})
        EXPECT_TRUE(library.hasSymbol(entry)) << entry;
    const auto type = reinterpret_cast<QuarnPluginTypeFn>(library.getSymbol("PluginType"));
    const auto name = reinterpret_cast<QuarnPluginNameFn>(library.getSymbol("PluginName"));
    const auto guid = reinterpret_cast<QuarnPluginGuidFn>(library.getSymbol("PluginGuid"));
    EXPECT_EQ(3, type());
    EXPECT_STREQ("sdk helper", name());
    EXPECT_STREQ("sdk-helper", guid());
    EXPECT_EQ(guid(), guid());
    EXPECT_EQ(name(), name());

    // Each start makes a new object of the class; the old one is stopped and
    // released.
    const int second = reportAndWaitStart(guidHelper, 5102);
    ASSERT_NE(0, second);
    EXPECT_NE(first, second);
    const std::vector<std::string> calls = callsOf(guidHelper, first);
    ASSERT_EQ(3u, calls.size()) << probe::dump();
    EXPECT_EQ("start 127.0.0.1 5101", calls[0]);
    EXPECT_EQ("stop posted=0 handled=0 failed=0 dropped=0 queued=0", calls[1]);
    EXPECT_EQ("destroyed", calls[2]);
    EXPECT_EQ("start 127.0.0.1 5102", callsOf(guidHelper, second).at(0));
}

TEST_F(SdkHelperTest, WorkerHandlesMessagesInOrderOnItsOwnThreadAndGoesOnAfterAThrow)
{
    ASSERT_NE(0, startHelper());
    const std::vector<std::string> sent = {messageTo(guidHelper, "\"n\":1"), messageTo(guidHelper, "\"throw\":2"),
                                           messageTo(guidHelper, "\"n\":3"), messageTo(guidHelper, "\"n\":4")};
    for (const std::string& text : sent)
        send(guidHelper, text);
    ASSERT_TRUE(probe::waitFor(guidHelper, "handled", sent.size())) << probe::dump();
    EXPECT_EQ(sent, details("handled"));

    // One thread of the worker's own: not the host's dispatcher, which made
    // every onMessage call, nor this one.
    const std::vector<std::string> dispatcher = details("onMessage-thread");
    const std::vector<std::string> worker = details("handled-thread");
    ASSERT_EQ(sent.size(), dispatcher.size());
    ASSERT_EQ(sent.size(), worker.size());
    EXPECT_EQ(1u, std::set<std::string>(dispatcher.begin(), dispatcher.end()).size());
    EXPECT_EQ(1u, std::set<std::string>(worker.begin(), worker.end()).size());
    EXPECT_NE(dispatcher.front(), worker.front());
    std::ostringstream self;
    self << std::this_thread::get_id();
    EXPECT_NE(self.str(), worker.front());

    // The throw is logged and counted; the messages after it were handled.
    EXPECT_TRUE(log.waitFor("sdk-helper: message handler failed: helper fault", 1, Poco::Message::PRIO_ERROR))
        << log.dump();
    PluginUnLoadAll();
    EXPECT_EQ((std::vector<std::string>{"posted=4 handled=3 failed=1 dropped=0 queued=0"}), details("stop"));
}

TEST_F(SdkHelperTest, FullQueueDropsItsOldestMessageAndCountsIt)
{
    ASSERT_NE(0, startHelper());
    // The handler waits at the gate with the first message, so the next ten
    // pile up behind a bound of 4.
    const std::string blocker = messageTo(guidHelper, "\"block\":0");
    send(guidHelper, blocker);
    ASSERT_TRUE(probe::waitFor(guidHelper, "blocked", 1)) << probe::dump();
    std::vector<std::string> sent;
    for (int n = 1; n <= 10; ++n)
    {
        sent.push_back(messageTo(guidHelper, "\"n\":" + std::to_string(n)));
        send(guidHelper, sent.back());
    }
    ASSERT_TRUE(probe::waitFor(guidHelper, "posted", 11)) << probe::dump();

    // Each post beyond the bound pushed out the oldest waiting message; the
    // queue never held more than 4.
    const std::vector<std::string> posted = details("posted");
    for (int n = 1; n <= 10; ++n)
    {
        SCOPED_TRACE(n);
        const int dropped = n > 4 ? n - 4 : 0;
        const int queued = n > 4 ? 4 : n;
        EXPECT_EQ("posted=" + std::to_string(n + 1) + " handled=0 failed=0 dropped=" + std::to_string(dropped) +
                      " queued=" + std::to_string(queued),
                  posted.at(n));
    }

    // Released, the handler gets the newest four, in order.
    probe::gateRelease();
    ASSERT_TRUE(probe::waitFor(guidHelper, "handled", 5)) << probe::dump();
    EXPECT_EQ((std::vector<std::string>{blocker, sent[6], sent[7], sent[8], sent[9]}), details("handled"));
    EXPECT_TRUE(
        log.waitFor("sdk-helper: 6 message(s) dropped, the queue holds at most 4", 1, Poco::Message::PRIO_WARNING))
        << log.dump();

    PluginUnLoadAll();
    EXPECT_EQ((std::vector<std::string>{"posted=11 handled=5 failed=0 dropped=6 queued=0"}), details("stop"));
}

// What docs/plugins.md promises about nesting: the host parses every message
// with POCO's default depth limit, the outer object counting as one level.
TEST_F(SdkHelperTest, MessagesNestUpTo128LevelsDeep)
{
    ASSERT_NE(0, startHelper());
    const auto nested = [](int depth) {
        // The outer object is level 1, the "to" array level 2 like "v" here.
        return messageTo(guidHelper, "\"v\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']'));
    };
    log.clear();
    send(guidHelper, nested(129));
    send(guidHelper, nested(128));
    ASSERT_TRUE(probe::waitFor(guidHelper, "handled", 1)) << probe::dump();
    EXPECT_EQ((std::vector<std::string>{nested(128)}), details("onMessage"));
    EXPECT_EQ(1u, log.count("Maximum depth exceeded", Poco::Message::PRIO_CRITICAL)) << log.dump();
}

// A handler may end its own worker, or drop the last reference to it: the
// worker's thread cannot join itself, and must neither throw (from a
// destructor: std::terminate) nor hang.
TEST(MessageWorkerTest, StoppedOrDestroyedFromItsOwnHandlerWithoutJoiningItself)
{
    {
        std::promise<void> stoppedInside;
        std::promise<void> proceed;
        std::shared_future<void> proceeding = proceed.get_future().share();
        MessageWorker* self = nullptr;
        MessageWorker worker(
            [&](std::string) {
                self->stop();
                stoppedInside.set_value();
                proceeding.wait();
            },
            8, "self-stop");
        self = &worker;
        worker.post("first");
        EXPECT_EQ(std::future_status::ready, stoppedInside.get_future().wait_for(std::chrono::seconds(10)));
        // Stopped: a later message is dropped, not handled.
        worker.post("second");
        EXPECT_EQ(1u, worker.dropped());

        // A stop from elsewhere joins: it waits for the handler that runs.
        auto joined = std::async(std::launch::async, [&worker] { worker.stop(); });
        EXPECT_EQ(std::future_status::timeout, joined.wait_for(std::chrono::milliseconds(100)));
        proceed.set_value();
        EXPECT_EQ(std::future_status::ready, joined.wait_for(std::chrono::seconds(10)));
        EXPECT_EQ(2u, worker.posted());
        EXPECT_EQ(1u, worker.handled());
        EXPECT_EQ(0u, worker.failed());
    }
    {
        auto holder = std::make_shared<std::unique_ptr<MessageWorker>>();
        // Owned by the handler: it is still being set when the test may go on.
        auto released = std::make_shared<std::promise<void>>();
        std::future<void> done = released->get_future();
        *holder = std::make_unique<MessageWorker>([holder, released](std::string) {
            // The worker's destructor runs here, on the worker's own thread.
            holder->reset();
            released->set_value();
        });
        (*holder)->post("last");
        EXPECT_EQ(std::future_status::ready, done.wait_for(std::chrono::seconds(10)));
    }
}

TEST(PluginLogTest, StreamsWhatFormatStringsGetWrongAndSkipsDroppedLevels)
{
    LogCapture capture(Poco::Message::PRIO_INFORMATION);
    const unsigned short port = 8080;
    const std::size_t size = 42;
    const long long big = -7;
    const std::uint64_t huge = 18446744073709551615ull;
    const char* const text = "abc";
    const char* const none = nullptr;
    const std::uint8_t byte = 200;
    // What the poco_*_f macros would print for the first three.
    ASSERT_EQ("[ERRFMT] [ERRFMT] [ERRFMT]", Poco::format("%d %d %s", port, size, text));

    const int line = __LINE__ + 1;
    QRN_LOG_INFORMATION(port, ' ', size, ' ', big, ' ', huge, ' ', text, ' ', none, ' ', byte, ' ', true, ' ', 0.5);
    logLine(Poco::Message::PRIO_WARNING, "function form ", port);
    int evaluated = 0;
    QRN_LOG_DEBUG("never made ", ++evaluated);

    const std::vector<LogLine> lines = capture.lines();
    ASSERT_EQ(2u, lines.size()) << capture.dump();
    EXPECT_EQ(Poco::Message::PRIO_INFORMATION, lines[0].priority);
    EXPECT_EQ("8080 42 -7 18446744073709551615 abc (null) 200 true 0.5", lines[0].text);
    EXPECT_EQ("helpers_test.cpp", Poco::Path(lines[0].file).getFileName());
    EXPECT_EQ(line, lines[0].line);
    EXPECT_EQ(Poco::Message::PRIO_WARNING, lines[1].priority);
    EXPECT_EQ("function form 8080", lines[1].text);
    // Below the level: no line, and its arguments were not evaluated.
    EXPECT_EQ(0, evaluated);
}

} // namespace
} // namespace qrn::test
