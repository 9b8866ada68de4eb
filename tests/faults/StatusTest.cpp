// What an operator sees of a running quarn-host: its status route and
// "quarn-host status", with a program that runs, one that crash-loops, one
// that cannot be launched, and two plugins of which one was started.
#include "FaultSupport.h"
#include "SupervisorTestSupport.h"

#include "HttpClient.h"

#include <Poco/File.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Path.h>
#include <Poco/Pipe.h>
#include <Poco/PipeStream.h>
#include <Poco/Process.h>
#include <Poco/StreamCopier.h>

#include <csignal>
#include <fstream>
#include <map>

namespace qrn::test {
namespace {

using Json = Poco::JSON::Object::Ptr;

class StatusTest : public SupervisorTest
{
protected:
    std::unique_ptr<HostProcess> runHost()
    {
        auto host = std::make_unique<HostProcess>(
            QUARN_HOST,
            std::vector<std::string>{"--home", homePath, "--listen", "127.0.0.1:0", "--log-level", "information",
                                     "--stop-grace", "0"},
            home->child("host.log"));
        EXPECT_TRUE(host->waitFor("ready, reports to")) << host->log();
        return host;
    }

    static Json status(unsigned short port)
    {
        const HttpReply reply = httpGet(port, "/index/api/all/status");
        EXPECT_EQ(200, reply.status) << reply.body;
        Poco::JSON::Parser parser;
        return parser.parse(reply.body).extract<Json>();
    }

    /// The status's entries of `list` by their `key` member.
    static std::map<std::string, Json> byKey(const Json& status, const char* list, const char* key)
    {
        std::map<std::string, Json> out;
        const Poco::JSON::Array::Ptr items = status->getArray(list);
        for (std::size_t i = 0; items && i < items->size(); ++i)
        {
            const Json item = items->getObject(static_cast<unsigned>(i));
            out[item->getValue<std::string>(key)] = item;
        }
        return out;
    }

    /// Runs "quarn-host status ARGS": its exit code and what it printed.
    static int statusCommand(const std::vector<std::string>& args, std::string& out)
    {
        std::vector<std::string> all = {"status"};
        all.insert(all.end(), args.begin(), args.end());
        Poco::Pipe outPipe;
        Poco::ProcessHandle ph = Poco::Process::launch(QUARN_HOST, all, nullptr, &outPipe, nullptr);
        Poco::PipeInputStream in(outPipe);
        Poco::StreamCopier::copyToString(in, out);
        return ph.wait();
    }

