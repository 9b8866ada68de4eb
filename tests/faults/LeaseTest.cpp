// Leases and probes against quarn-host run with --report-token: health_ms as
// the microservice (it reports once, or while a gate file exists, and
// listens without answering or answers HTTP), and a plugin of its guid that
// keeps every message it gets. What the host does shows in the messages the
// plugin got, its status route, its lines and the program's launches.
#include "FaultSupport.h"
#include "HttpClient.h"
#include "SupervisorTestSupport.h"

#include <Poco/Environment.h>
#include <Poco/File.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Path.h>

#include <fstream>
#include <map>

namespace qrn::test {
namespace {

using Json = Poco::JSON::Object::Ptr;

// The guid the test plugin registers.
const std::string pluginGuid = "fault-lease";

class LeaseTest : public SupervisorTest
{
protected:
    void SetUp() override
    {
        SupervisorTest::SetUp();
        messagesFile = homePath + "/plugin-messages";
        // The host passes its environment on to the plugin it loads.
        Poco::Environment::set("QUARN_LEASE_MESSAGES", messagesFile);
        home->mkdir("plugins");
        home->copy(QUARN_LIB_FaultLease, "plugins/" + Poco::Path(QUARN_LIB_FaultLease).getFileName());
    }

    void TearDown() override
    {
        Poco::Environment::set("QUARN_LEASE_MESSAGES", "");
        SupervisorTest::TearDown();
    }

    std::unique_ptr<HostProcess> runHost()
    {
        auto host = std::make_unique<HostProcess>(QUARN_HOST,
                                                  std::vector<std::string>{"--home", homePath, "--listen",
                                                                           "127.0.0.1:0", "--log-level", "information",
                                                                           "--stop-grace", "0", "--report-token"},
                                                  home->child("host.log"));
        EXPECT_TRUE(host->waitFor("ready, reports to")) << host->log();
        return host;
    }

    /// health_ms in the programs' folder as `prefix`, reporting `guid`, with
    /// the settings `settings` and more of its environment in `env`.
    std::string addProgram(const std::string& prefix, const std::string& guid, const std::string& settings,
                           const std::string& env = "")
    {
        const std::string program = home->copy(QUARN_HEALTH_MS, "microservices/" + nameOf(prefix));
        std::ofstream(program + ".toml", std::ios::binary | std::ios::trunc)
            << "env = { HEALTH_MS_GUID = \"" << guid << "\"" << env << " }\n"
            << settings;
        return program;
    }

    /// The host's status entry of `program`; null when it has none.
    static Json statusOf(unsigned short port, const std::string& program)
    {
        const HttpReply reply = httpGet(port, "/index/api/all/status");
        if (reply.status != 200)
            return nullptr;
        const Json status = Poco::JSON::Parser().parse(reply.body).extract<Json>();
        const Poco::JSON::Array::Ptr items = status->getArray("microservices");
        for (std::size_t i = 0; items && i < items->size(); ++i)
        {
            const Json item = items->getObject(static_cast<unsigned>(i));
            if (item->getValue<std::string>("name") == fileName(program))
                return item;
        }
        return nullptr;
    }

    static bool statusHolds(unsigned short port, const std::string& program, const std::function<bool(Json)>& check)
    {
        return eventually([&] {
            const Json item = statusOf(port, program);
            return item && check(item);
        });
    }

    /// The messages the plugin got, in order, parsed.
    std::vector<Json> messages() const
    {
        std::vector<Json> out;
        std::ifstream in(messagesFile);
        std::string line;
        while (std::getline(in, line))
            out.push_back(Poco::JSON::Parser().parse(line).extract<Json>());
        return out;
    }

    /// Waits until the plugin got a message of `event`; the first such.
    Json waitForMessage(const std::string& event, std::size_t nth = 1) const
    {
        Json found;
        eventually([&] {
            std::size_t seen = 0;
            for (const Json& message : messages())
                if (message->optValue<std::string>("event", "") == event && ++seen == nth)
                {
                    found = message;
                    return true;
                }
            return false;
        });
        return found;
    }

