// The supervisor with programs that have settings files, on real processes:
// the folder a relaunch runs in, a start limit lifted by an operator's start,
// and what the status shows of settings, disabled and invalid programs and a
// relaunch held back by its back-off.
#include "SupervisorTestSupport.h"

#include <quarn/Folders.h>

#include <fstream>
#include <thread>

namespace qrn::test {
namespace {

using Outcome = MSControlReply::Outcome;

MSProgramStatus statusOf(MSManager& m, const std::string& path)
{
    for (const MSProgramStatus& st : m.programStatus())
        if (st.path == path)
            return st;
    return {};
}

void writeSettings(const std::string& program, const std::string& text)
{
    std::ofstream(program + ".toml", std::ios::binary | std::ios::trunc) << text;
}

// Where a relaunch runs: the library's rule (the host executable's folder)
// unless the caller asks for the folder of the first launch, and always the
// program's own working folder when it has one.
TEST_F(SupervisorTest, ARelaunchRunsInTheFolderItsRuleSays)
{
    const struct
    {
        const char* what;
        bool inLaunchFolder;
        const char* workingDir; // "" for none
        bool relaunchInHostFolder;
    } rows[] = {
        {"the library's rule", false, "", true},
        {"asked for the folder of the first launch", true, "", false},
        {"a working folder of its own", false, "data", false},
        {"both", true, "data", false},
    };
    const std::string hostFolder = noSlash(executableFolder());
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.what);
        freshHome();
        const std::string p = addProbe(nameOf("p"), "exit 3");
        std::string first = homePath;
        if (*row.workingDir)
        {
            first = noSlash(home->mkdir(row.workingDir));
            writeSettings(p, std::string("working_dir = \"") + row.workingDir + "\"\n");
        }
        manager().setRelaunchInLaunchFolder(row.inLaunchFolder);
        manager().start("127.0.0.1", 8790);
        ASSERT_TRUE(waitForStarts(p, 3)) << log->dump();
        const auto starts = eventsOf(p, "start");
        EXPECT_EQ(starts[0].at("cwd"), first);
        for (std::size_t i = 1; i < starts.size(); ++i)
            EXPECT_EQ(starts[i].at("cwd"), row.relaunchInHostFolder ? hostFolder : first) << "relaunch " << i;
    }
}

TEST_F(SupervisorTest, AStartLimitReachedIsLiftedByAStart)
{
    const std::string p = addProbe(nameOf("p"), "exit 1");
    writeSettings(p, "[restart]\nlimit = 2\nlimit_window = 120.0\n");
    const std::string failedLine = "microservice " + fileName(p) + " failed: exited 2 times within 120 s";
    manager().start("127.0.0.1", 8790);
    ASSERT_TRUE(log->waitFor(failedLine, 1, Poco::Message::PRIO_WARNING, std::chrono::seconds(20))) << log->dump();
    EXPECT_EQ(statusOf(manager(), p).state, "failed");
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(eventsOf(p, "start").size(), 2u) << "relaunched once failed";

    const MSControlReply started = manager().startProgram(fileName(p));
    EXPECT_EQ(started.outcome, Outcome::done) << started.text;
    // The count starts over: one relaunch more, then failed again.
    ASSERT_TRUE(log->waitFor(failedLine, 2, Poco::Message::PRIO_WARNING, std::chrono::seconds(20))) << log->dump();
    EXPECT_EQ(eventsOf(p, "start").size(), 4u);
    EXPECT_EQ(statusOf(manager(), p).state, "failed");
}

