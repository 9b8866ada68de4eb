// The message the plugin host sends the plugins of a program whose health
// changed: its members, as a plugin reads them, for each kind of change.
#include "pluginhost/HostMessages.h"

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Each row's message is parsed back rather than compared as text, so the order of members and the
// style of escapes are free. A wrong escape still fails, either in the parser or in the
// comparison.
TEST(HostMessagesTest, EachChangeGivesTheDocumentedMembers)
{
    struct Row
    {
        const char* what;
        qrn::MSResponsivenessChange change;
        const char* event;
        // Kept apart from the reason inside the change, because the two differ when a program is
        // responsive again: that row puts "left over" in and expects an empty text out.
        const char* reason;
    };
    const std::vector<Row> rows = {
        {"unresponsive, two guids",
         {"api", {"g-1", "g-2"}, false, 2, "no report for 20 s (lease 10 s)"},
         "microservice.unresponsive",
         "no report for 20 s (lease 10 s)"},
        {"responsive again: no reason", {"api", {"g-1"}, true, 0, "left over"}, "microservice.responsive", ""},
        {"texts that need escapes",
         {"a \"b\"\\c", {"g\"1"}, false, 3, "http probe of 127.0.0.1:9 failed 3 times: \"x\"\n"},
         "microservice.unresponsive",
         "http probe of 127.0.0.1:9 failed 3 times: \"x\"\n"},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.what);
        const std::string text = qrn::responsivenessMessage(row.change);
        Poco::JSON::Object::Ptr message = Poco::JSON::Parser().parse(text).extract<Poco::JSON::Object::Ptr>();
        ASSERT_TRUE(message);
        EXPECT_EQ(message->getValue<std::string>("from"), "quarn-host");
        Poco::JSON::Array::Ptr to = message->getArray("to");
        ASSERT_TRUE(to);
        // This must stop the test on a mismatch, since the loop below indexes both lists by the
        // same number.
        ASSERT_EQ(to->size(), row.change.guids.size());
        for (std::size_t i = 0; i < row.change.guids.size(); ++i)
            EXPECT_EQ(to->getElement<std::string>(static_cast<unsigned>(i)), row.change.guids[i]);
        EXPECT_EQ(message->getValue<std::string>("event"), row.event);
        EXPECT_EQ(message->getValue<std::string>("program"), row.change.program);
        // "to" carries every guid, "guid" only the first: the first row gives "g-1" here.
        EXPECT_EQ(message->getValue<std::string>("guid"), row.change.guids.front());
        EXPECT_EQ(message->getValue<int>("lapses"), row.change.lapses);
        EXPECT_EQ(message->getValue<std::string>("reason"), row.reason);
    }
}

// With no guids there is nobody to address and no first guid to name, so the result is an empty
// string and not a message with an empty "to".
TEST(HostMessagesTest, NoGuidNoMessage)
{
    qrn::MSResponsivenessChange change;
    change.program = "quiet";
    change.lapses = 1;
    EXPECT_EQ(qrn::responsivenessMessage(change), "");
}

} // namespace