    std::string messagesFile;
};

// A program that reports once and then never again: its plugin is told it is
// unresponsive, the status shows it, and after its lapses the host restarts
// it (a new process, a second launch).
TEST_F(LeaseTest, ALapsedLeaseTellsThePluginAndTheProgramIsRestarted)
{
    const std::string program = addProgram("lease", pluginGuid, "[report]\nlease = 1.0\nlapses = 3\n");
    auto host = runHost();
    ASSERT_TRUE(host->waitFor("started plugin, guid: " + pluginGuid)) << host->log();
    const Json first = statusOf(host->port(), program);
    ASSERT_TRUE(first) << host->log();
    // A launch slower to report than its lapses (a cold Wine prefix) is
    // restarted before: the launch that reported is the one watched here.
    const long firstPid = first->getValue<long>("pid");
    const int firstLaunches = first->getValue<int>("launches");

    const Json told = waitForMessage("microservice.unresponsive");
    ASSERT_TRUE(told) << host->log();
    EXPECT_EQ(told->getValue<std::string>("from"), "quarn-host");
    const Poco::JSON::Array::Ptr to = told->getArray("to");
    ASSERT_TRUE(to);
    ASSERT_EQ(to->size(), 1u);
    EXPECT_EQ(to->getElement<std::string>(0), pluginGuid);
    EXPECT_EQ(told->getValue<std::string>("program"), fileName(program));
    EXPECT_EQ(told->getValue<std::string>("guid"), pluginGuid);
    EXPECT_GE(told->getValue<int>("lapses"), 1);
    EXPECT_NE(told->getValue<std::string>("reason").find("no report for"), std::string::npos);
    EXPECT_TRUE(host->waitFor("microservice " + fileName(program) + " unresponsive: no report for")) << host->log();

    EXPECT_TRUE(statusHolds(host->port(), program, [](const Json& item) {
        return item->optValue<std::string>("health", "") == "unresponsive" && item->getValue<int>("lapses") >= 1 &&
               item->optValue<std::string>("health_detail", "").find("no report for") != std::string::npos;
    })) << host->log();

    ASSERT_TRUE(host->waitFor("microservice " + fileName(program) + " relaunched after its graceful restart"))
        << host->log();
    EXPECT_TRUE(statusHolds(host->port(), program, [&](const Json& item) {
        return item->getValue<int>("launches") > firstLaunches && item->getValue<long>("pid") != firstPid;
    })) << host->log();
    expectCleanExit(*host, host->requestStop(exitDeadline));
}

// A lease renewed after it lapsed: the plugin is told both, in order.
TEST_F(LeaseTest, ARenewedLeaseTellsThePluginItAnswersAgain)
{
    const std::string gate = homePath + "/gate";
    std::ofstream(gate) << "open";
    const std::string program =
        addProgram("renew", pluginGuid, "[report]\nlease = 2.0\nlapses = 0\n", ", HEALTH_MS_GATE = '" + gate + "'");
    auto host = runHost();
    ASSERT_TRUE(statusHolds(host->port(), program, [](const Json& item) {
        return item->optValue<std::string>("health", "") == "responsive";
    })) << host->log();
    Poco::File(gate).remove();
    ASSERT_TRUE(waitForMessage("microservice.unresponsive")) << host->log();
    std::ofstream(gate) << "open";
    const Json back = waitForMessage("microservice.responsive");
    ASSERT_TRUE(back) << host->log();
    EXPECT_EQ(back->getValue<std::string>("program"), fileName(program));
    EXPECT_EQ(back->getValue<std::string>("guid"), pluginGuid);
    EXPECT_EQ(back->getValue<int>("lapses"), 0);
    EXPECT_EQ(back->getValue<std::string>("reason"), "");
    const std::vector<Json> all = messages();
    ASSERT_GE(all.size(), 2u);
    EXPECT_EQ(all[0]->getValue<std::string>("event"), "microservice.unresponsive");
    EXPECT_EQ(all[1]->getValue<std::string>("event"), "microservice.responsive");
    EXPECT_TRUE(host->waitFor("microservice " + fileName(program) + " responsive again")) << host->log();
    expectCleanExit(*host, host->requestStop(exitDeadline));
}

// Probes of the reported address: an HTTP probe of a program that listens
// and never answers fails and the program is restarted; a TCP probe of a
// program that listens passes.
TEST_F(LeaseTest, AnHttpProbeRestartsAHungProgramAndATcpProbePassesAListeningOne)
{
    const std::string hung = addProgram("hung", "lease-hung-" + token,
                                        "[probe]\nkind = \"http\"\nperiod = 0.5\ntimeout = 0.5\nfailures = 2\n");
    const std::string listening =
        addProgram("listening", "lease-listening-" + token, "[probe]\nkind = \"tcp\"\nperiod = 0.5\ntimeout = 5.0\n");
    auto host = runHost();
    ASSERT_TRUE(host->waitFor("microservice " + fileName(hung) + " unresponsive: http probe of 127.0.0.1:"))
        << host->log();
    ASSERT_TRUE(host->waitFor("microservice " + fileName(hung) + " relaunched after its graceful restart"))
        << host->log();
    EXPECT_TRUE(statusHolds(host->port(), hung, [](const Json& item) { return item->getValue<int>("launches") >= 2; }))
        << host->log();
    EXPECT_TRUE(statusHolds(host->port(), listening, [](const Json& item) {
        return item->optValue<std::string>("health", "") == "responsive";
    })) << host->log();
    const Json still = statusOf(host->port(), listening);
    ASSERT_TRUE(still);
    EXPECT_EQ(still->getValue<int>("launches"), 1);
    EXPECT_EQ(host->count("microservice " + fileName(listening) + " unresponsive"), 0u) << host->log();
    expectCleanExit(*host, host->requestStop(exitDeadline));
}

} // namespace
} // namespace qrn::test
