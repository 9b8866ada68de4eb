// quarn-host as a whole, as a process of its own: a shutdown request while
// it is still launching, plugin folders with files that are not plugins, and
// what it exposes by default.
#include "FaultSupport.h"
#include "SupervisorTestSupport.h"

#include "HostOptions.h"
#include "HttpClient.h"

#include <Poco/Environment.h>
#include <Poco/File.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Path.h>

#include <atomic>
#include <cctype>
#include <csignal>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>
#include <thread>

namespace qrn::test {
namespace {

class HostFaultTest : public SupervisorTest
{
protected:
    std::unique_ptr<HostProcess> runHost(std::vector<std::string> args, const std::string& logName = "host.log")
    {
        args.insert(args.begin(), {"--home", homePath, "--log-level", "information"});
        return std::make_unique<HostProcess>(QUARN_HOST, args, home->child(logName));
    }

    /// A plugin file name as the platform spells it (prefix and suffix of the
    /// libraries built here), for `stem` such as "QuarnPluginText".
    static std::string pluginFile(const std::string& stem)
    {
        std::string name = Poco::Path(QUARN_LIB_ProbeA).getFileName();
        const std::string built = "QuarnPluginProbeA";
        return name.replace(name.find(built), built.size(), stem);
    }

    /// Number of log lines that contain every one of `parts`.
    static std::size_t linesWith(const std::string& log, const std::vector<std::string>& parts)
    {
        std::istringstream in(log);
        std::string line;
        std::size_t n = 0;
        while (std::getline(in, line))
        {
            bool all = true;
            for (const auto& p : parts)
                all = all && line.find(p) != std::string::npos;
            n += all ? 1 : 0;
        }
        return n;
    }

