// quarn-host with programs that have settings files: what each program is
// launched with, the files that are refused and why, the restart policies,
// back-off and start limit as the launch times show them, and a reload that
// restarts only the programs whose settings changed.
#include "FaultSupport.h"
#include "SupervisorTestSupport.h"

#include <Poco/File.h>

#include <csignal>
#include <fstream>
#include <sstream>

namespace qrn::test {
namespace {

class SettingsHostTest : public SupervisorTest
{
protected:
    std::unique_ptr<HostProcess> runHost(std::vector<std::string> args = {})
    {
        args.insert(args.begin(), {"--home", homePath, "--log-level", "information", "--listen", "127.0.0.1:0"});
        return std::make_unique<HostProcess>(QUARN_HOST, args, home->child("host.log"));
    }

    /// Writes the settings file of the program `program` (a path).
    void settings(const std::string& program, const std::string& text) const
    {
        std::ofstream(program + ".toml", std::ios::binary | std::ios::trunc) << text;
    }

    /// The lines "key=value" launch_probe wrote to `file`, empty when none.
    static std::vector<std::string> probeLines(const std::string& file)
    {
        std::vector<std::string> lines;
        std::ifstream in(file);
        std::string line;
        while (std::getline(in, line))
            lines.push_back(line);
        return lines;
    }
    static bool has(const std::vector<std::string>& lines, const std::string& line)
    {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    static bool hasPrefix(const std::vector<std::string>& lines, const std::string& prefix)
    {
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& l) { return l.compare(0, prefix.size(), prefix) == 0; });
    }

    /// The start times of a probe, in ms of the one monotonic clock.
    static std::vector<long long> startTimes(const std::string& program)
    {
        std::vector<long long> out;
        for (const ProbeEvent& e : eventsOf(program, "start"))
            out.push_back(e.number("t") / 1000000);
        return out;
    }

