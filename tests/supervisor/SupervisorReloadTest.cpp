// MSManager::reload on real processes: the launched programs brought in line
// with the folder, the others left alone.
#include "SupervisorTestSupport.h"

#include <quarn/Folders.h>

#include <Poco/File.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>

#include <sys/stat.h>
#include <unistd.h>

namespace qrn::test {
namespace {

bool hasRecordFor(MSManager& m, const std::string& path)
{
    const auto records = MSManagerTestPeer::records(m);
    return std::any_of(records.begin(), records.end(), [&](const auto& r) { return r.path == path; });
}

TEST_F(SupervisorTest, ReloadLaunchesAddedProgramsAndEndsRemovedOnes)
{
    const std::string a = addProbe(nameOf("a"));
    const std::string b = addProbe(nameOf("b"));
#ifndef _WIN32
    // Cannot be launched at start-up; fixed before the reload. (Wine would
    // run a file that is no Windows program as a Unix one.)
    addScript(nameOf("c"), "");
#endif
    const std::string c = msFolder + pathSeparator + nameOf("c");
    manager().start("127.0.0.1", 8790);
    ASSERT_TRUE(waitForStarts(a, 1));
    ASSERT_TRUE(waitForStarts(b, 1));
    const pid_t aPid = static_cast<pid_t>(eventsOf(a, "start")[0].number("pid"));
    const pid_t bPid = static_cast<pid_t>(eventsOf(b, "start")[0].number("pid"));
    ASSERT_FALSE(hasRecordFor(manager(), c));

    // Renamed out of the listing rather than removed: Windows keeps the file
    // of a running program, but lets it be renamed.
    Poco::File(b).renameTo(homePath + "/" + fileName(b));
    if (Poco::File(c).exists())
        Poco::File(c).remove();
    addProbe(nameOf("c"));
    const std::string d = addProbe(nameOf("d"));
    log->clear();
    manager().reload();

    EXPECT_TRUE(waitForStarts(c, 1)) << log->dump();
    EXPECT_TRUE(waitForStarts(d, 1)) << log->dump();
    EXPECT_EQ(log->count("microservice " + fileName(b) + " removed, stop it"), 1u) << log->dump();
    EXPECT_TRUE(eventually([&] { return !isRunning(bPid); })) << "the removed program still runs";
    const auto records = MSManagerTestPeer::records(manager());
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].path, a);
    EXPECT_EQ(records[0].pid, aPid);
    EXPECT_EQ(records[1].path, c);
    EXPECT_EQ(records[2].path, d);
    EXPECT_EQ(eventsOf(a, "start").size(), 1u) << "a program still there was relaunched";
    EXPECT_TRUE(isRunning(aPid));
    EXPECT_EQ(log->count("", Poco::Message::PRIO_ERROR), 0u) << log->dump();

    // Nothing changed since: a second reload launches and ends nothing.
    log->clear();
    manager().reload();
    EXPECT_EQ(MSManagerTestPeer::records(manager()).size(), 3u);
    EXPECT_EQ(log->count("launched"), 0u) << log->dump();
    EXPECT_EQ(log->count("removed"), 0u) << log->dump();
}

// A program added beside one of the same file name in another folder: its
// stale-copy clean-up must leave the program that runs, and what that program
// started, under either rule; under the file rule the added program is a
// link to the running one's file, so that the running one is a copy of it.
TEST_F(SupervisorTest, ReloadNeverEndsWhatTheSupervisorRuns)
{
    const struct
    {
        const char* name;
        StaleCopyRule rule;
        bool link; // the added program is a link to the first one's file
    } rows[] = {{"by file name", StaleCopyRule::FileName, false},
                {"by the same file, the added program a link to it", StaleCopyRule::SameFile, true}};
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.name);
#ifdef _WIN32
        if (row.link)
        {
            std::cout << "[ row skipped ] \"" << row.name << "\": the tests make no Windows links" << std::endl;
            continue;
        }
#endif
        freshHome();
        const std::string name = nameOf("svc");
        const std::string a = msFolder + pathSeparator + "a" + pathSeparator + name;
        const std::string b = msFolder + pathSeparator + "b" + pathSeparator + name;
#ifdef _WIN32
        for (const std::string folder : {"a", "b"})
            home->write("microservices/" + folder + "/" + name + ".behaviour", "sleep\n");
        home->copy(QUARN_MS_PROBE, "microservices/a/" + name);
        const auto added = [&] { home->copy(QUARN_MS_PROBE, "microservices/b/" + name); };
        const auto started = [&](const std::string& path) { return waitForStarts(path, 1); };
#else
        // A script that starts a copy of itself (a subshell, named and run
        // like its parent); both wait on the fifo beside the path it was
        // started by.
        home->write("microservices/a/" + name,
                    "#!/bin/sh\n"
                    "exec 3<>\"$0.fifo\"\n"
                    "( read x <&3 ) &\n"
                    "echo $! >\"$0.child\"\n"
                    "read x <&3\n",
                    true);
        home->mkdir("microservices/b");
        for (const std::string& path : {a, b})
            ASSERT_EQ(::mkfifo((path + ".fifo").c_str(), 0600), 0);
        const auto added = [&] {
            if (row.link)
                ASSERT_EQ(::symlink(a.c_str(), b.c_str()), 0);
            else
                home->copy(a, "microservices/b/" + name);
        };
        const auto started = [&](const std::string& path) {
            return eventually([&] { return !readFile(path + ".child").empty(); });
        };