    /// Position of the first log line containing `part`, or npos.
    static std::size_t lineOf(const std::string& log, const std::string& part)
    {
        std::istringstream in(log);
        std::string line;
        for (std::size_t i = 0; std::getline(in, line); ++i)
            if (line.find(part) != std::string::npos)
                return i;
        return std::string::npos;
    }
};

// The request to shut down (SIGTERM; on Windows the stop file) arrives while
// start-up is still launching a hundred programs. The host finishes the
// launches, then shuts down in order: every program is ended and reaped, and
// the host exits 0.
TEST_F(HostFaultTest, StopRequestWhileStillLaunchingAHundredPrograms)
{
    constexpr int programs = 100;
    std::vector<std::string> paths;
    for (int i = 0; i < programs; ++i)
    {
        char prefix[32];
        std::snprintf(prefix, sizeof prefix, "fault-many-%03d", i);
        paths.push_back(addProbe(nameOf(prefix)));
    }
    auto host = runHost({"--listen", "127.0.0.1:0"});
    ASSERT_TRUE(host->waitFor("launched, pid: ", 3)) << host->log();
    const std::size_t launchedAtSignal = host->count("launched, pid: ");
    std::chrono::milliseconds took{0};
    const int code = host->requestStop(exitDeadline, &took);
    expectCleanExit(*host, code);

    const std::string log = host->log();
    std::cout << "[ figures  ] stop request after " << launchedAtSignal << " of " << programs
              << " launches; exit 0 after " << took.count() << " ms" << std::endl;
    RecordProperty("shutdown_ms", static_cast<int>(took.count()));
    const std::size_t launched = host->count("launched, pid: ");
#ifdef _WIN32
    // Under Wine, with the suite running beside it, CreateProcess fails now
    // and then; the host logs such a program and skips it, as any program
    // that cannot be started. Those are counted, not failed.
    const std::size_t refused = host->count("Cannot launch process");
    if (refused > 0)
        std::cout << "[ figures  ] " << refused << " launch(es) refused by the system" << std::endl;
#else
    const std::size_t refused = 0;
#endif
    EXPECT_LT(launchedAtSignal, static_cast<std::size_t>(programs)) << "the signal came after start-up";
    EXPECT_EQ(static_cast<std::size_t>(programs), launched + refused) << log;
    EXPECT_EQ(launched, host->count("running, stop it")) << log;
    EXPECT_LT(lineOf(log, "launched, pid: "), lineOf(log, HostProcess::stopLine())) << log;
    EXPECT_NE(std::string::npos, log.find("stopped"));
    std::size_t started = 0;
    for (const std::string& path : paths)
    {
        SCOPED_TRACE(path);
        const auto starts = eventsOf(path, "start");
        ASSERT_LE(starts.size(), 1u);
        started += starts.size();
        for (const auto& start : starts)
            EXPECT_EQ(host->pid(), start.number("ppid"));
    }
    // The stop follows the last launch at once: the programs launched last
    // may be ended before they get to record their start.
    EXPECT_LE(started, launched);
    EXPECT_GE(started, launchedAtSignal);
    // Nothing of the home folder runs, and nothing was handed to init.
    EXPECT_TRUE(processesUnder(homePath).empty()) << log;
}

// A plugins folder holding a library with an unresolved symbol, a text file
// and an empty file named like plugins, and a folder named like one, beside
// a good plugin. The bad ones are refused at load, each with a critical line
// naming it; the good one starts on its report; reports for the refused
// guid find nothing; the host runs on and exits 0.
TEST_F(HostFaultTest, FilesThatAreNotPluginsAreRefusedAndTheHostRunsOn)
{
    home->mkdir("plugins");
    const std::string unresolved =
        home->copy(QUARN_LIB_Unresolved, "plugins/" + Poco::Path(QUARN_LIB_Unresolved).getFileName());
    // Long enough for the loader to read a file header, which it is not.
    const std::string text = home->write("plugins/" + pluginFile("QuarnPluginText"),
                                         "This text file is named like a plugin library, but it is not one.\n");
    const std::string empty = home->write("plugins/" + pluginFile("QuarnPluginEmpty"), "");
    // A real plugin cut short, as an interrupted copy leaves it.
    std::string built;
    {
        std::ifstream in(QUARN_LIB_ProbeA, std::ios::binary);
        built.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    ASSERT_GT(built.size(), 3000u);
    const std::string cut1000 = home->write("plugins/" + pluginFile("QuarnPluginCut1000"), built.substr(0, 1000));
    const std::string cut3000 = home->write("plugins/" + pluginFile("QuarnPluginCut3000"), built.substr(0, 3000));
    const std::string folder = pluginFile("QuarnPluginDir");
    home->mkdir("plugins/" + folder);
    home->write("plugins/" + folder + "/README", "a folder named like a plugin\n");
    const std::string good = home->copy(QUARN_LIB_ProbeA, "plugins/" + pluginFile("QuarnPluginProbeA"));

    auto host = runHost({"--listen", "127.0.0.1:0"});
    ASSERT_TRUE(host->waitFor("plugin '" + good + "' loaded")) << host->log();
    ASSERT_TRUE(host->waitFor("ready, reports to ")) << host->log();
    const unsigned short port = host->port();
    ASSERT_NE(0, port) << host->log();

    struct Row
    {
        const char* name;
        std::string path;
        std::string reason;
    };
    const std::vector<Row> rows = {
        {"unresolved symbol", unresolved, "undefined symbol: quarnProbeMissingFunction"},
#ifdef _WIN32
        // The system's error: 193 is ERROR_BAD_EXE_FORMAT, its text differs
        // between Wine and Windows; what Windows answers for an empty file
        // is not the same across its versions.
        {"text file", text, "error 193"},
        {"empty file", empty, "Cannot load library"},
        {"plugin cut after 1000 bytes", cut1000, "malformed PE image: section table at byte "},
        {"plugin cut after 3000 bytes", cut3000, "malformed PE image: section 0 (.text)"},
#else
        {"text file", text, "invalid ELF header"},
        {"empty file", empty, "file too short"},
        {"plugin cut after 1000 bytes", cut1000, "malformed ELF image: segment 0 (PT_LOAD)"},
        {"plugin cut after 3000 bytes", cut3000, "malformed ELF image: segment 0 (PT_LOAD)"},
#endif
    };
    // The server listens before the plugins are loaded, and the folder is
    // loaded in name order: the refusals may still be coming.
    for (const Row& row : rows)
        EXPECT_TRUE(host->waitFor(row.path)) << host->log();
    const std::string log = host->log();
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(1u, linesWith(log, {"Critical", row.path, row.reason})) << log;
        EXPECT_EQ(1u, linesWith(log, {row.path})) << log;
    }
    EXPECT_EQ(rows.size(), linesWith(log, {"Critical"})) << log;
    EXPECT_EQ(0u, host->count(folder)) << "a folder is not a library";
    EXPECT_EQ(0u, host->count("plugin guid: unresolved"));

    // Later on: a report for the refused plugin finds nothing, the good
    // plugin starts, and the host is still there to stop in order.
    for (const char* guid : {"unresolved", "probe-a"})
    {
        const HttpReply reply =
            httpGet(port, "/index/api/all/report?" +
                              formOf({{"ip", "127.0.0.1"}, {"port", "5001"}, {"type", "1"}, {"guid", guid}}));
        EXPECT_NE(std::string::npos, reply.body.find("\"code\":0")) << reply.body;
    }
    EXPECT_TRUE(host->waitFor("report recieved plugin not found for guid, guid: unresolved")) << host->log();
    EXPECT_TRUE(host->waitFor("started plugin, guid: probe-a")) << host->log();
    EXPECT_TRUE(host->running());
    expectCleanExit(*host, host->requestStop(exitDeadline));
}

// "YYYY-MM-DD HH:MM:SS.mmm Information ReportRoute.cpp:LINE report recieved: URI"
bool isReportLine(const std::string& line)
{
    if (!startsWithLogTime(line))
        return false;
    const std::string source = "Information ReportRoute.cpp:";
    if (line.compare(logTimeLength, source.size(), source) != 0)
        return false;
    const std::size_t lineNumber = logTimeLength + source.size();
    std::size_t end = lineNumber;
    while (end < line.size() && std::isdigit(static_cast<unsigned char>(line[end])))
        ++end;
    const std::string text = " report recieved: /index/api/all/report?";
    return end > lineNumber && line.compare(end, text.size(), text) == 0;
}

// Report parameters reach the log lines as text. A line break or a terminal
// control sequence in one must not start a line of its own, or a client could
// write log lines that look like the host's.
TEST_F(HostFaultTest, ReportTextCannotForgeLogLines)
{
    auto host = runHost({"--listen", "127.0.0.1:0"});
    ASSERT_TRUE(host->waitFor("ready, reports to ")) << host->log();
    const std::string forged = "2000-01-01 00:00:00.000 Critical MSManager.cpp:1 forged line";
    struct Row
    {
        const char* name;
        std::map<std::string, std::string> fields;
    };
    const std::vector<Row> rows = {
        {"line break in a bad port", {{"ip", "127.0.0.1"}, {"port", "x\n" + forged}, {"type", "1"}, {"guid", "g"}}},
        {"line break in a guid", {{"ip", "127.0.0.1"}, {"port", "5001"}, {"type", "1"}, {"guid", "g\r\n" + forged}}},
        {"escape sequence in a guid", {{"ip", "127.0.0.1"}, {"port", "5001"}, {"type", "1"}, {"guid", "g\x1b[2J"}}},
    };
    for (const Row& row : rows)
        httpGet(host->port(), "/index/api/all/report?" + formOf(row.fields));
    ASSERT_TRUE(host->waitFor("report recieved: ", rows.size())) << host->log();
    expectCleanExit(*host, host->requestStop(exitDeadline));

    // The report lines themselves keep the host's shape: local time,
    // priority, the source file without its folders, line, text.
    std::size_t reportLines = 0;
    const std::string log = host->log();
    std::istringstream in(log);
    std::string line;
    while (std::getline(in, line))
    {
#ifdef _WIN32
        // Windows' C runtime ends each line with CR LF.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
#endif
        SCOPED_TRACE(line);
        EXPECT_NE(0u, line.find(forged)) << "a line of the log was written by a client";
        EXPECT_EQ(std::string::npos, line.find_first_of("\r\x1b")) << "a control character reached the log";
        if (isReportLine(line))
            ++reportLines;
    }
    EXPECT_EQ(rows.size(), reportLines) << log;
}

// A second host started on the port of a running one fails at once, saying
// why; it neither shares the port nor takes it over, and the first one goes
// on serving.
TEST_F(HostFaultTest, SecondHostOnTheSamePortIsRefused)
{
    auto first = runHost({"--listen", "127.0.0.1:0"});
    ASSERT_TRUE(first->waitFor("ready, reports to ")) << first->log();
    const unsigned short port = first->port();
    ASSERT_NE(0, port) << first->log();

    auto second = runHost({"--listen", "127.0.0.1:" + std::to_string(port)}, "second.log");
    EXPECT_TRUE(eventually([&] { return !second->running(); }, std::chrono::seconds(30))) << second->log();
    EXPECT_NE(0, second->requestStop(exitDeadline)) << second->log();
    EXPECT_EQ(0u, second->count("listening on ")) << second->log();
    EXPECT_EQ(1u, second->count("Address already in use")) << second->log();

    for (int i = 0; i < 3; ++i)
    {
        const HttpReply reply =
            httpGet(port, "/index/api/all/report?" +
                              formOf({{"ip", "127.0.0.1"}, {"port", "5001"}, {"type", "1"}, {"guid", "g"}}));
        EXPECT_NE(std::string::npos, reply.body.find("\"code\":0")) << reply.body;
    }
    // The lines may still be on their way through the writer of stderr.
    EXPECT_TRUE(first->waitFor("report recieved: ", 3)) << first->log();
    EXPECT_EQ(3u, first->count("report recieved: ")) << first->log();
    expectCleanExit(*first, first->requestStop(exitDeadline));
}

// A second host with another home and programs of the same file names: its
// start-up must leave the first host's programs running (they are no copies
// of its files), and say that it left them.
TEST_F(HostFaultTest, SecondHostWithTheSameProgramNamesLeavesTheFirstOnesPrograms)
{
    const std::vector<std::string> names = {nameOf("a"), nameOf("b")};
    std::vector<std::string> firstPrograms;
    for (const std::string& name : names)
        firstPrograms.push_back(addProbe(name));
    auto first = runHost({"--listen", "127.0.0.1:0"});
    ASSERT_TRUE(first->waitFor("ready, reports to ")) << first->log();
    std::vector<long long> pids;
    for (const std::string& program : firstPrograms)
    {
        ASSERT_TRUE(waitForStarts(program, 1)) << first->log();
        pids.push_back(eventsOf(program, "start")[0].number("pid"));
    }

    TempFolder otherHome;
    otherHome.mkdir("microservices");
    std::vector<std::string> secondPrograms;
    for (const std::string& name : names)
    {
        secondPrograms.push_back(otherHome.copy(QUARN_MS_PROBE, "microservices/" + name));
        otherHome.write("microservices/" + name + ".behaviour", "sleep\n");
    }
    HostProcess second(QUARN_HOST,
                       {"--home", otherHome.path(), "--log-level", "information", "--listen", "127.0.0.1:0"},
                       home->child("second.log"));
    ASSERT_TRUE(second.waitFor("ready, reports to ")) << second.log();
    for (std::size_t i = 0; i < names.size(); ++i)
    {
        SCOPED_TRACE(names[i]);
        EXPECT_TRUE(waitForStarts(secondPrograms[i], 1)) << second.log();
        EXPECT_EQ(1u, second.count("1 processes named " + names[i] + " left running")) << second.log();
        EXPECT_TRUE(isRunning(static_cast<pid_t>(pids[i]))) << "the second host ended the first one's program\n"
                                                            << second.log();
        EXPECT_TRUE(eventsOf(firstPrograms[i], "term").empty());
    }
    EXPECT_EQ(0u, second.count("stale copy of microservice")) << second.log();
    expectCleanExit(second, second.requestStop(exitDeadline));
    // Nor did the first host's watch see any of its programs go.
    EXPECT_EQ(0u, first->count(" exited, code: ")) << first->log();
    expectCleanExit(*first, first->requestStop(exitDeadline));
    EXPECT_TRUE(processesUnder(otherHome.path()).empty());
}

// SIGHUP whose home is gone: the reload fails, says so and not that it
// reloaded, and what runs runs on; once the home is back a reload works.
TEST_F(HostFaultTest, ReloadWithoutItsHomeFailsAndKeepsWhatRuns)
{
#ifdef _WIN32
    GTEST_SKIP() << "Windows has no SIGHUP to send";
#else
    const std::string a = addProbe(nameOf("a"));
    auto host = runHost({"--listen", "127.0.0.1:0"});
    ASSERT_TRUE(host->waitFor("ready, reports to ")) << host->log();
    ASSERT_TRUE(waitForStarts(a, 1)) << host->log();
    const pid_t aPid = static_cast<pid_t>(eventsOf(a, "start")[0].number("pid"));

    // The log lies in the home: it goes along.
    const std::string moved = homePath + ".moved";
    Poco::File(homePath).renameTo(moved);
    host->sendSignal(SIGHUP);
    const bool failed =
        eventually([&] { return readFile(moved + "/host.log").find("reload failed") != std::string::npos; });
    Poco::File(moved).renameTo(homePath);
    ASSERT_TRUE(failed) << host->log();
    EXPECT_EQ(1u, host->count("reload failed, the microservices running before run on")) << host->log();
    EXPECT_EQ(0u, host->count("reloaded")) << host->log();
    EXPECT_TRUE(isRunning(aPid));

    host->sendSignal(SIGHUP);
    EXPECT_TRUE(host->waitFor("reloaded")) << host->log();
    EXPECT_EQ(1u, host->count("reload failed")) << host->log();
    EXPECT_TRUE(isRunning(aPid));
    EXPECT_EQ(1u, eventsOf(a, "start").size());
    expectCleanExit(*host, host->requestStop(exitDeadline));
#endif
}

// What operators, terminals and service managers send: none of it ends the
// host without its orderly shutdown. SIGHUP reloads the microservices
// folder, SIGQUIT stops in order like SIGTERM, SIGUSR1/2 are logged.
TEST_F(HostFaultTest, OperatorSignalsNeverEndTheHostUncleanly)
{
#ifdef _WIN32
    GTEST_SKIP() << "Windows has no signals to send; its console events are tested through the stop file";
#else
    struct Row
    {
        int sig;
        const char* line; // what the host logs for it
        bool stops;
    };
    const Row rows[] = {
        {SIGHUP, "signal 1 received, reloading", false},
        {SIGQUIT, "signal 3 received, shutting down", true},
        {SIGUSR1, "signal 10 (SIGUSR1) received, ignored", false},
        {SIGUSR2, "signal 12 (SIGUSR2) received, ignored", false},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.line);
        freshHome();
        const std::string a = addProbe(nameOf("a"));
        const std::string b = addProbe(nameOf("b"));
        auto host = runHost({"--listen", "127.0.0.1:0"});
        ASSERT_TRUE(host->waitFor("ready, reports to ")) << host->log();
        ASSERT_TRUE(waitForStarts(a, 1));
        ASSERT_TRUE(waitForStarts(b, 1));
        const pid_t bPid = static_cast<pid_t>(eventsOf(b, "start")[0].number("pid"));
        // What a reload acts on: one program gone, one new.
        Poco::File(b).renameTo(homePath + "/" + fileName(b));
        const std::string c = addProbe(nameOf("c"));

        host->sendSignal(row.sig);
        ASSERT_TRUE(host->waitFor(row.line)) << host->log();
        if (row.stops)
        {
            std::chrono::milliseconds took{0};
            expectCleanExit(*host, host->waitExit(exitDeadline, &took));
            EXPECT_EQ(1u, host->count("stopped")) << host->log();
            EXPECT_TRUE(eventsOf(c, "start").empty()) << "a stop launched a program";
        }
        else if (row.sig == SIGHUP)
        {
            EXPECT_TRUE(waitForStarts(c, 1)) << host->log();
            EXPECT_TRUE(host->waitFor("microservice " + fileName(b) + " removed, stop it")) << host->log();
            EXPECT_TRUE(eventually([&] { return !isRunning(bPid); })) << host->log();
            EXPECT_TRUE(host->waitFor("reloaded")) << host->log();
        }
        else
        {
            // Nothing changes: no reload, and the host still serves.
            EXPECT_TRUE(host->running());
            EXPECT_TRUE(isRunning(bPid));
            EXPECT_TRUE(eventsOf(c, "start").empty());
        }
        EXPECT_EQ(1u, eventsOf(a, "start").size()) << "a program that was there all along was relaunched";
        if (!row.stops)
        {
            EXPECT_TRUE(host->running()) << host->log();
            expectCleanExit(*host, host->requestStop(exitDeadline));
        }
        EXPECT_TRUE(processesUnder(homePath).empty()) << host->log();
    }
#endif
}

// A plugin stuck in one of its calls holds the plugin table lock, which the
// shutdown needs. Past its deadline the host names the plugin, ends the
// microservices regardless and exits 70.
TEST_F(HostFaultTest, ShutdownEndsWithinItsDeadlineWhileAPluginBlocks)
{
    constexpr int stopTimeout = 2;
    for (const char* where : {"start", "onMessage"})
    {
        SCOPED_TRACE(where);
        freshHome();
        Poco::Environment::set("QUARN_BLOCK_IN", where);
        home->mkdir("plugins");
        home->copy(QUARN_LIB_FaultBlock, "plugins/" + pluginFile("QuarnPluginFaultBlock"));
        const std::string a = addProbe(nameOf("a"));
        auto host = runHost({"--listen", "127.0.0.1:0", "--stop-timeout", std::to_string(stopTimeout)});
        ASSERT_TRUE(host->waitFor("ready, reports to ")) << host->log();
        ASSERT_TRUE(waitForStarts(a, 1));
        httpGet(host->port(),
                "/index/api/all/report?" +
                    formOf({{"ip", "127.0.0.1"}, {"port", "5001"}, {"type", "1"}, {"guid", "fault-block"}}));
        ASSERT_TRUE(host->waitFor(std::string("fault-block blocks in ") + where)) << host->log();

        std::chrono::milliseconds took{0};
        const int code = host->requestStop(exitDeadline, &took);
        std::cout << "[ figures  ] blocked in " << where << ": exit " << code << " after " << took.count()
                  << " ms (deadline " << stopTimeout << " s)" << std::endl;
        ASSERT_NE(HostProcess::hung, code) << host->log();
        EXPECT_EQ(70, code) << host->log();
        EXPECT_EQ(1u, linesWith(host->log(), {"Critical", "plugin fault-block has been in " + std::string(where)}))
            << host->log();
        EXPECT_EQ(1u, host->count("microservice " + fileName(a) + " running, stop it")) << host->log();
        EXPECT_TRUE(processesUnder(homePath).empty()) << host->log();
    }
    Poco::Environment::set("QUARN_BLOCK_IN", "");
}

#ifndef _WIN32
long hostStatusKiB(long pid, const std::string& field)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, field.size() + 1, field + ":") == 0)
            return std::atol(line.c_str() + field.size() + 1);
    return -1;
}
#endif

