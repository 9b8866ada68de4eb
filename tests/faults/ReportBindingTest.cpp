// Launch tokens on a running supervisor with its report route on loopback:
// each launch finds a token of its own in QUARN_REPORT_TOKEN, a report with
// it names its program and binds the guid to it, another program's report
// of that guid is refused, the shared token's reporter keeps the guids no
// launch holds, and an exit, a stop or a relaunch lets the guid go and
// kills the old token. The programs are launch_probe copies that write
// down their environment; the test reports in their name with the token it
// read there.
#include "FaultSupport.h"
#include "SupervisorTestSupport.h"

#include "HttpClient.h"

#include <quarn/MSManager.h>
#include <quarn/ThreadPool.h>
#include <quarn/WebApiBasic.h>

#include <Poco/File.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace qrn::test {
namespace {

const std::string reportRoute = "/index/api/all/report";

class ReportBindingTest : public ServedSupervisorTest
{
protected:
    /// A program that writes its environment to NAME.env and waits, with a
    /// settings file that sets QUARN_REPORT_TOKEN itself as well, and `more`.
    std::string addProgram(const std::string& prefix, const std::string& more = std::string())
    {
        const std::string name = nameOf(prefix);
        const std::string path = home->copy(QUARN_LAUNCH_PROBE, "microservices/" + name);
        std::string out = path + ".env";
        std::replace(out.begin(), out.end(), '\\', '/');
        home->write("microservices/" + name + ".toml",
                    "env = { LAUNCH_PROBE_OUT = \"" + out +
                        "\", LAUNCH_PROBE_WAIT = \"1\", QUARN_REPORT_TOKEN = \"from-settings\" }\n" + more);
        return path;
    }

    /// The QUARN_REPORT_TOKEN the program's current process was launched
    /// with, once it is written and differs from `notThis`. The file is
    /// taken away once read: the next launch then writes a new one instead
    /// of replacing one this poll may hold open, which Windows refuses.
    static std::string tokenOf(const std::string& program, const std::string& notThis = std::string())
    {
        std::string token;
        const bool found = eventually(
            [&] {
                std::ifstream in(program + ".env");
                std::string line;
                token.clear();
                while (std::getline(in, line))
                {
                    if (!line.empty() && line.back() == '\r')
                        line.pop_back();
                    const std::string key = "env=QUARN_REPORT_TOKEN=";
                    if (line.compare(0, key.size(), key) == 0)
                        token = line.substr(key.size());
                }
                return !token.empty() && token != notThis;
            },
            std::chrono::seconds(30));
        EXPECT_TRUE(found) << "no new token from " << program << " (last: " << token << ")";
        if (found)
            std::remove((program + ".env").c_str());
        return token;
    }

    void startSupervisor(bool launchTokens)
    {
        manager().setLaunchTokens(launchTokens);
        manager().start("127.0.0.1", port);
    }

    /// The reply's "msg" of a report of `guid`, with `token` unless empty.
    std::string report(const std::string& guid, const std::string& token, unsigned short reportedPort = 9000)
    {
        std::string uri = reportRoute + "?ip=127.0.0.1&port=" + std::to_string(reportedPort) + "&type=1&guid=" + guid;
        if (!token.empty())
            uri += "&token=" + token;
        const HttpReply reply = httpGet(port, uri);
        const std::string key = "\"msg\":\"";
        const std::size_t at = reply.body.find(key);
        if (reply.status != 200 || at == std::string::npos)
            return "HTTP " + std::to_string(reply.status) + ": " + reply.body;
        return reply.body.substr(at + key.size(), reply.body.find('"', at + key.size()) - at - key.size());
    }

    std::optional<MSProgramStatus> program(const std::string& path)
    {
        for (MSProgramStatus& st : manager().programStatus())
            if (st.path == path)
                return st;
        return std::nullopt;
    }

    /// The program holding `guid` as the report status shows it; "none"
    /// when it shows no record of the guid.
    std::string holderShown(const std::string& guid)
    {
        for (const MSReportStatus& st : manager().reportStatus())
            if (st.guid == guid)
                return st.program;
        return "none";
    }