#endif
        manager().setStaleCopyRule(row.rule);
        manager().start("127.0.0.1", 8790);
        const auto before = MSManagerTestPeer::records(manager());
        ASSERT_EQ(before.size(), 1u) << log->dump();
        const pid_t aPid = before[0].pid;
        ASSERT_TRUE(started(a)) << log->dump();
#ifndef _WIN32
        const pid_t childPid = static_cast<pid_t>(std::atoi(readFile(a + ".child").c_str()));
        ASSERT_TRUE(isRunning(childPid));
#endif

        added();
        log->clear();
        EXPECT_TRUE(manager().reload()) << log->dump();

        EXPECT_TRUE(started(b)) << log->dump();
        const auto after = MSManagerTestPeer::records(manager());
        ASSERT_EQ(after.size(), 2u) << log->dump();
        EXPECT_EQ(after[0].pid, aPid) << "the program running was ended and relaunched\n" << log->dump();
        EXPECT_TRUE(isRunning(aPid));
#ifndef _WIN32
        EXPECT_TRUE(isRunning(childPid)) << "what the program started was ended\n" << log->dump();
#else
        EXPECT_EQ(eventsOf(a, "start").size(), 1u);
#endif
        EXPECT_EQ(log->count("stale copy"), 0u) << log->dump();
        EXPECT_EQ(log->count("left running"), 0u) << "the supervisor's own counted as strangers\n" << log->dump();
    }
}

// A file that could not be launched is forgotten once it is gone, and a
// folder that cannot be read fails the reload without touching what runs.
TEST_F(SupervisorTest, ReloadForgetsWhatIsGoneAndFailsWithoutAFolder)
{
    const std::string a = addProbe(nameOf("a"));
#ifndef _WIN32
    const std::string broken = addScript(nameOf("broken"), "");
#else
    const std::string broken = home->write("microservices/" + nameOf("broken"), "no program");
#endif
    manager().start("127.0.0.1", 8790);
    ASSERT_TRUE(waitForStarts(a, 1));
    const auto stateOf = [&](const std::string& path) {
        for (const MSProgramStatus& st : manager().programStatus())
            if (st.path == path)
                return st.state;
        return std::string("absent");
    };
    ASSERT_EQ(stateOf(broken), "cannot be launched");
    const pid_t aPid = MSManagerTestPeer::pidAt(manager(), 0);

    Poco::File(broken).remove();
    log->clear();
    EXPECT_TRUE(manager().reload()) << log->dump();
    EXPECT_EQ(stateOf(broken), "absent") << "a file that is gone still shows as unlaunchable";
    EXPECT_EQ(stateOf(a), "running");
    EXPECT_EQ(log->count("microservice " + fileName(broken) + " removed"), 1u) << log->dump();

    // A home folder that is gone: nothing to list, nothing to end. (Named
    // rather than moved: Windows does not move a folder a program runs
    // from; the host's own test moves it.)
    qrn::setCurrentPath(homePath + ".gone");
    log->clear();
    const bool reloaded = manager().reload();
    qrn::setCurrentPath(homePath);
    EXPECT_FALSE(reloaded) << log->dump();
    EXPECT_EQ(log->count("", Poco::Message::PRIO_ERROR), 1u) << log->dump();
    const auto records = MSManagerTestPeer::records(manager());
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].pid, aPid);
    EXPECT_TRUE(isRunning(aPid));
    EXPECT_EQ(eventsOf(a, "start").size(), 1u);
}

TEST_F(SupervisorTest, ReloadAfterAnEmptyStartWatchesWhatItLaunches)
{
    manager().start("127.0.0.1", 8790);
    ASSERT_FALSE(MSManagerTestPeer::hasWatchThread(manager()));
    const std::string e = addProbe(nameOf("e"), "exit 3");
    manager().reload();
    EXPECT_TRUE(MSManagerTestPeer::hasWatchThread(manager()));
    // Relaunched by the watch that the reload started.
    EXPECT_TRUE(waitForStarts(e, 2)) << log->dump();
}

TEST_F(SupervisorTest, ReloadBeforeStartOrAfterStopChangesNothing)
{
    const std::string a = addProbe(nameOf("a"));
    EXPECT_FALSE(manager().reload());
    EXPECT_EQ(log->count("reload ignored", Poco::Message::PRIO_ERROR), 1u) << log->dump();
    EXPECT_TRUE(MSManagerTestPeer::records(manager()).empty());

    manager().start("127.0.0.1", 8790);
    ASSERT_TRUE(waitForStarts(a, 1));
    manager().stop();
    addProbe(nameOf("b"));
    manager().reload();
    EXPECT_EQ(log->count("reload ignored", Poco::Message::PRIO_ERROR), 2u) << log->dump();
    EXPECT_TRUE(MSManagerTestPeer::records(manager()).empty());
    EXPECT_FALSE(MSManagerTestPeer::hasWatchThread(manager()));
    EXPECT_TRUE(childrenOf(::getpid()).empty()) << describe(childrenOf(::getpid()));
}

} // namespace
} // namespace qrn::test