#ifdef _WIN32
// Each program runs in a job object that ends its processes when its last
// handle closes: a host terminated from outside takes its programs with it,
// and nothing is left for the next host to find.
TEST_F(HostFaultTest, WhatAKilledHostStartedEndsWithIt)
{
    const std::string probe = addProbe(nameOf("held"));
    auto host = runHost({"--listen", "127.0.0.1:0"});
    ASSERT_TRUE(host->waitFor("ready, reports to ")) << host->log();
    ASSERT_TRUE(waitForStarts(probe, 1)) << host->log();
    const pid_t program = static_cast<pid_t>(eventsOf(probe, "start")[0].number("pid"));
    ASSERT_TRUE(isRunning(program));
    ASSERT_TRUE(endProcess(static_cast<pid_t>(host->pid())));
    EXPECT_TRUE(eventually([&] { return !isRunning(program); }, std::chrono::seconds(30)))
        << "the program outlived its host";
    if (isRunning(program))
        endProcess(program);
}
#endif

#ifndef _WIN32
// A host killed with SIGKILL ends nothing: its program, the program's child
// and a daemon the program started in a session of its own all run on,
// handed to init. The next host of the same home ends every one of them
// (each with a line naming its pid), found by the dead host's mark; a host
// of another home leaves them alone.
TEST_F(HostFaultTest, WhatAKilledHostLeftIsEndedByTheNextHostOfItsHomeOnly)
{
    struct Row
    {
        const char* name;
        bool sameHome;
    };
    const Row rows[] = {{"next host of the same home", true}, {"host of another home", false}};
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        freshHome();
        const std::string pids = home->child("left.pids");
        addScript(nameOf("left"), "#!/bin/sh\n"
                                  "sh -c 'echo child $$ >> \"" +
                                      pids +
                                      "\"; exec sleep 300' &\n"
                                      "setsid sh -c 'echo daemon $$ >> \"" +
                                      pids +
                                      "\"; exec sleep 300' &\n"
                                      "echo program $$ >> '" +
                                      pids +
                                      "'\n"
                                      "exec sleep 300\n");
        std::vector<pid_t> left;
        {
            auto first = runHost({"--listen", "127.0.0.1:0"}, "first.log");
            ASSERT_TRUE(first->waitFor("ready, reports to ")) << first->log();
            ASSERT_TRUE(eventually(
                [&] {
                    left.clear();
                    std::istringstream in(readFile(pids));
                    std::string who;
                    for (long pid = 0; in >> who >> pid;)
                        left.push_back(static_cast<pid_t>(pid));
                    return left.size() == 3;
                },
                std::chrono::seconds(30)))
                << first->log();
            first->sendSignal(SIGKILL);
            EXPECT_EQ(HostProcess::signalled, first->waitExit(exitDeadline));
        }
        for (const pid_t pid : left)
            ASSERT_TRUE(isRunning(pid)) << pid << " did not outlive the killed host";

        TempFolder otherHome;
        Poco::File(otherHome.child("microservices")).createDirectories();
        const std::string secondHome = row.sameHome ? homePath : noSlash(otherHome.path());
        HostProcess second(QUARN_HOST, {"--home", secondHome, "--log-level", "information", "--listen", "127.0.0.1:0"},
                           home->child("second.log"));
        ASSERT_TRUE(second.waitFor("ready, reports to ")) << second.log();
        for (const pid_t pid : left)
        {
            SCOPED_TRACE(pid);
            const std::string line = "process " + std::to_string(pid) + " (";
            if (row.sameHome)
            {
                EXPECT_TRUE(eventually([&] { return !isRunning(pid); })) << second.log();
                EXPECT_EQ(1u, second.count(line)) << second.log();
            }
            else
            {
                EXPECT_TRUE(isRunning(pid));
                EXPECT_EQ(0u, second.count(line)) << second.log();
            }
        }
        expectCleanExit(second, second.requestStop(exitDeadline));
        for (const pid_t pid : left)
            if (isRunning(pid))
                endProcess(pid);
    }
}
#endif