    std::vector<std::string> guidsShown(const std::string& path)
    {
        const std::optional<MSProgramStatus> st = program(path);
        return st ? st->guids : std::vector<std::string>{"(no program)"};
    }
};

TEST_F(ReportBindingTest, ALaunchHoldsItsGuidAndOthersAreRefusedIt)
{
    const std::string alpha = addProgram("alpha");
    const std::string beta = addProgram("beta", "env_unset = [\"QUARN_REPORT_TOKEN\"]\n");
    startSupervisor(true);
    const std::string a = tokenOf(alpha), b = tokenOf(beta);
    // The launch's own, not what env or env_unset say, and one of its own.
    EXPECT_EQ(64u, a.size()) << a;
    EXPECT_EQ(64u, b.size()) << b;
    EXPECT_NE(a, b);
    const std::string shared(64, 'c');
    manager().setReportToken(shared);

    const std::string held = "guid-held-" + token, free = "guid-free-" + token;
    struct Row
    {
        const char* name;
        std::string guid;
        std::string token;
        std::string msg;
    };
    const std::vector<Row> rows = {
        {"the first program to report a guid holds it", held, a, "success"},
        {"and may report it again", held, a, "success"},
        {"another program is refused it", held, b, "guid held by another microservice"},
        {"the shared token's reporter is refused it", held, shared, "guid held by another microservice"},
        {"the shared token's reporter keeps a guid no launch holds", free, shared, "success"},
        {"a report without a token is refused, as the shared token asks", free, "", "token invalid"},
        {"a token no launch was given is refused", free, std::string(64, '0'), "token invalid"},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.msg, report(row.guid, row.token));
    }

    // Both ways in the status: the program's guids and the guid's program.
    EXPECT_EQ(std::vector<std::string>{held}, guidsShown(alpha));
    EXPECT_TRUE(guidsShown(beta).empty());
    EXPECT_EQ(fileName(alpha), holderShown(held));
    EXPECT_EQ("", holderShown(free));
    // The refusal's line names the guid and both programs; no line holds
    // a token.
    ASSERT_TRUE(log->waitFor("the guid is held by microservice " + fileName(alpha))) << log->dump();
    EXPECT_EQ(1u, log->count("report of guid " + held + " by microservice " + fileName(beta) + " refused"))
        << log->dump();
    EXPECT_EQ(1u, log->count("report of guid " + held + " by a reporter without a launch token refused"))
        << log->dump();
    for (const std::string& secret : {a, b, shared})
        EXPECT_EQ(0u, log->count(secret.substr(0, 16))) << log->dump();
}

TEST_F(ReportBindingTest, AnExitOrAStopLetsTheGuidGoAndARelaunchHasANewToken)
{
    const std::string alpha = addProgram("alpha");
    const std::string beta = addProgram("beta");
    startSupervisor(true);
    const std::string a = tokenOf(alpha), b = tokenOf(beta);
    const std::string guid = "guid-" + token;
    ASSERT_EQ("success", report(guid, a));
    ASSERT_EQ("guid held by another microservice", report(guid, b));

    // alpha's process ends; the watch relaunches it.
    const std::optional<MSProgramStatus> before = program(alpha);
    ASSERT_TRUE(before && before->pid > 0);
    ASSERT_TRUE(endProcess(static_cast<pid_t>(before->pid)));
    const std::string again = tokenOf(alpha, a);
    ASSERT_TRUE(eventually([&] {
        const std::optional<MSProgramStatus> st = program(alpha);
        return st && st->launches == 2 && st->state == "running";
    })) << log->dump();
    EXPECT_NE(a, again);
    EXPECT_TRUE(guidsShown(alpha).empty());
    EXPECT_EQ("", holderShown(guid));

    struct Row
    {
        const char* name;
        std::string token;
        std::string msg;
    };
    const std::vector<Row> rows = {
        {"the exited launch's token is dead", a, "token invalid"},
        {"the other program may take the guid now", b, "success"},
        {"the relaunched program is refused it", again, "guid held by another microservice"},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.msg, report(guid, row.token));
    }
    EXPECT_EQ(fileName(beta), holderShown(guid));
    EXPECT_EQ(std::vector<std::string>{guid}, guidsShown(beta));

    // An operator's stop lets it go as well, and kills beta's token.
    ASSERT_EQ(MSControlReply::Outcome::done, manager().stopProgram(fileName(beta)).outcome);
    EXPECT_EQ("", holderShown(guid));
    EXPECT_TRUE(guidsShown(beta).empty());
    EXPECT_EQ("token invalid", report(guid, b));
    EXPECT_EQ("success", report(guid, again));
    EXPECT_EQ(fileName(alpha), holderShown(guid));

    // A reload that finds alpha gone ends it and lets the guid go. Renamed
    // out of the listing rather than removed: Windows keeps the file of a
    // running program, but lets it be renamed.
    Poco::File(alpha).renameTo(homePath + "/" + fileName(alpha));
    Poco::File(alpha + ".toml").renameTo(homePath + "/" + fileName(alpha) + ".toml");
    ASSERT_TRUE(manager().reload()) << log->dump();
    EXPECT_FALSE(program(alpha));
    EXPECT_EQ("", holderShown(guid));
    EXPECT_EQ("token invalid", report(guid, again));
}

