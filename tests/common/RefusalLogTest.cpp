// Which refused requests get an error line, on a clock the test sets: the
// first of a kind as it is, then one line a period counting the rest.
#include "http/RefusalLog.h"

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/Logger.h>
#include <Poco/Message.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using qrn::RefusalLog;

// The lines a logger of its own gets.
class Lines : public Poco::Channel
{
public:
    void log(const Poco::Message& message) override { texts.push_back(message.getText()); }
    std::vector<std::string> texts;
};

struct LoggerOfItsOwn
{
    explicit LoggerOfItsOwn(const std::string& name)
        : lines(new Lines), logger(Poco::Logger::get("RefusalLogTest." + name))
    {
        logger.setChannel(lines);
        logger.setLevel(Poco::Message::PRIO_INFORMATION);
    }
    Poco::AutoPtr<Lines> lines;
    Poco::Logger& logger;
};

// Each step is a refusal of a kind (the caller logs its own line when
// admitted, "own" here) or a flush, at a time from the start; then the
// lines logged, in order.
TEST(RefusalLog, FirstOfAKindAsItIsThenOneCountAPeriod)
{
    constexpr int flush = 0; // a step with this status flushes
    struct Step
    {
        std::chrono::milliseconds at;
        int status;
        const char* reason;
    };
    struct Row
    {
        const char* name;
        std::vector<Step> steps;
        std::vector<std::string> lines; // "own" for a refusal admitted with its own line
    };
    const std::string held400 = "request refused: missing Host field (400); ";
    const std::vector<Row> rows = {
        {"one refusal: its own line", {{0ms, 400, "missing Host field"}}, {"own"}},
        {"a burst: one line, the count waits for its period",
         {{0ms, 400, "missing Host field"},
          {1ms, 400, "missing Host field"},
          {2ms, 400, "missing Host field"},
          {5000ms, flush, nullptr}},
         {"own"}},
        {"the count goes out at a flush once its period is over",
         {{0ms, 400, "missing Host field"},
          {1ms, 400, "missing Host field"},
          {2ms, 400, "missing Host field"},
          {10000ms, flush, nullptr},
          {10100ms, flush, nullptr}},
         {"own", held400 + "2 more like it in the last 10 s"}},
        {"or with the first refusal after the period, which it counts",
         {{0ms, 400, "missing Host field"}, {1ms, 400, "missing Host field"}, {12000ms, 400, "missing Host field"}},
         {"own", held400 + "2 more like it in the last 12 s"}},
        {"a burst across two periods: one count each",
         {{0ms, 400, "missing Host field"},
          {9000ms, 400, "missing Host field"},
          {10000ms, flush, nullptr},
          {11000ms, 400, "missing Host field"},
          {12000ms, 400, "missing Host field"},
          {19999ms, flush, nullptr},
          {20000ms, flush, nullptr},
          {29000ms, flush, nullptr}},
         {"own", held400 + "1 more like it in the last 10 s", held400 + "2 more like it in the last 10 s"}},
        {"after a quiet period the next one has its own line again",
         {{0ms, 400, "missing Host field"}, {10000ms, flush, nullptr}, {25000ms, 400, "missing Host field"}},
         {"own", "own"}},
        {"a second kind in the first one's burst has its own first line",
         {{0ms, 431, "request header fields too large"},
          {1ms, 431, "request header fields too large"},
          {2ms, 400, "missing Host field"},
          {3ms, 400, "missing Host field"},
          {4ms, 431, "request header fields too large"},
          {10002ms, flush, nullptr}},
         {"own", "own", held400 + "1 more like it in the last 10 s",
          "request refused: request header fields too large (431); 2 more like it in the last 10 s"}},
        {"the kind is status and reason together",
         {{0ms, 413, "request body too large"}, {1ms, 400, "request body too large"}},
         {"own", "own"}},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        LoggerOfItsOwn log("kinds");
        RefusalLog refusals(log.logger, 10s);
        const auto start = RefusalLog::Clock::now();
        for (const Step& step : row.steps)
        {
            if (step.status == flush)
                refusals.flush(start + step.at);
            else if (refusals.admit(step.status, step.reason, start + step.at))
                log.lines->texts.push_back("own");
        }
        EXPECT_EQ(row.lines, log.lines->texts);
    }
}

// A hundred thousand refusals of one kind in a period give one line, and the
// count at its end names every one of them but the first.
TEST(RefusalLog, BurstOfOneKindGivesOneLineAndOneCount)
{
    LoggerOfItsOwn log("burst");
    RefusalLog refusals(log.logger, 10s);
    const auto start = RefusalLog::Clock::now();
    std::size_t own = 0;
    for (int i = 0; i < 100000; ++i)
        own += refusals.admit(431, "request header fields too large", start + std::chrono::microseconds(i)) ? 1 : 0;
    EXPECT_EQ(1u, own);
    EXPECT_TRUE(log.lines->texts.empty());
    refusals.flush(start + 10s);
    EXPECT_EQ(std::vector<std::string>{"request refused: request header fields too large (431); 99999 more like it "
                                       "in the last 10 s"},
              log.lines->texts);
}

// At the end every count still held goes out, its period over or not.
TEST(RefusalLog, FlushAtTheEndTellsWhatIsHeldWithinThePeriod)
{
    LoggerOfItsOwn log("end");
    RefusalLog refusals(log.logger, 10s);
    const auto start = RefusalLog::Clock::now();
    for (int i = 0; i < 5; ++i)
        refusals.admit(408, "request not complete in time", start + std::chrono::milliseconds(i));
    refusals.flush(start + 3s);
    EXPECT_TRUE(log.lines->texts.empty());
    refusals.flush(start + 3s, true);
    refusals.flush(start + 4s, true); // nothing more held
    EXPECT_EQ(std::vector<std::string>{"request refused: request not complete in time (408); 4 more like it in the "
                                       "last 3 s"},
              log.lines->texts);
}

// Reasons that are not the fixed texts they should be cannot grow the table:
// past its kinds, every new one shares one count.
TEST(RefusalLog, KindsBeyondTheBoundShareOneCount)
{
    LoggerOfItsOwn log("bound");
    RefusalLog refusals(log.logger, 10s);
    const auto start = RefusalLog::Clock::now();
    std::size_t own = 0;
    for (std::size_t i = 0; i < 10 * RefusalLog::maxKinds; ++i)
        own += refusals.admit(400, "reason " + std::to_string(i), start) ? 1 : 0;
    EXPECT_EQ(RefusalLog::maxKinds + 1, own);
    refusals.flush(start + 10s);
    const std::string expected = "request refused: of other kinds; " +
                                 std::to_string(10 * RefusalLog::maxKinds - RefusalLog::maxKinds - 1) +
                                 " more like it in the last 10 s";
    EXPECT_EQ(std::vector<std::string>{expected}, log.lines->texts);
}

// With the error level off nothing is counted or logged.
TEST(RefusalLog, NothingBelowTheErrorLevel)
{
    LoggerOfItsOwn log("quiet");
    log.logger.setLevel(Poco::Message::PRIO_CRITICAL);
    RefusalLog refusals(log.logger, 10s);
    const auto start = RefusalLog::Clock::now();
    EXPECT_FALSE(refusals.admit(400, "missing Host field", start));
    EXPECT_FALSE(refusals.admit(400, "missing Host field", start + 1ms));
    refusals.flush(start + 1h, true);
    EXPECT_TRUE(log.lines->texts.empty());
}

} // namespace