// Reporters that send a distinct large guid and ip each time, over kept-alive
// connections: the host keeps none of them and logs each cut to a bound.
TEST_F(HostFaultTest, DistinctLargeGuidsLeaveMemoryAndLogBounded)
{
#ifdef _WIN32
    GTEST_SKIP() << "reads the host's memory from /proc";
#else
    // Under the sanitizers each request costs many times more, and memory
    // tells nothing (see residentMemoryMeaningful): a tenth is enough there.
    const int reports = residentMemoryMeaningful ? 60000 : 6000;
    constexpr int clients = 8;
    auto host = runHost({"--listen", "127.0.0.1:0"});
    ASSERT_TRUE(host->waitFor("ready, reports to ")) << host->log();
    const long before = hostStatusKiB(host->pid(), "VmRSS");

    std::atomic<int> refused{0}, failed{0};
    const auto begin = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c)
        threads.emplace_back([&, c] {
            Poco::Net::HTTPClientSession session("127.0.0.1", host->port());
            session.setKeepAlive(true);
            session.setTimeout(Poco::Timespan(20, 0));
            const std::string big(16 * 1024 - 16, 'x');
            for (int i = c; i < reports; i += clients)
            {
                // Half with a large ip, half with a large guid only.
                const std::string id = std::to_string(i) + "-" + big;
                const std::string body = (i % 2 ? "ip=" + id : std::string("ip=127.0.0.1")) +
                                         "&port=5001&type=1&guid=" + (i % 2 ? std::string("g") : id);
                try
                {
                    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_POST, "/index/api/all/report",
                                                   Poco::Net::HTTPMessage::HTTP_1_1);
                    request.setContentType("application/x-www-form-urlencoded");
                    request.setContentLength(static_cast<std::streamsize>(body.size()));
                    session.sendRequest(request) << body;
                    Poco::Net::HTTPResponse response;
                    std::istream& in = session.receiveResponse(response);
                    const std::string reply(std::istreambuf_iterator<char>(in), {});
                    if (reply.find("too long") != std::string::npos)
                        ++refused;
                    else
                        ++failed;
                }
                catch (const Poco::Exception&)
                {
                    ++failed;
                    session.reset();
                }
            }
        });
    for (auto& t : threads)
        t.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    const long peak = hostStatusKiB(host->pid(), "VmHWM");
    const long logBytes = static_cast<long>(host->log().size());
    std::cout << "[ figures  ] " << reports << " reports of 32 KiB with distinct large guids or ips in " << seconds
              << " s: host VmRSS " << before << " KiB before, peak " << peak << " KiB; log " << logBytes / 1024
              << " KiB (" << logBytes / reports << " bytes a report)" << std::endl;
    EXPECT_EQ(reports, refused.load()) << failed << " not refused as too long";
    if (residentMemoryMeaningful)
    {
        EXPECT_LT(peak - before, 64 * 1024) << "the host kept what it refused";
    }
    // One "report recieved" line a report, its URI cut to 256 bytes; the
    // refusals themselves are logged once a second at most.
    EXPECT_LT(logBytes / reports, 600) << "log lines carry whole parameters";
    expectCleanExit(*host, host->requestStop(exitDeadline));
