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

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <fstream>
#include <map>
#include <thread>

namespace qrn::test {
namespace {

using Json = Poco::JSON::Object::Ptr;

class StatusTest : public SupervisorTest
{
protected:
    std::unique_ptr<HostProcess> runHost(const std::vector<std::string>& more = {})
    {
        std::vector<std::string> args = {"--home",      homePath,      "--listen",     "127.0.0.1:0",
                                         "--log-level", "information", "--stop-grace", "0"};
        args.insert(args.end(), more.begin(), more.end());
        auto host = std::make_unique<HostProcess>(QUARN_HOST, args, home->child("host.log"));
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

    /// "quarn-host status ARGS" started, its streams to be read by finish().
    struct RunningCommand
    {
        std::unique_ptr<Poco::Pipe> out = std::make_unique<Poco::Pipe>();
        std::unique_ptr<Poco::Pipe> err = std::make_unique<Poco::Pipe>();
        std::unique_ptr<Poco::ProcessHandle> handle;

        explicit RunningCommand(const std::vector<std::string>& args)
        {
            std::vector<std::string> all = {"status"};
            all.insert(all.end(), args.begin(), args.end());
            handle = std::make_unique<Poco::ProcessHandle>(
                Poco::Process::launch(QUARN_HOST, all, nullptr, out.get(), err.get()));
        }

        /// Its exit code; what it wrote to stdout and to stderr.
        int finish(std::string& stdoutText, std::string& stderrText)
        {
            readBothToEnd(*out, *err, stdoutText, stderrText);
            return handle->wait();
        }
    };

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
    const HttpReply report = httpGet(port, "/index/api/all/report?ip=127.0.0.1&port=5123&type=7&guid=probe-a");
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

// With --report-token each launch reports with a token of its own: the
// status shows the guids a program holds, and for each guid its program and
// the plugin filed under it (null where there is none), and each plugin's
// ABI version. The program is a launch_probe that writes down its
// environment; the test reports in its name with the token it read there.
TEST_F(StatusTest, ShowsWhichProgramHoldsEachGuidAndItsPlugin)
{
    const std::string name = nameOf("a-reporter");
    const std::string reporter = home->copy(QUARN_LAUNCH_PROBE, "microservices/" + name);
    std::string out = reporter + ".env";
    std::replace(out.begin(), out.end(), '\\', '/');
    home->write("microservices/" + name + ".toml",
                "env = { LAUNCH_PROBE_OUT = \"" + out + "\", LAUNCH_PROBE_WAIT = \"1\" }\n");
    home->copy(QUARN_LIB_ProbeA, "plugins/" + pluginFile("QuarnPluginProbeA"));
    auto host = runHost({"--report-token"});
    const unsigned short port = host->port();
    std::string token;
    ASSERT_TRUE(eventually([&] {
        std::ifstream in(out);
        std::string line;
        while (std::getline(in, line))
        {
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            const std::string key = "env=QUARN_REPORT_TOKEN=";
            if (line.compare(0, key.size(), key) == 0)
                token = line.substr(key.size());
        }
        return !token.empty();
    })) << host->log();
    for (const char* guid : {"probe-a", "no-plugin"})
    {
        const HttpReply reply = httpGet(port, std::string("/index/api/all/report?ip=127.0.0.1&port=5123&type=1&guid=") +
                                                  guid + "&token=" + token);
        EXPECT_NE(std::string::npos, reply.body.find("success")) << guid << ": " << reply.body << host->log();
    }

    const Json st = status(port);
    auto programs = byKey(st, "microservices", "name");
    ASSERT_EQ(1u, programs.count(name)) << host->log();
    const Poco::JSON::Array::Ptr guids = programs[name]->getArray("guids");
    ASSERT_TRUE(guids) << "no guids member";
    ASSERT_EQ(2u, guids->size());
    EXPECT_EQ("no-plugin", guids->getElement<std::string>(0)) << "not sorted";
    EXPECT_EQ("probe-a", guids->getElement<std::string>(1));
    auto reports = byKey(st, "reports", "guid");
    auto plugins = byKey(st, "plugins", "guid");
    ASSERT_TRUE(reports.count("probe-a") && reports.count("no-plugin") && plugins.count("probe-a"));
    EXPECT_EQ(name, reports["probe-a"]->getValue<std::string>("program"));
    EXPECT_EQ(name, reports["no-plugin"]->getValue<std::string>("program"));
    EXPECT_EQ(plugins["probe-a"]->getValue<std::string>("name"), reports["probe-a"]->getValue<std::string>("plugin"));
    EXPECT_TRUE(reports["no-plugin"]->has("plugin") && reports["no-plugin"]->isNull("plugin"));
    // The test plugins are built with the SDK's own definition: they give
    // the version.
    ASSERT_TRUE(plugins["probe-a"]->has("abi_version"));
    EXPECT_FALSE(plugins["probe-a"]->isNull("abi_version"));
    EXPECT_EQ(std::string::npos, host->log().find(token.substr(0, 16))) << "a launch token in the log";
    EXPECT_EQ(0, host->requestStop(std::chrono::seconds(30))) << host->log();
}

// Programs with settings files, as an operator reads them: the settings in
// effect, a program waiting out its back-off and when it is due, one that is
// disabled (which "quarn-host status" takes as intended) and one whose
// settings are invalid (which it does not), with why after the table.
TEST_F(StatusTest, ShowsTheSettingsOfEachProgramAndWhyOneCannotRun)
{
    const std::string withArgs = addProbe(nameOf("a-args"));
    home->write("microservices/" + fileName(withArgs) + ".toml", "args = [\"--port\", \"9000\"]\n");
    const std::string waiting = addProbe(nameOf("b-waits"), "exit 1");
    home->write("microservices/" + fileName(waiting) + ".toml", "[restart]\ndelay = 600.0\n");
    const std::string disabled = addProbe(nameOf("c-disabled"));
    home->write("microservices/" + fileName(disabled) + ".toml", "enabled = false\n");
    const std::string invalid = addProbe(nameOf("d-invalid"));
    home->write("microservices/" + fileName(invalid) + ".toml", "colour = \"blue\"\n");
    auto host = runHost();
    const unsigned short port = host->port();
    ASSERT_NE(0, port);
    const std::vector<std::string> args = {"--listen", "127.0.0.1:" + std::to_string(port)};
    ASSERT_TRUE(eventually([&] {
        auto programs = byKey(status(port), "microservices", "name");
        return programs.count(fileName(waiting)) && programs[fileName(waiting)]->has("next_launch_at") &&
               programs.count(fileName(withArgs)) &&
               programs[fileName(withArgs)]->getValue<std::string>("state") == "running";
    })) << host->log();

    auto programs = byKey(status(port), "microservices", "name");
    const Json a = programs[fileName(withArgs)];
    const Json b = programs[fileName(waiting)];
    const Json c = programs[fileName(disabled)];
    ASSERT_TRUE(a && b && c) << host->log();
    EXPECT_EQ(withArgs + ".toml", a->getValue<std::string>("settings_file"));
    const Json settings = a->getObject("settings");
    ASSERT_TRUE(settings);
    ASSERT_TRUE(settings->has("args")) << host->log();
    EXPECT_NE(std::string::npos, settings->getValue<std::string>("args").find("9000"));
    EXPECT_FALSE(a->has("next_launch_at"));
    EXPECT_EQ("exited", b->getValue<std::string>("state"));
    EXPECT_FALSE(b->isNull("next_launch_at"));
    EXPECT_EQ("disabled", c->getValue<std::string>("state"));

    // Settings that cannot be used: the program is not launched, and says why.
    const Json d = programs[fileName(invalid)];
    ASSERT_TRUE(d) << host->log();
    EXPECT_EQ("invalid settings", d->getValue<std::string>("state"));
    const std::string why = d->getValue<std::string>("error");
    EXPECT_NE(std::string::npos, why.find(fileName(invalid) + ".toml")) << why;

    std::string table;
    // Disabled is intended; the one waiting to be relaunched and the invalid
    // one are not running.
    EXPECT_EQ(3, statusCommand(args, table)) << table;
    EXPECT_NE(std::string::npos, table.find("exited, next launch in ")) << table;
    EXPECT_NE(std::string::npos, table.find("disabled")) << table;
    EXPECT_NE(std::string::npos, table.find("\n" + fileName(invalid) + ": ")) << table;
    EXPECT_EQ(0u, eventsOf(invalid, "start").size()) << "a program with invalid settings was launched";
    EXPECT_EQ(0, host->requestStop(std::chrono::seconds(30))) << host->log();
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

/// A peer on loopback that takes "quarn-host status"'s connection and
/// answers as told, each way within bounds of its own: it gives up after
/// 40 s or 64 MiB, so that a command without bounds of its own still ends
/// (and fails the test) rather than hang it or fill the memory.
class FakeStatusPeer
{
public:
    enum class Answer
    {
        TrickledBody,  // a head announcing 100,000 bytes, then a byte every 100 ms
        TrickledHead,  // the head a byte every 100 ms, never finished
        Nothing,       // the request read, then silence
        EndlessBody,   // a head without a length, then body without end
        EndlessHead,   // header fields without end
        HugeLength,    // a head announcing a terabyte
        ClosedMidBody, // 10 of the 1,000 bytes announced, then the close
        NeverAccepts,  // a listen queue kept full: the connect is never answered
    };

    explicit FakeStatusPeer(Answer answer)
        : answer_(answer), server_(Poco::Net::SocketAddress("127.0.0.1", 0), answer == Answer::NeverAccepts ? 0 : 64)
    {
        // A queue of one taken by connections of the peer's own: Linux then
        // drops the next SYNs, and a connect waits.
        if (answer_ == Answer::NeverAccepts)
            for (auto& filler : fillers_)
                filler.connectNB(server_.address());
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeStatusPeer()
    {
        if (thread_.joinable())
            thread_.join();
    }
    FakeStatusPeer(const FakeStatusPeer&) = delete;
    FakeStatusPeer& operator=(const FakeStatusPeer&) = delete;

    unsigned short port() const { return server_.address().port(); }
    /// Waits for the peer to be done; whether the command hung up before
    /// the peer's own bound ended the exchange.
    bool commandHungUp()
    {
        if (thread_.joinable())
            thread_.join();
        return hungUp_;
    }

private:
    static constexpr auto giveUp = std::chrono::seconds(40);
    static constexpr std::size_t mostBytes = 64 * 1024 * 1024;

    void serve()
    {
        if (answer_ == Answer::NeverAccepts)
        {
            hungUp_ = true; // no exchange to end: the exit code tells
            return;
        }
        Poco::Net::StreamSocket peer;
        if (!server_.poll(Poco::Timespan(giveUp.count(), 0), Poco::Net::Socket::SELECT_READ))
            return;
        peer = server_.acceptConnection();
        const auto end = std::chrono::steady_clock::now() + giveUp;
        // The request: up to its blank line, or what comes in a second.
        std::string request;
        char buffer[4096];
        while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536 &&
               peer.poll(Poco::Timespan(1, 0), Poco::Net::Socket::SELECT_READ))
        {
            const int n = peer.receiveBytes(buffer, sizeof buffer);
            if (n <= 0)
                break;
            request.append(buffer, static_cast<std::size_t>(n));
        }
        const auto send = [&](const std::string& bytes) {
            try
            {
                return peer.sendBytes(bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
            }
            catch (const Poco::Exception&)
            {
                return false;
            }
        };
        // Waits up to `wait` for the command to hang up; true when it did.
        const auto hangsUp = [&](std::chrono::milliseconds wait) {
            try
            {
                if (!peer.poll(Poco::Timespan(wait.count() * 1000), Poco::Net::Socket::SELECT_READ))
                    return false;
                return peer.receiveBytes(buffer, sizeof buffer) <= 0;
            }
            catch (const Poco::Exception&)
            {
                return true;
            }
        };
        const auto trickle = [&](const std::string& bytes) {
            for (std::size_t i = 0; std::chrono::steady_clock::now() < end; ++i)
            {
                if (!send(std::string(1, bytes[i % bytes.size()])) || hangsUp(std::chrono::milliseconds(100)))
                    return true;
            }
            return false;
        };
        const auto flood = [&](const std::string& head, const std::string& unit) {
            if (!send(head))
                return true;
            std::string block;
            while (block.size() < 65536)
                block += unit;
            for (std::size_t sent = 0; sent < mostBytes && std::chrono::steady_clock::now() < end; sent += block.size())
                if (!send(block))
                    return true;
            return false;
        };
        const auto sendThenWait = [&](const std::string& bytes) {
            if (!send(bytes))
                return true;
            while (std::chrono::steady_clock::now() < end)
                if (hangsUp(std::chrono::milliseconds(200)))
                    return true;
            return false;
        };
        switch (answer_)
        {
        case Answer::TrickledBody:
            hungUp_ = send("HTTP/1.0 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100000\r\n\r\n") &&
                      trickle("{\"host\":");
            break;
        case Answer::TrickledHead:
            hungUp_ = trickle("HTTP/1.0 200 OK\r\nX-Slow: one byte after another");
            break;
        case Answer::Nothing:
            hungUp_ = sendThenWait("");
            break;
        case Answer::EndlessBody:
            hungUp_ = flood("HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n\r\n", "[0,");
            break;
        case Answer::EndlessHead:
            hungUp_ = flood("HTTP/1.0 200 OK\r\n", "X-More: yes\r\n");
            break;
        case Answer::HugeLength:
            hungUp_ = sendThenWait("HTTP/1.0 200 OK\r\nContent-Length: 1099511627776\r\n\r\n{");
            break;
        case Answer::NeverAccepts:
            break;
        case Answer::ClosedMidBody:
            send("HTTP/1.0 200 OK\r\nContent-Length: 1000\r\n\r\n{\"host\":{}");
            hungUp_ = true; // the peer ends it: nothing to wait for
            break;
        }
    }

    const Answer answer_;
    Poco::Net::ServerSocket server_;
    Poco::Net::StreamSocket fillers_[3];
    std::atomic<bool> hungUp_{false};
    std::thread thread_;
};

// A peer that never takes the connection, trickles its reply, sends one
// without end, announces more than a status can be, says nothing, or closes
// in the middle: each ends
// "quarn-host status" with one line saying what went wrong and exit 4
// ("status unknown", apart from 3, "not running"), within its bound of 10 s
// for the whole exchange and 16 MiB for the reply, the command hanging up on
// the peer rather than the peer giving up first.
TEST_F(StatusTest, PeerThatTricklesFloodsOrFallsSilentEndsTheCommandWithExitFour)
{
    struct Row
    {
        const char* name;
        FakeStatusPeer::Answer answer;
        const char* says;
    };
    using Answer = FakeStatusPeer::Answer;
    const Row rows[] = {
        {"trickled body", Answer::TrickledBody, "no complete reply within 10 s"},
        {"trickled head", Answer::TrickledHead, "no complete reply within 10 s"},
        {"no reply at all", Answer::Nothing, "no complete reply within 10 s"},
        {"endless body", Answer::EndlessBody, "the reply goes on past the 16 MiB a status may take"},
        {"endless head", Answer::EndlessHead, "no reply head within 64 KiB"},
        {"a terabyte announced", Answer::HugeLength, "the reply announces 1099511627776 bytes, more than the 16 MiB"},
        {"closed in the middle", Answer::ClosedMidBody, "the connection was closed after 10 of 1000 bytes"},
        {"connection never accepted", Answer::NeverAccepts, "no connection within 10 s"},
    };
    // All at once: the rows that wait out the deadline wait it together.
    std::vector<std::unique_ptr<FakeStatusPeer>> peers;
    std::vector<std::unique_ptr<RunningCommand>> commands;
    for (const Row& row : rows)
    {
#ifdef _WIN32
        if (row.answer == Answer::NeverAccepts)
        {
            // Windows refuses a connection its listen queue has no room
            // for (exit 3) rather than leave the connect unanswered.
            std::cout << "[ skipped  ] " << row.name << ": Windows refuses what its listen queue cannot take"
                      << std::endl;
            peers.push_back(nullptr);
            commands.push_back(nullptr);
            continue;
        }
#endif
        peers.push_back(std::make_unique<FakeStatusPeer>(row.answer));
        commands.push_back(std::make_unique<RunningCommand>(
            std::vector<std::string>{"--listen", "127.0.0.1:" + std::to_string(peers.back()->port())}));
    }
    // Each read on a thread of its own, so that each command's time is its
    // own.
    struct Outcome
    {
        int code = 0;
        std::string out, err;
        std::chrono::milliseconds took{0};
    };
    std::vector<Outcome> outcomes(std::size(rows));
    {
        const auto began = std::chrono::steady_clock::now();
        std::vector<std::thread> readers;
        for (std::size_t i = 0; i < std::size(rows); ++i)
            if (commands[i])
                readers.emplace_back([&, i] {
                    Outcome& o = outcomes[i];
                    o.code = commands[i]->finish(o.out, o.err);
                    o.took =
                        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
                });
        for (std::thread& t : readers)
            t.join();
    }
    for (std::size_t i = 0; i < std::size(rows); ++i)
    {
        const Row& row = rows[i];
        if (!commands[i])
            continue;
        SCOPED_TRACE(row.name);
        const int code = outcomes[i].code;
        const std::string& out = outcomes[i].out;
        const std::string& err = outcomes[i].err;
        const auto took = outcomes[i].took;
        std::cout << "[ figures  ] " << row.name << ": exit " << code << " after " << took.count() << " ms"
                  << std::endl;
        EXPECT_EQ(4, code) << err;
        EXPECT_EQ("", out);
        EXPECT_EQ(0u, err.find("quarn-host status: 127.0.0.1:")) << err;
        EXPECT_NE(std::string::npos, err.find(row.says)) << err;
        EXPECT_NE(std::string::npos, err.find("the host's status is unknown")) << err;
        EXPECT_EQ(1, std::count(err.begin(), err.end(), '\n')) << "not one line: " << err;
        EXPECT_TRUE(peers[i]->commandHungUp()) << "the peer gave up first: the command has no bound of its own";
    }
}

} // namespace
} // namespace qrn::test