    std::string pluginFile(const std::string& stem) const
    {
        std::string name = Poco::Path(QUARN_LIB_ProbeA).getFileName();
        const std::string built = "QuarnPluginProbeA";
        return name.replace(name.find(built), built.size(), stem);
    }
};

TEST_F(StatusTest, ShowsWhatRunsWhatLoopsAndWhatCannotBeLaunched)
{
    const std::string running = addProbe(nameOf("a-runs"));
    const std::string looping = addProbe(nameOf("b-loops"), "exit 3");
    // Bytes that are no program, marked executable: refused at every try.
    const std::string broken = home->child("microservices/" + nameOf("c-broken"));
    {
        std::ofstream(broken, std::ios::binary) << std::string(64, '\x7f') << "not a program";
    }
    Poco::File(broken).setExecutable(true);
    home->copy(QUARN_LIB_ProbeA, "plugins/" + pluginFile("QuarnPluginProbeA"));
    home->copy(QUARN_LIB_ProbeB, "plugins/" + pluginFile("QuarnPluginProbeB"));

    auto host = runHost();
    const unsigned short port = host->port();
    ASSERT_NE(0, port);
    // A microservice reports for the first plugin only.
    const HttpReply report =
        httpGet(port, "/index/api/all/report?ip=127.0.0.1&port=5123&type=7&guid=probe-a");
    ASSERT_EQ(200, report.status) << report.body;
    ASSERT_TRUE(host->waitFor("is crash-looping", 1, std::chrono::seconds(30))) << host->log();
    ASSERT_TRUE(host->waitFor("started plugin, guid: probe-a")) << host->log();

    const Json st = status(port);
    const Json self = st->getObject("host");
    EXPECT_EQ(host->pid(), self->getValue<long>("pid"));
    EXPECT_EQ("127.0.0.1:" + std::to_string(port), self->getValue<std::string>("listen"));
    EXPECT_TRUE(st->getObject("folders")->getValue<bool>("microservices"));

    auto programs = byKey(st, "microservices", "name");
    ASSERT_EQ(3u, programs.size()) << host->log();
    const Json a = programs[Poco::Path(running).getFileName()];
    const Json b = programs[Poco::Path(looping).getFileName()];
    const Json c = programs[Poco::Path(broken).getFileName()];
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ("running", a->getValue<std::string>("state"));
    EXPECT_GT(a->getValue<long>("pid"), 0);
    EXPECT_EQ(1, a->getValue<int>("launches"));
    EXPECT_TRUE(a->isNull("last_exit"));
    EXPECT_FALSE(a->getValue<bool>("crash_looping"));
    EXPECT_TRUE(b->getValue<bool>("crash_looping"));
    EXPECT_GE(b->getValue<int>("launches"), 3);
    EXPECT_EQ(3, b->getObject("last_exit")->getValue<int>("code"));
    EXPECT_EQ("cannot be launched", c->getValue<std::string>("state"));
    // Why, in the system's words (Linux: "cannot launch program: not a program the system can execute").
    EXPECT_FALSE(c->getValue<std::string>("error").empty());

    auto reports = byKey(st, "reports", "guid");
    ASSERT_EQ(1u, reports.count("probe-a"));
    EXPECT_EQ("127.0.0.1", reports["probe-a"]->getValue<std::string>("ip"));
    EXPECT_EQ(5123, reports["probe-a"]->getValue<int>("port"));
    EXPECT_EQ(7, reports["probe-a"]->getValue<int>("type"));

    auto plugins = byKey(st, "plugins", "guid");
    ASSERT_EQ(1u, plugins.count("probe-a"));
    ASSERT_EQ(1u, plugins.count("probe-b"));
    EXPECT_TRUE(plugins["probe-a"]->getValue<bool>("running"));
    EXPECT_EQ(1, plugins["probe-a"]->getValue<int>("starts"));
    EXPECT_FALSE(plugins["probe-b"]->getValue<bool>("running"));
    EXPECT_EQ(0, plugins["probe-b"]->getValue<int>("starts"));
    EXPECT_NE(std::string::npos, plugins["probe-b"]->getValue<std::string>("file").find("ProbeB"));
    EXPECT_TRUE(st->getObject("bus")->has("discarded"));

    // The same for people: one row a program, and exit 3 as one does not run.
    std::string table;
    EXPECT_EQ(3, statusCommand({"--listen", "127.0.0.1:" + std::to_string(port)}, table)) << table;
    EXPECT_NE(std::string::npos, table.find("crash-looping")) << table;
    EXPECT_NE(std::string::npos, table.find("cannot be launched")) << table;
    EXPECT_NE(std::string::npos, table.find("code 3")) << table;
    std::string json;
    EXPECT_EQ(3, statusCommand({"--listen", "127.0.0.1:" + std::to_string(port), "--json"}, json));
    Poco::JSON::Parser parser;
    EXPECT_NO_THROW(parser.parse(json)) << json;
    EXPECT_EQ(0, host->requestStop(std::chrono::seconds(30))) << host->log();
}

TEST_F(StatusTest, ExitsZeroWhenEveryProgramRunsAndThreeWhenNoHostAnswers)
{
    addProbe(nameOf("a-runs"));
    addProbe(nameOf("b-runs"));
    auto host = runHost();
    const unsigned short port = host->port();
    ASSERT_TRUE(eventually([&] {
        auto programs = byKey(status(port), "microservices", "name");
        return programs.size() == 2 && programs.begin()->second->getValue<std::string>("state") == "running" &&
               programs.rbegin()->second->getValue<std::string>("state") == "running";
    })) << host->log();
    std::string table;
    EXPECT_EQ(0, statusCommand({"--listen", "127.0.0.1:" + std::to_string(port)}, table)) << table;
    EXPECT_EQ(0, host->requestStop(std::chrono::seconds(30))) << host->log();

    // Nothing listens there any more.
    std::string none;
    EXPECT_EQ(3, statusCommand({"--listen", "127.0.0.1:" + std::to_string(port)}, none));
    EXPECT_EQ(2, statusCommand({"--listen", "nowhere"}, none));
}

// A file that cannot be launched, removed while the host runs: after SIGHUP
// the status no longer shows it, and "quarn-host status" says all is well.
TEST_F(StatusTest, ARemovedUnlaunchableFileIsGoneAfterAReload)
{
#ifdef _WIN32
    GTEST_SKIP() << "Windows has no SIGHUP to send";
#else
    addProbe(nameOf("a-runs"));
    const std::string broken = home->child("microservices/" + nameOf("c-broken"));
    {
        std::ofstream(broken, std::ios::binary) << std::string(64, '\x7f') << "not a program";
    }
    Poco::File(broken).setExecutable(true);
    auto host = runHost();
    const unsigned short port = host->port();
    ASSERT_NE(0, port);
    const std::vector<std::string> args = {"--listen", "127.0.0.1:" + std::to_string(port)};
    std::string table;
    ASSERT_TRUE(eventually([&] {
        auto programs = byKey(status(port), "microservices", "name");
        return programs.size() == 2 && programs.count(nameOf("a-runs")) &&
               programs[nameOf("a-runs")]->getValue<std::string>("state") == "running";
    })) << host->log();
    EXPECT_EQ(3, statusCommand(args, table)) << table;

    Poco::File(broken).remove();
    host->sendSignal(SIGHUP);
    ASSERT_TRUE(host->waitFor("reloaded")) << host->log();
    const auto programs = byKey(status(port), "microservices", "name");
    EXPECT_EQ(1u, programs.size()) << host->log();
    EXPECT_EQ(0u, programs.count(nameOf("c-broken"))) << "a file that is gone is still shown";
    table.clear();
    EXPECT_EQ(0, statusCommand(args, table)) << table;
    EXPECT_EQ(0, host->requestStop(std::chrono::seconds(30))) << host->log();
#endif
}

} // namespace
} // namespace qrn::test