#endif
}

// The report route takes no credentials, so the host serves only this
// machine unless told otherwise.
TEST_F(HostFaultTest, ListensOnLoopbackUnlessToldOtherwise)
{
    const HostOptions defaults = parseHostOptions({});
    EXPECT_EQ("127.0.0.1", defaults.address);
    EXPECT_EQ(8790, defaults.port);
    EXPECT_EQ("0.0.0.0", parseHostOptions({"--listen", "0.0.0.0:8790"}).address) << "only when asked";

    if (!portFree(8790))
        GTEST_SKIP() << "port 8790 is taken on this machine: the default cannot be started here";
    auto host = runHost({});
    if (!host->waitFor("listening on ") && host->count("already in use") > 0)
        GTEST_SKIP() << "port 8790 was taken meanwhile:\n" << host->log();
    ASSERT_EQ(1u, host->count("listening on 127.0.0.1:8790,")) << host->log();
    // The system's own view: the one socket listening on port 8790 is bound
    // to 127.0.0.1.
    EXPECT_EQ(std::vector<std::string>{"127.0.0.1"}, listeningAddresses(8790));
    expectCleanExit(*host, host->requestStop(exitDeadline));
}

// --report-token is a flag: the host makes the token, 32 random bytes as
// hex, a new one at every start.
TEST_F(HostFaultTest, ReportTokenIsAFlagAndEachTokenIsNew)
{
    struct Row
    {
        std::vector<std::string> args;
        bool valid;
        bool reportToken;
    };
    const std::vector<Row> rows = {
        {{}, true, false},
        {{"--report-token"}, true, true},
        {{"--listen", "127.0.0.1:0", "--report-token", "--log-level", "error"}, true, true},
        {{"--report-token=abc"}, false, false},
        {{"--report-token="}, false, false},
        {{"--report-tokens"}, false, false},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(::testing::PrintToString(row.args));
        if (row.valid)
        {
            EXPECT_EQ(row.reportToken, parseHostOptions(row.args).reportToken);
        }
        else
        {
            EXPECT_THROW(parseHostOptions(row.args), std::invalid_argument);
        }
    }
    EXPECT_NE(std::string::npos, hostUsage().find("--report-token")) << hostUsage();

    const std::string a = newReportToken(), b = newReportToken();
    EXPECT_EQ(64u, a.size());
    EXPECT_EQ(std::string::npos, a.find_first_not_of("0123456789abcdef")) << a;
    EXPECT_NE(a, b);
}