// A program lets its guid go when its exit is seen, not at its relaunch
// (delta waits out a long back-off) nor only when it is finished (gamma);
// an operator's start is a new launch with a new token.
TEST_F(ReportBindingTest, AnExitLetsTheGuidGoAtOnceAndAStartHasANewToken)
{
    const std::string gamma = addProgram("gamma", "[restart]\npolicy = \"never\"\n");
    const std::string delta = addProgram("delta", "[restart]\ndelay = 600\n");
    startSupervisor(true);
    const std::string first = tokenOf(gamma), deltaToken = tokenOf(delta);
    const std::string guid = "guid-" + token, deltaGuid = "guid-delta-" + token;
    ASSERT_EQ("success", report(guid, first));
    ASSERT_EQ(fileName(gamma), holderShown(guid));
    ASSERT_EQ("success", report(deltaGuid, deltaToken));

    const std::optional<MSProgramStatus> deltaBefore = program(delta);
    ASSERT_TRUE(deltaBefore && deltaBefore->pid > 0);
    ASSERT_TRUE(endProcess(static_cast<pid_t>(deltaBefore->pid)));
    ASSERT_TRUE(eventually([&] { return holderShown(deltaGuid).empty(); })) << log->dump();
    EXPECT_EQ("token invalid", report(deltaGuid, deltaToken));
    const std::optional<MSProgramStatus> waiting = program(delta);
    ASSERT_TRUE(waiting);
    EXPECT_EQ(1, waiting->launches) << "relaunched within its back-off";
    EXPECT_TRUE(waiting->guids.empty());

    const std::optional<MSProgramStatus> before = program(gamma);
    ASSERT_TRUE(before && before->pid > 0);
    ASSERT_TRUE(endProcess(static_cast<pid_t>(before->pid)));
    ASSERT_TRUE(eventually([&] {
        const std::optional<MSProgramStatus> st = program(gamma);
        return st && st->state == "finished";
    })) << log->dump();
    EXPECT_EQ("", holderShown(guid));
    EXPECT_TRUE(guidsShown(gamma).empty());
    EXPECT_EQ("token invalid", report(guid, first));
    // Free for the shared token's reporter meanwhile (none is set here: a
    // report without a token).
    EXPECT_EQ("success", report(guid, ""));

    ASSERT_EQ(MSControlReply::Outcome::done, manager().startProgram(fileName(gamma)).outcome);
    const std::string second = tokenOf(gamma, first);
    EXPECT_NE(first, second);
    EXPECT_EQ("success", report(guid, second));
    EXPECT_EQ(fileName(gamma), holderShown(guid));
    EXPECT_EQ("guid held by another microservice", report(guid, ""));
}

// Without launch tokens a program gets what its settings say, any report
// is accepted as before, and the status names no holder.
TEST_F(ReportBindingTest, WithoutLaunchTokensNothingChanges)
{
    const std::string alpha = addProgram("alpha");
    startSupervisor(false);
    EXPECT_EQ("from-settings", tokenOf(alpha));
    const std::string guid = "guid-" + token;
    for (const std::string& sent : {std::string("from-settings"), std::string(), std::string(64, '0')})
        EXPECT_EQ("success", report(guid, sent)) << sent;
    EXPECT_EQ("", holderShown(guid));
    EXPECT_TRUE(guidsShown(alpha).empty());
}

} // namespace
} // namespace qrn::test
