// MSManager::reload on real processes: the launched programs brought in line
// with the folder, the others left alone.
#include "SupervisorTestSupport.h"

#include <Poco/File.h>

#include <algorithm>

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
    manager().reload();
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