// With --report-token, a launched microservice finds the token in
// QUARN_REPORT_TOKEN; a report without it or with another is refused, one
// with it accepted, and no line of the log shows it.
TEST_F(HostFaultTest, ReportTokenReachesTheMicroservicesAndNoLogLine)
{
#ifdef _WIN32
    GTEST_SKIP() << "the stand-in microservice is a shell script";
#else
    const std::string script =
        addScript(nameOf("token"), "#!/bin/sh\nprintf '%s' \"$QUARN_REPORT_TOKEN\" > \"$0.new\" && "
                                   "mv \"$0.new\" \"$0.token\"\nexec sleep 120\n");
    auto host = runHost({"--listen", "127.0.0.1:0", "--report-token"});
    ASSERT_TRUE(host->waitFor("ready, reports to ")) << host->log();
    std::string token;
    ASSERT_TRUE(eventually(
        [&] {
            std::ifstream in(script + ".token");
            token.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            return !token.empty();
        },
        std::chrono::seconds(30)))
        << host->log();
    EXPECT_EQ(64u, token.size()) << token;

    const std::string report = "/index/api/all/report?ip=127.0.0.1&port=5001&type=1&guid=token-probe";
    struct Row
    {
        const char* name;
        std::string uri;
        std::string msg;
    };
    const std::vector<Row> rows = {
        {"without the token", report, "token invalid"},
        {"with another token", report + "&token=" + std::string(64, '0'), "token invalid"},
        {"with the token", report + "&token=" + token, "success"},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        const HttpReply reply = httpGet(host->port(), row.uri);
        EXPECT_NE(std::string::npos, reply.body.find("\"msg\":\"" + row.msg + "\"")) << reply.body;
    }
    // A report refused for its token is refused before any line of it:
    // only the refusal is logged (a second one within a second is held
    // back). The accepted one has its report line, the token hidden.
    ASSERT_TRUE(host->waitFor("report recieved: ", 1)) << host->log();
    EXPECT_EQ(1u, host->count("report recieved: ")) << host->log();
    EXPECT_EQ(1u, host->count("&token=***")) << host->log();
    EXPECT_GE(host->count("token invalid, report refused"), 1u) << host->log();
    EXPECT_LE(host->count("token invalid, report refused"), 2u) << host->log();
    EXPECT_EQ(1u, host->count("reports must carry the token given in QUARN_REPORT_TOKEN")) << host->log();
    expectCleanExit(*host, host->requestStop(exitDeadline));
    EXPECT_EQ(std::string::npos, host->log().find(token.substr(0, 16))) << host->log();
#endif
}

} // namespace
} // namespace qrn::test
