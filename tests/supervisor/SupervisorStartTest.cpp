// MSManager::start on real processes: what is launched, in which order,
// with which arguments and working folder, and what is refused.
#include "SupervisorTestSupport.h"

#include <quarn/Folders.h>

#include <Poco/File.h>
#include <Poco/Process.h>

#include <csignal>
#include <functional>

#include <unistd.h>

namespace qrn::test {
namespace {

// Matched as one text for both refusals, a start while running and a start after stop; the three
// rows of SecondStartIsRefusedAndChangesNothing expect it alike.
const char* const refusedStart = "supervisor already started or stopped, start ignored";

// Three views of one launch are compared index by index: the supervisor's records, its log lines
// and what each probe wrote about itself. A wrong order, a wrong pid in the log or a record for
// another process therefore shows up in the row of the program concerned.
TEST_F(SupervisorTest, LaunchesEveryProgramInSortedOrderWithoutArgumentsInTheHomeFolder)
{
    // Made in reverse order: the launch order must come from the names.
    const std::string c = addProbe(nameOf("c"));
    const std::string b = addProbe(nameOf("b"));
    const std::string a = addProbe(nameOf("a"));
    const std::vector<std::string> expected = {a, b, c};

    manager().start("127.0.0.1", 8790);

    const auto records = MSManagerTestPeer::records(manager());
    ASSERT_EQ(records.size(), expected.size()) << log->dump();
    const auto launched = log->find("launched, pid:", Poco::Message::PRIO_INFORMATION);
    // An assertion that ends the test, as is the one on records: the loop below indexes both by
    // the size of expected.
    ASSERT_EQ(launched.size(), expected.size()) << log->dump();
    for (std::size_t i = 0; i < expected.size(); ++i)
    {
        SCOPED_TRACE(expected[i]);
        EXPECT_EQ(records[i].path, expected[i]);
        EXPECT_EQ(launched[i].text,
                  "microservice " + fileName(expected[i]) + " launched, pid: " + std::to_string(records[i].pid));
        // Records and log lines are complete when start returns, but the start line is written by
        // the probe in its own process, so it has to be waited for.
        ASSERT_TRUE(waitForStarts(expected[i], 1));
        const auto starts = eventsOf(expected[i], "start");
        ASSERT_EQ(starts.size(), 1u);
        EXPECT_EQ(starts[0].number("pid"), records[i].pid);
        // The parent is the test process itself, so no shell or helper stands between the
        // supervisor and the program.
        EXPECT_EQ(starts[0].number("ppid"), ::getpid());
        // argc counts argv0, so 1 means that no argument was passed.
        EXPECT_EQ(starts[0].number("argc"), 1);
        EXPECT_EQ(starts[0].at("argv0"), expected[i]);
        // The probe reports its folder without a closing slash, so getCurrentPath is trimmed
        // before the comparison. The next line compares with the path that freshHome set, which
        // would catch a start that moved the current folder along with the programs.
        EXPECT_EQ(starts[0].at("cwd"), noSlash(getCurrentPath()));
        EXPECT_EQ(starts[0].at("cwd"), homePath);
        EXPECT_TRUE(isRunning(records[i].pid));
    }
    EXPECT_EQ(MSManagerTestPeer::host(manager()), "127.0.0.1");
    EXPECT_EQ(MSManagerTestPeer::port(manager()), 8790);
    EXPECT_EQ(log->count("", Poco::Message::PRIO_ERROR), 0u) << log->dump();

    // One watch thread: the one thread that stop ends. (Counted at stop, not
    // at start: a sanitizer's runtime may start a thread of its own when the
    // process makes its first one.)
    EXPECT_TRUE(MSManagerTestPeer::hasWatchThread(manager()));
    const std::size_t threadsRunning = threadCount();
    manager().stop();
    // Both counts are unsigned: had the number of threads grown during stop, the difference would
    // wrap to a huge value and still fail.
    EXPECT_EQ(threadsRunning - threadCount(), 1u);
}

// The rows end in the same state, one error line and no record, thread or child, by two ways: a
// folder that was listed but holds no program, and a path that cannot be listed as a folder. The
// wording of the error tells the two apart.
TEST_F(SupervisorTest, StartsNoWatchWhenThereIsNothingToLaunch)
{
    struct Row
    {
        const char* name;
        std::function<void()> prepare;
        bool folderNamed; // the error names the folder rather than the fixed text
    };
    const Row rows[] = {
        {"empty folder", [] {}, false},
        {"only files that are not programs",
         [this] {
             // Neither file is written as executable. The second lies one folder down, since
             // programs are looked for in subfolders too.
             home->write("microservices/notes.txt", "not a program\n");
             home->write("microservices/sub/data.bin", "also not a program\n");
         },
         false},
        {"no microservices folder", [this] { Poco::File(msFolder).remove(true); }, true},
        {"microservices is a file",
         [this] {
             // freshHome made this folder, so it has to go before a file can take its name.
             Poco::File(msFolder).remove(true);
             home->write("microservices", "a file where the folder should be\n", true);
         },
         true},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        // Ends the previous row's supervisor and gives this row its own folder and log. It must
        // come before prepare, which changes the folder made here.
        freshHome();
        row.prepare();
        // Taken before manager() creates the supervisor of this row, so a thread begun by its
        // constructor would be counted as well.
        const std::size_t threadsBefore = threadCount();

        manager().start("127.0.0.1", 8790);

        const auto errors = log->find("", Poco::Message::PRIO_ERROR);
        ASSERT_EQ(errors.size(), 1u) << log->dump();
        if (row.folderNamed)
            EXPECT_NE(errors[0].text.find(msFolder), std::string::npos) << errors[0].text;
        else
            EXPECT_EQ(errors[0].text, "microservice empty...");
        EXPECT_TRUE(MSManagerTestPeer::records(manager()).empty());
        EXPECT_FALSE(MSManagerTestPeer::hasWatchThread(manager()));
        EXPECT_EQ(threadCount(), threadsBefore);
        EXPECT_TRUE(childrenOf(::getpid()).empty()) << describe(childrenOf(::getpid()));
    }
}

// The broken program is b, between two good ones in launch order: a shows that earlier launches
// are kept, c that the launch goes on after the failure.
TEST_F(SupervisorTest, ProgramThatCannotBeStartedIsLoggedAndSkipped)
{
    struct Row
    {
        const char* name;
        // A function and not a text, because two rows make files in home and one uses token.
        // freshHome replaces both in each round, so a text built together with the table would
        // name a folder that has been given up.
        std::function<std::string()> script;
        const char* why; // a part of the error line
    };
#ifdef _WIN32
    GTEST_SKIP() << "Windows starts no \"#!\" script, so it has no interpreter to miss; and a .exe file that is "
                    "not a Windows program is refused by Windows but run as a Unix program by Wine";
#endif
    const Row rows[] = {
        {"interpreter missing", [this] { return "#!/nonexistent/interpreter-" + token + "\nexit 0\n"; }, "interpreter"},
        {"interpreter not executable",
         [this] { return "#!" + home->write("interpreter", "#!/bin/sh\n") + "\nexit 0\n"; }, "interpreter"},
        {"empty interpreter line", [] { return std::string("#!\nexit 0\n"); }, "interpreter"},
        {"interpreter is a folder", [this] { return "#!" + home->mkdir("interpreter") + "\nexit 0\n"; }, "interpreter"},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        freshHome();
        const std::string a = addProbe(nameOf("a"));
        // The interpreter files made by some rows lie in the home folder beside microservices, so
        // they are not listed as programs themselves.
        const std::string b = addScript(nameOf("b"), row.script());
        const std::string c = addProbe(nameOf("c"));

        manager().start("127.0.0.1", 8790);

        const auto errors = log->find("", Poco::Message::PRIO_ERROR);
        ASSERT_EQ(errors.size(), 1u) << log->dump();
        EXPECT_NE(errors[0].text.find(b), std::string::npos) << errors[0].text;
        EXPECT_NE(errors[0].text.find(row.why), std::string::npos) << errors[0].text;
        const auto records = MSManagerTestPeer::records(manager());
        // The refused program leaves no empty record behind, so c moves up to index 1.
        ASSERT_EQ(records.size(), 2u);
        EXPECT_EQ(records[0].path, a);
        EXPECT_EQ(records[1].path, c);
        for (const std::string& program : {a, c})
        {
            SCOPED_TRACE(program);
            EXPECT_TRUE(waitForStarts(program, 1));
        }
        // Nothing was forked for it: the only children are the two probes.
        EXPECT_EQ(childrenOf(::getpid()).size(), 2u) << describe(childrenOf(::getpid()));
        // One failed launch does not keep the others from being watched.
        EXPECT_TRUE(MSManagerTestPeer::hasWatchThread(manager()));
    }
}

// Files with the execute bit that the system cannot execute. Each must be
// refused before anything runs: a fallback to the shell would run the text in
// them as commands.
TEST_F(SupervisorTest, FileThatIsNoProgramIsRefusedAndNeverRun)
{
#ifdef _WIN32
    GTEST_SKIP() << "Wine runs a Unix program with a .exe name, so what it refuses differs from Windows";
#else
    // The built probe serves as raw material: one row cuts it short, another patches a copy of it.
    const std::string probe = readFile(QUARN_MS_PROBE);
    // Guards against an empty or tiny read, with which the rows below would not test what their
    // names say.
    ASSERT_GT(probe.size(), 4096u);
    const std::string loader = "/lib64/ld-linux-x86-64.so.2";
    // Without this check a probe built for another loader would make find return npos, and the
    // replace below would throw.
    ASSERT_NE(probe.find(loader), std::string::npos) << "the probe names no loader to replace";
    struct Row
    {
        const char* name;
        // Takes the marker path because that changes with each row's home. Rows with text add a
        // touch of that path, so a shell that ran the file would leave the marker behind.
        std::function<std::string(const std::string& marker)> content;
    };
    // The first 16 bytes of an ELF file are its identification: the first row begins like a real
    // program but breaks off before the rest of the header.
    const Row rows[] = {
        {"truncated ELF with text lines",
         [&](const std::string& marker) { return probe.substr(0, 16) + "\ntouch " + marker + "\n"; }},
        {"random bytes",
         [](const std::string& marker) {
             std::string bytes;
             // A fixed seed gives the same bytes on each run, so a failure can be repeated.
             unsigned state = 12345;
             for (int i = 0; i < 1024; ++i)
             {
                 state = state * 1103515245u + 12345u;
                 // Bits 16 to 23 are used because the low bits of such a generator repeat after
                 // short periods. From 12345 the first state is 3554416254; shifted by 16 that is
                 // 54236, whose low byte 0xDC opens the file, so it starts neither with "#!" nor
                 // as ELF.
                 bytes += static_cast<char>(state >> 16);
             }
             return bytes + "\ntouch " + marker + "\n";
         }},
        {"empty file", [](const std::string&) { return std::string(); }},
        {"ELF whose loader is missing",
         [&](const std::string&) {
             std::string patched = probe;
             const std::string missing = "/lib64/ld-missing-x86-64.so.2";
             // The new name is cut to the length of the old, 27 of its 29 characters, which leaves
             // "/lib64/ld-missing-x86-64.so". With the length kept, the offsets in the ELF file
             // stay valid, and the missing loader is the one thing wrong with it.
             patched.replace(patched.find(loader), loader.size(), missing.substr(0, loader.size()));
             return patched;
         }},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        freshHome();
        // Lies in the home folder, outside microservices, so the marker could not be mistaken for
        // a program.
        const std::string marker = homePath + "/shell-ran";
        const std::string a = addProbe(nameOf("a"));
        const std::string b = addScript(nameOf("b"), row.content(marker));
        const std::string c = addProbe(nameOf("c"));

        manager().start("127.0.0.1", 8790);

        const auto errors = log->find("", Poco::Message::PRIO_ERROR);
        ASSERT_EQ(errors.size(), 1u) << log->dump();
        EXPECT_NE(errors[0].text.find("cannot launch program"), std::string::npos) << errors[0].text;
        EXPECT_NE(errors[0].text.find(b), std::string::npos) << errors[0].text;
        EXPECT_EQ(log->count(fileName(b) + " launched"), 0u) << log->dump();
        const auto records = MSManagerTestPeer::records(manager());
        ASSERT_EQ(records.size(), 2u);
        EXPECT_EQ(records[0].path, a);
        EXPECT_EQ(records[1].path, c);
        // c comes after b in launch order. Waiting for its start line also gives a shell wrongly
        // started for b some time to show itself in the two checks below.
        EXPECT_TRUE(waitForStarts(c, 1));
        EXPECT_EQ(childrenOf(::getpid()).size(), 2u) << describe(childrenOf(::getpid()));
        EXPECT_FALSE(Poco::File(marker).exists()) << "its text was run by a shell";
    }
#endif
}

// The stale copies are launched by the test and not by the supervisor, which has no record of them
// and must find them among the running processes.
TEST_F(SupervisorTest, StaleCopyIsEndedBeforeTheNewCopyStarts)
{
    const std::string a = addProbe(nameOf("a"));
    const std::string b = addProbe(nameOf("b"));
    const std::vector<std::string> programs = {a, b};
    // The test process is the parent of these copies, so the handles let it read their exit codes
    // afterwards and compare their pids with the record lines.
    std::vector<Poco::ProcessHandle> stale;
    for (const std::string& program : programs)
    {
        stale.push_back(Poco::Process::launch(program, Poco::Process::Args(), homePath));
        // The start line is written once the probe handles SIGTERM.
        ASSERT_TRUE(waitForStarts(program, 1));
    }

    manager().start("127.0.0.1", 8790);

    const auto records = MSManagerTestPeer::records(manager());
    ASSERT_EQ(records.size(), programs.size()) << log->dump();
    for (std::size_t i = 0; i < programs.size(); ++i)
    {
        SCOPED_TRACE(programs[i]);
#ifdef _WIN32
        // cleanProcessByName returned only once the stale copy had ended;
        // Windows has no polite request, the copy is terminated (code 1).
        EXPECT_EQ(stale[i].tryWait(), 1);
        EXPECT_TRUE(eventsOf(programs[i], "term").empty());
        ASSERT_TRUE(waitForStarts(programs[i], 2));
        const auto starts = eventsOf(programs[i], "start");
        ASSERT_EQ(starts.size(), 2u);
        EXPECT_EQ(starts[0].number("pid"), stale[i].id());
        EXPECT_EQ(starts[1].number("pid"), records[i].pid);
#else
        // cleanProcessByName returned only once the stale copy had ended,
        // and it was asked politely.
        EXPECT_EQ(stale[i].tryWait(), 256 + SIGTERM);
        const auto terms = eventsOf(programs[i], "term");
        ASSERT_EQ(terms.size(), 1u);
        EXPECT_EQ(terms[0].number("pid"), stale[i].id());
        // Old and new copy share one record file, as it is named after the program path: line one
        // is from the stale copy, line two from the supervisor's.
        ASSERT_TRUE(waitForStarts(programs[i], 2));
        const auto starts = eventsOf(programs[i], "start");
        ASSERT_EQ(starts.size(), 2u);
        EXPECT_EQ(starts[1].number("pid"), records[i].pid);
        // Compares times written by two processes: the old copy had its request before the new one
        // began.
        EXPECT_LT(terms[0].number("t"), starts[1].number("t"));
#endif
        EXPECT_TRUE(isRunning(records[i].pid));
    }
}

TEST_F(SupervisorTest, SecondStartIsRefusedAndChangesNothing)
{
    // The fourth combination, neither started nor stopped, would be an ordinary first start and so
    // has no row.
    struct Row
    {
        const char* name;
        bool startFirst;
        bool stopBetween;
    };
    const Row rows[] = {
        {"second start", true, false},
        {"start after stop", true, true},
        {"start after stop of a supervisor never started", false, true},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        freshHome();
        // Added in each row, so that a start wrongly accepted would have something to launch and
        // be noticed.
        const std::string a = addProbe(nameOf("a"));
        if (row.startFirst)
        {
            manager().start("127.0.0.1", 8790);
            ASSERT_TRUE(waitForStarts(a, 1));
        }
        if (row.stopBetween)
            manager().stop();
        // This and the values below are taken after the row's own start and stop, so what differs
        // later comes from the refused start alone.
        const auto recordsBefore = MSManagerTestPeer::records(manager());
        const bool threadBefore = MSManagerTestPeer::hasWatchThread(manager());
        const std::string hostBefore = MSManagerTestPeer::host(manager());
        const unsigned short portBefore = MSManagerTestPeer::port(manager());
        const std::size_t threadsBefore = threadCount();
        const std::size_t launchesBefore = log->count("launched, pid:");
        const std::size_t childrenBefore = childrenOf(::getpid()).size();

        // Host and port differ from those of the first start, so a refusal that came after storing
        // them would be seen.
        manager().start("10.0.0.1", 1);

        // Exactly one, as freshHome gave the row a new log and the first start is not refused.
        EXPECT_EQ(log->count(refusedStart, Poco::Message::PRIO_ERROR), 1u) << log->dump();
        // start launches synchronously: had it launched, the line would be
        // there already.
        EXPECT_EQ(log->count("launched, pid:"), launchesBefore);
        const auto recordsAfter = MSManagerTestPeer::records(manager());
        ASSERT_EQ(recordsAfter.size(), recordsBefore.size());
        for (std::size_t i = 0; i < recordsAfter.size(); ++i)
            EXPECT_EQ(recordsAfter[i].pid, recordsBefore[i].pid);
        EXPECT_EQ(MSManagerTestPeer::hasWatchThread(manager()), threadBefore);
        EXPECT_EQ(threadCount(), threadsBefore);
        EXPECT_EQ(childrenOf(::getpid()).size(), childrenBefore);
        EXPECT_EQ(MSManagerTestPeer::host(manager()), hostBefore);
        EXPECT_EQ(MSManagerTestPeer::port(manager()), portBefore);
        // The record file outlives stop, so the row that was started and then stopped still counts
        // its one start.
        EXPECT_EQ(eventsOf(a, "start").size(), row.startFirst ? 1u : 0u);
    }
}

} // namespace
} // namespace qrn::test
