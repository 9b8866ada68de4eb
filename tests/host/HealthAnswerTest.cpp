// The live and ready answers, from a supervisor's health made up for them:
// each question is answered by its own flag alone, with the status a probe
// acts on, and the body carries both flags and every reason, escaped.
#include "status/HealthAnswer.h"

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qrn {
namespace {

TEST(HealthAnswer, EachQuestionIsAnsweredByItsOwnFlagWithEveryReason)
{
    struct Case
    {
        const char* name;
        MSHealth health;
        int liveStatus;
        int readyStatus;
    };
    const Case cases[] = {
        {"live and ready", {true, true, {}}, 200, 200},
        {"live, a critical program failed", {true, false, {"microservice db is critical and failed"}}, 200, 503},
        {"live, two reasons, one to escape",
         {true, false, {"microservice api is unresponsive: no report for 30 s", "microservice \"b\\c\"\twaits"}},
         200,
         503},
        {"not started", {false, false, {"the supervisor is not started"}}, 503, 503},
        // Not live is never ready, whatever the flag said: the answer
        // reports the flags as they are and does not judge them.
        {"a watch that hung", {false, true, {"the watch has not gone round for 12 s"}}, 503, 200},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const HealthAnswer live = healthAnswer(c.health, HealthQuestion::live);
        const HealthAnswer ready = healthAnswer(c.health, HealthQuestion::ready);
        EXPECT_EQ(c.liveStatus, live.status);
        EXPECT_EQ(c.readyStatus, ready.status);
        EXPECT_EQ(live.body, ready.body) << "the body does not depend on the question";

        Poco::JSON::Parser parser;
        const auto body = parser.parse(live.body).extract<Poco::JSON::Object::Ptr>();
        EXPECT_EQ(c.health.live, body->getValue<bool>("live"));
        EXPECT_EQ(c.health.ready, body->getValue<bool>("ready"));
        const Poco::JSON::Array::Ptr reasons = body->getArray("reasons");
        ASSERT_TRUE(reasons);
        std::vector<std::string> read;
        for (std::size_t i = 0; i < reasons->size(); ++i)
            read.push_back(reasons->getElement<std::string>(static_cast<unsigned>(i)));
        EXPECT_EQ(c.health.reasons, read);
    }
    EXPECT_EQ(R"({"live":true,"ready":false,"reasons":["microservice db is critical and failed"]})",
              healthAnswer(cases[1].health, HealthQuestion::ready).body);
}

} // namespace
} // namespace qrn