    static std::string tomlText(const std::string& text)
    {
        std::string out;
        for (char c : text)
        {
            if (c == '\\' || c == '"')
                out += '\\';
            out += c;
        }
        return out;
    }
};

// What launch_probe sees of each setting, at its first launch and again after
// a relaunch (it exits at once, so the watch relaunches it).
TEST_F(SettingsHostTest, EachProgramIsLaunchedAsItsSettingsSay)
{
    const std::string data = home->mkdir("data");
    const std::string envFile = home->write("microservices/common.env", "# shared\nA=1\nexport B=\"from file\"\n");
    struct Row
    {
        const char* what;
        std::string settings;            // after the env line naming the output
        std::vector<std::string> seen;   // lines the probe must have written
        std::vector<std::string> absent; // prefixes it must not have
        bool linuxOnly;
    };
    const std::string out = homePath + "/out-";
    const std::vector<Row> rows = {
        {"arguments, in order, with spaces and empty ones",
         "args = [\"--port\", \"9 000\", \"\", \"x\\\"y\"]\n",
         {"arg=--port", "arg=9 000", "arg=", "arg=x\"y"},
         {},
         false},
        {"environment: the file, then env over it, then env_unset",
         "env_file = \"common.env\"\nenv_unset = [\"A\"]\n",
         {"env=B=from file"},
         {"env=A="},
         false},
        {"working folder, relative to the home", "working_dir = \"data\"\n", {"cwd=" + noSlash(data)}, {}, false},
        {"open-file limit", "[limits]\nopen_files = 256\n", {"nofile=256/256"}, {}, true},
    };
    std::vector<std::string> programs;
    for (std::size_t i = 0; i < rows.size(); ++i)
    {
        const std::string program =
            home->copy(QUARN_LAUNCH_PROBE, "microservices/" + nameOf("set-" + std::to_string(i)));
        programs.push_back(program);
        // env is a table: its keys come after every top-level key.
        std::string text = rows[i].settings;
        const std::string envLine = "LAUNCH_PROBE_OUT = \"" + tomlText(out + std::to_string(i)) + "\"";
        if (text.find("[limits]") != std::string::npos)
            text = "env = { " + envLine + " }\n" + text;
        else
            text += "env = { " + envLine + " }\n";
        settings(program, text);
    }
    auto host = runHost();
    for (std::size_t i = 0; i < rows.size(); ++i)
    {
        SCOPED_TRACE(rows[i].what);
        const std::string file = out + std::to_string(i);
        ASSERT_TRUE(eventually([&] { return Poco::File(file).exists(); })) << host->log();
        // Once more after a relaunch: the settings hold for every launch.
        ASSERT_TRUE(host->waitFor("microservice " + fileName(programs[i]) + " exited, code: 0, restart it"))
            << host->log();
        Poco::File(file).remove();
        ASSERT_TRUE(eventually([&] { return Poco::File(file).exists(); })) << host->log();
#ifdef _WIN32
        if (rows[i].linuxOnly)
            continue;
#endif
        const std::vector<std::string> lines = probeLines(file);
        for (const std::string& line : rows[i].seen)
            EXPECT_TRUE(has(lines, line)) << line;
        for (const std::string& prefix : rows[i].absent)
            EXPECT_FALSE(hasPrefix(lines, prefix)) << prefix;
        // Each program sees only its own settings.
        if (rows[i].settings.find("args") == std::string::npos)
        {
            EXPECT_FALSE(hasPrefix(lines, "arg=")) << "arguments it was not given";
        }
    }
    static_cast<void>(envFile);
    expectCleanExit(*host, host->requestStop(exitDeadline));
}

// Each kind of mistake gets one error line naming the file, the line and
// the reason; that program is not launched; the others are.
TEST_F(SettingsHostTest, InvalidSettingsFilesAreNamedAndOnlyTheirProgramsStayDown)
{
    const struct
    {
        const char* text;
        const char* where; // ".toml:LINE" or ".toml" for a file without a line
        const char* reason;
    } rows[] = {
        {"enabled = true\nbogus = 1\n", ".toml:2", "bogus"},
        {"args = \"--port\"\n", ".toml:1", "args"},
        {"[restart]\npolicy = \"sometimes\"\n", ".toml:2", "sometimes"},
        {"[limits]\nopen_files = 0\n", ".toml:2", "open_files"},
        {"args = [\n", ".toml:", ""},
        {"[stop]\nsignal = \"SIGNOPE\"\n", ".toml:2", "SIGNOPE"},
    };
    std::vector<std::string> bad;
    for (std::size_t i = 0; i < std::size(rows); ++i)
    {
        bad.push_back(addProbe(nameOf("bad-" + std::to_string(i))));
        settings(bad.back(), rows[i].text);
    }
    const std::string good = addProbe(nameOf("good"));
    settings(good, "args = [\"ok\"]\n");
    const std::string plain = addProbe(nameOf("plain"));
    auto host = runHost();
    ASSERT_TRUE(waitForStarts(good, 1)) << host->log();
    ASSERT_TRUE(waitForStarts(plain, 1)) << host->log();
    EXPECT_EQ(eventsOf(good, "start")[0].at("argv1"), "ok");
    EXPECT_EQ(eventsOf(plain, "start")[0].number("argc"), 1);
    for (std::size_t i = 0; i < std::size(rows); ++i)
    {
        SCOPED_TRACE(rows[i].text);
        const std::string line = "microservice " + fileName(bad[i]) + " not launched: " + bad[i] + rows[i].where;
        EXPECT_EQ(host->count(line), 1u) << host->log();
        std::istringstream log(host->log());
        std::string text;
        while (std::getline(log, text))
            if (text.find(line) != std::string::npos)
            {
                EXPECT_NE(text.find(rows[i].reason), std::string::npos) << text;
            }
    }
    // A watch period and more: none of them was launched after all.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    for (const std::string& program : bad)
        EXPECT_TRUE(eventsOf(program, "start").empty()) << program;
    expectCleanExit(*host, host->requestStop(exitDeadline));
}

// The launch times of programs that keep exiting, as their policies say:
// never and a success under on-failure end it, a failure under on-failure is
// relaunched, the back-off grows from the exit, and the start limit gives up
// with one warning. Only "not before" is asserted of a time.
TEST_F(SettingsHostTest, RestartPoliciesBackOffAndTheStartLimitAsTheLaunchTimesShow)
{
    const std::string never = addProbe(nameOf("never"), "exit 3");
    settings(never, "[restart]\npolicy = \"never\"\n");
    const std::string succeeded = addProbe(nameOf("onfail-ok"), "exit 0");
    settings(succeeded, "[restart]\npolicy = \"on-failure\"\n");
    const std::string failing = addProbe(nameOf("onfail-bad"), "exit 4");
    settings(failing, "[restart]\npolicy = \"on-failure\"\nsuccess_codes = [0, 3]\n");
    const std::string backingOff = addProbe(nameOf("backoff"), "exit 1");
    settings(backingOff, "[restart]\ndelay = 1.5\nfactor = 2.0\nmax_delay = 60.0\n");
    const std::string limited = addProbe(nameOf("limited"), "exit 1");
    settings(limited, "[restart]\nlimit = 3\nlimit_window = 60.0\n");
    auto host = runHost();

    ASSERT_TRUE(waitForStarts(failing, 3)) << host->log();
    ASSERT_TRUE(waitForStarts(backingOff, 3, std::chrono::seconds(30))) << host->log();
    ASSERT_TRUE(host->waitFor("microservice " + fileName(limited) +
                              " failed: exited 3 times within 60 s, "
                              "not relaunched until started"))
        << host->log();
    const std::vector<long long> times = startTimes(backingOff);
    // Each relaunch waits its delay after the exit, and the exit comes after
    // the launch: 1.5 s, then 3 s.
    EXPECT_GE(times[1] - times[0], 1500);
    EXPECT_GE(times[2] - times[1], 3000);
    // A watch period more than the longest wait: nothing was relaunched
    // that should not be.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_EQ(eventsOf(never, "start").size(), 1u);
    EXPECT_EQ(eventsOf(succeeded, "start").size(), 1u);
    EXPECT_EQ(eventsOf(limited, "start").size(), 3u);
    EXPECT_EQ(host->count("microservice " + fileName(never) + " finished: exited, code: 3"), 1u) << host->log();
    EXPECT_EQ(host->count("microservice " + fileName(succeeded) + " finished: exited, code: 0"), 1u) << host->log();
    EXPECT_EQ(host->count("microservice " + fileName(limited) + " failed:"), 1u) << host->log();
    EXPECT_EQ(host->count("microservice " + fileName(failing) + " finished"), 0u) << host->log();
    expectCleanExit(*host, host->requestStop(exitDeadline));
}

// SIGHUP after the settings changed: a program whose launch changed (its
// arguments, a settings file added) gets a new process with the new
// settings; one whose restart settings alone changed, one without settings,
// and one whose file is now invalid keep their processes.
TEST_F(SettingsHostTest, AReloadRestartsOnlyTheProgramsWhoseLaunchChanged)
{
#ifdef _WIN32
    GTEST_SKIP() << "Windows has no SIGHUP to send";
#else
    const std::string changed = addProbe(nameOf("a-changed"));
    settings(changed, "args = [\"old\"]\n");
    const std::string restartOnly = addProbe(nameOf("b-restart-only"));
    settings(restartOnly, "[restart]\ndelay = 1.0\n");
    const std::string untouched = addProbe(nameOf("c-untouched"));
    const std::string added = addProbe(nameOf("d-added"));
    const std::string broken = addProbe(nameOf("e-broken"));
    settings(broken, "args = [\"kept\"]\n");
    auto host = runHost({"--stop-grace", "5"});
    for (const std::string& program : {changed, restartOnly, untouched, added, broken})
        ASSERT_TRUE(waitForStarts(program, 1)) << host->log();
    const auto pidOf = [](const std::string& program) { return eventsOf(program, "start").back().number("pid"); };
    const long long changedPid = pidOf(changed), restartOnlyPid = pidOf(restartOnly), untouchedPid = pidOf(untouched),
                    addedPid = pidOf(added), brokenPid = pidOf(broken);

    settings(changed, "args = [\"new\"]\n");
    settings(restartOnly, "[restart]\ndelay = 2.0\n");
    settings(added, "args = [\"given\"]\n");
    settings(broken, "args = [\"kept\"\n");
    host->sendSignal(SIGHUP);
    ASSERT_TRUE(host->waitFor("reloaded")) << host->log();
    ASSERT_TRUE(waitForStarts(changed, 2)) << host->log();
    ASSERT_TRUE(waitForStarts(added, 2)) << host->log();
    EXPECT_EQ(eventsOf(changed, "start").back().at("argv1"), "new");
    EXPECT_EQ(eventsOf(added, "start").back().at("argv1"), "given");
    // Ended gracefully: asked first, and it ended when asked.
    EXPECT_EQ(eventsOf(changed, "term").size(), 1u);
    EXPECT_EQ(eventsOf(added, "term").size(), 1u);
    EXPECT_NE(pidOf(changed), changedPid);
    EXPECT_NE(pidOf(added), addedPid);
    EXPECT_EQ(host->count("microservice " + fileName(broken) + " runs on with its settings as they were: " + broken +
                          ".toml:"),
              1u)
        << host->log();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    for (const auto& kept : {std::make_pair(restartOnly, restartOnlyPid), std::make_pair(untouched, untouchedPid),
                             std::make_pair(broken, brokenPid)})
    {
        SCOPED_TRACE(kept.first);
        EXPECT_EQ(eventsOf(kept.first, "start").size(), 1u);
        EXPECT_TRUE(eventsOf(kept.first, "term").empty());
        EXPECT_EQ(pidOf(kept.first), kept.second);
        EXPECT_TRUE(isRunning(static_cast<pid_t>(kept.second)));
    }
    expectCleanExit(*host, host->requestStop(exitDeadline));
#endif
}

} // namespace
} // namespace qrn::test