// What the status and a start do with programs kept from their launch by
// their settings, and what it shows of the settings of one that runs.
TEST_F(SupervisorTest, TheStatusShowsSettingsAndWhyAProgramIsNotLaunched)
{
    const std::string withArgs = addProbe(nameOf("a-args"));
    writeSettings(withArgs, "args = [\"--x\"]\n[stop]\ngrace = 2.0\n");
    const std::string disabled = addProbe(nameOf("b-disabled"));
    writeSettings(disabled, "enabled = false\n");
    const std::string invalid = addProbe(nameOf("c-invalid"));
    writeSettings(invalid, "\nargs = 3\n");
    const std::string backingOff = addProbe(nameOf("d-backoff"), "exit 1");
    writeSettings(backingOff, "[restart]\ndelay = 30.0\n");
    const std::string plain = addProbe(nameOf("e-plain"));
    const std::string noEnv = addProbe(nameOf("f-no-env"));
    writeSettings(noEnv, "env_file = \"gone.env\"\n");
    manager().start("127.0.0.1", 8790);
    ASSERT_TRUE(waitForStarts(withArgs, 1));
    ASSERT_TRUE(waitForStarts(plain, 1));
    ASSERT_TRUE(waitForStarts(backingOff, 1));

    const MSProgramStatus args = statusOf(manager(), withArgs);
    EXPECT_EQ(args.state, "running");
    EXPECT_EQ(args.settingsFile, withArgs + ".toml");
    EXPECT_NE(std::find_if(args.settings.begin(), args.settings.end(),
                           [](const auto& kv) {
                               return kv.first == "args" && kv.second.find("--x") != std::string::npos;
                           }),
              args.settings.end());
    EXPECT_NE(std::find_if(args.settings.begin(), args.settings.end(),
                           [](const auto& kv) { return kv.first == "stop.grace"; }),
              args.settings.end());
    const MSProgramStatus none = statusOf(manager(), plain);
    EXPECT_TRUE(none.settingsFile.empty());
    EXPECT_TRUE(none.settings.empty());
    EXPECT_EQ(none.nextLaunchAt, std::chrono::system_clock::time_point());

    EXPECT_EQ(statusOf(manager(), disabled).state, "disabled");
    EXPECT_EQ(log->count("microservice " + fileName(disabled) + " disabled in " + disabled + ".toml, not launched",
                         Poco::Message::PRIO_INFORMATION),
              1u)
        << log->dump();
    const MSProgramStatus bad = statusOf(manager(), invalid);
    EXPECT_EQ(bad.state, "invalid settings");
    EXPECT_EQ(bad.launchError.find(invalid + ".toml:2: "), 0u) << bad.launchError;
    EXPECT_EQ(log->count("microservice " + fileName(invalid) + " not launched: " + invalid + ".toml:2: ",
                         Poco::Message::PRIO_ERROR),
              1u)
        << log->dump();

    // An environment file that cannot be read fails that launch, with why.
    const MSProgramStatus unreadable = statusOf(manager(), noEnv);
    EXPECT_EQ(unreadable.state, "cannot be launched");
    EXPECT_NE(unreadable.launchError.find("gone.env"), std::string::npos) << unreadable.launchError;
    EXPECT_TRUE(eventsOf(noEnv, "start").empty());

    // Exited once, its relaunch 30 s away: shown, and not yet done.
    ASSERT_TRUE(eventually([&] { return statusOf(manager(), backingOff).state == "exited"; })) << log->dump();
    const MSProgramStatus waiting = statusOf(manager(), backingOff);
    EXPECT_GT(waiting.nextLaunchAt, std::chrono::system_clock::now() + std::chrono::seconds(20));
    EXPECT_EQ(eventsOf(backingOff, "start").size(), 1u);
    // What the watch's wait ends for is the back-off's due time, not the
    // pace (a wait that ran out at the pace would make it spin until then).
    EXPECT_GT(MSManagerTestPeer::relaunchAt(manager(), backingOff, std::chrono::seconds(1)),
              std::chrono::steady_clock::now() + std::chrono::seconds(20));

    // An operator's start launches the disabled one all the same; the
    // invalid one is read again and refused with the reason.
    const MSControlReply started = manager().startProgram(fileName(disabled));
    EXPECT_EQ(started.outcome, Outcome::done) << started.text;
    EXPECT_TRUE(waitForStarts(disabled, 1));
    EXPECT_EQ(statusOf(manager(), disabled).state, "running");
    const MSControlReply refused = manager().startProgram(fileName(invalid));
    EXPECT_EQ(refused.outcome, Outcome::failed) << refused.text;
    EXPECT_NE(refused.text.find(invalid + ".toml:2: "), std::string::npos) << refused.text;
    EXPECT_TRUE(eventsOf(invalid, "start").empty());
    // Fixed, and started: it runs.
    writeSettings(invalid, "args = [\"3\"]\n");
    EXPECT_EQ(manager().startProgram(fileName(invalid)).outcome, Outcome::done);
    ASSERT_TRUE(waitForStarts(invalid, 1));
    EXPECT_EQ(eventsOf(invalid, "start")[0].at("argv1"), "3");
}

} // namespace
} // namespace qrn::test
