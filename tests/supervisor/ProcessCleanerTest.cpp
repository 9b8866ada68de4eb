// cleanProcessByName on real processes: what it ends, and what it must
// leave alone.
#include "SupervisorTestSupport.h"

#include <quarn/ProcessCleaner.h>

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Process.h>

#include <csignal>
#include <iostream>
#include <map>

#include <sys/stat.h>
#include <unistd.h>

#ifdef _WIN32
// What Windows reports for a copy that cleanProcessByName terminated (there
// is no signal to ask it first), and for one ended by endProcess.
constexpr int cleanedCode = 1;
constexpr int killedCode = qrn::test::killedExitCode;
#else
constexpr int cleanedCode = 256 + SIGTERM;
constexpr int killedCode = 256 + SIGKILL;
#endif

namespace qrn::test {
namespace {

// A script that blocks without any child process: it opens its own fifo for
// reading and writing, so the read never ends, and then says it is ready.
std::string blockingScript(bool ignoreTerm, const std::string& firstLine = "#!/bin/sh")
{
    return firstLine + "\n" + (ignoreTerm ? "trap '' TERM\n" : "") +
           "exec 3<>\"$0.fifo\"\n"
           "echo ready >\"$0.ready\"\n"
           "read x <&3\n";
}

#ifndef _WIN32
// The command line of a process, as the cleaner reads it.
std::vector<std::string> argvOf(pid_t pid)
{
    std::vector<std::string> out;
    const std::string cmdline = readFile("/proc/" + std::to_string(pid) + "/cmdline");
    for (std::size_t pos = 0; pos < cmdline.size();)
    {
        const auto end = cmdline.find('\0', pos);
        out.push_back(cmdline.substr(pos, end - pos));
        if (end == std::string::npos)
            break;
        pos = end + 1;
    }
    return out;
}
#endif

class CleanerTest : public SupervisorTest
{
protected:
    /// A copy of the probe in `folder` of the home folder.
    std::string probeCopy(const std::string& folder, const std::string& name, const std::string& behaviour)
    {
        const std::string path = home->copy(QUARN_MS_PROBE, folder + "/" + name);
        home->write(folder + "/" + name + ".behaviour", behaviour + "\n");
        return path;
    }

    /// Launches `path` and waits until it is ready to be signalled. A probe
    /// keeps its record beside its own file, `probeFile`, when `path` is a
    /// link to it. `command` is what is started when not `path` itself: a
    /// path relative to the home folder, or a program that execs `path`.
    Poco::ProcessHandle launchReady(const std::string& path, bool script, const Poco::Process::Args& args = {},
                                    std::string probeFile = {}, std::string command = {})
    {
        if (probeFile.empty())
            probeFile = path;
        if (command.empty())
            command = path;
#ifndef _WIN32
        if (script && ::mkfifo((path + ".fifo").c_str(), 0600) != 0 && errno != EEXIST)
            ADD_FAILURE() << "mkfifo " << path;
#endif
        const std::size_t before = eventsOf(probeFile, "start").size();
        Poco::ProcessHandle handle = [&] {
            try
            {
                // A script's "#!/usr/bin/env prog" finds prog in the system's
                // folders, not in whatever the test's PATH puts first.
                if (script)
                    return Poco::Process::launch(command, args, homePath, nullptr, nullptr, nullptr,
                                                 {{"PATH", "/usr/bin:/bin"}});
                return Poco::Process::launch(command, args, homePath);
            }
            catch (const Poco::Exception& e)
            {
                throw std::runtime_error("cannot launch " + command + ": " + e.displayText());
            }
        }();
        const bool ready = script ? eventually([&] { return Poco::File(path + ".ready").exists(); })
                                  : eventually([&] { return eventsOf(probeFile, "start").size() > before; });
        EXPECT_TRUE(ready) << path;
        if (script)
            Poco::File(path + ".ready").remove();
        return handle;
    }
};

TEST_F(CleanerTest, EndsEveryCopyRunningUnderTheName)
{
    enum Kind
    {
        Compiled,
        Linked, // a compiled program started through a symbolic link
        Script
    };
    struct Row
    {
        const char* name;
        Kind kind;
        bool ignoresTerm;
        int exitCode;             // as POCO reports a signal
        const char* notOnWindows; // why the row cannot hold there, or null
    };
    const char* const noSignals = "Windows has no SIGTERM to ignore: a copy is terminated at once";
    const char* const noScripts = "Windows starts no \"#!\" script";
    const Row rows[] = {
        {"compiled program, ends on SIGTERM", Compiled, false, cleanedCode, nullptr},
        {"compiled program ignoring SIGTERM", Compiled, true, killedCode, noSignals},
        {"compiled program started through a link, by the link's name", Linked, false, cleanedCode,
         "a process started through a Windows link runs under its target's image name"},
        {"script, by its script name", Script, false, cleanedCode, noScripts},
        {"script ignoring SIGTERM", Script, true, killedCode, noScripts},
    };
    // Each row through the call for one name and through the one for many
    // names at once, which must end the same processes with one scan.
    for (const bool batch : {false, true})
        for (const Row& row : rows)
        {
            SCOPED_TRACE(std::string(row.name) + (batch ? ", with cleanProcessesByName" : ""));
#ifdef _WIN32
            if (row.notOnWindows)
            {
                std::cout << "[ row skipped ] \"" << row.name << "\": " << row.notOnWindows << std::endl;
                continue;
            }
#endif
            freshHome();
            const std::string name = nameOf("target");
            // The same file name in two folders: both copies go.
            std::vector<std::string> targets;
            std::vector<std::string> probeFiles;
            for (const std::string folder : {"one", "two"})
            {
                if (row.kind == Script)
                    targets.push_back(home->write(folder + "/" + name, blockingScript(row.ignoresTerm), true));
                else if (row.kind == Linked)
                {
                    // The program's own file has another name.
                    const std::string real = probeCopy(folder, nameOf("real"), "sleep");
#ifndef _WIN32
                    ASSERT_EQ(::symlink(real.c_str(), home->child(folder + "/" + name).c_str()), 0);
#endif
                    targets.push_back(home->child(folder + "/" + name));
                    probeFiles.push_back(real);
                    continue;
                }
                else
                    targets.push_back(probeCopy(folder, name, row.ignoresTerm ? "ignore-term" : "sleep"));
                probeFiles.push_back(targets.back());
            }
            std::vector<Poco::ProcessHandle> handles;
            for (std::size_t i = 0; i < targets.size(); ++i)
                handles.push_back(launchReady(targets[i], row.kind == Script, {}, probeFiles[i]));
            // Another program with the name only on its command line stays.
            const std::string other = probeCopy("one", nameOf("other"), "sleep");
            Poco::ProcessHandle bystander = launchReady(other, false, {targets[0], name});

            try
            {
                if (batch)
                {
                    // With a name nothing runs under, and one that is no file name.
                    const auto failed = cleanProcessesByName({nameOf("absent"), name, "no/name"});
                    EXPECT_EQ(1u, failed.size());
                    EXPECT_EQ(1u, failed.count("no/name"));
                }
                else
                    cleanProcessByName(name);
            }
            catch (const Poco::Exception& e)
            {
                ADD_FAILURE() << e.displayText();
            }

            for (std::size_t i = 0; i < targets.size(); ++i)
            {
                SCOPED_TRACE(targets[i]);
                // Ended by the time the call returns: only the zombie is left.
                EXPECT_EQ(handles[i].tryWait(), row.exitCode);
#ifdef _WIN32
                EXPECT_TRUE(eventsOf(probeFiles[i], "term").empty());
#else
                if (row.kind != Script)
                {
                    EXPECT_EQ(eventsOf(probeFiles[i], row.ignoresTerm ? "term-ignored" : "term").size(), 1u);
                }
#endif
            }
            EXPECT_TRUE(isRunning(bystander.id()));
            EXPECT_TRUE(eventsOf(other, "term").empty());
            // Not Poco::Process::kill and wait: on Windows POCO's kill closes the
            // handle, and the wait then fails.
            endProcess(bystander.id());
        }
}

TEST_F(CleanerTest, EndsScriptsStartedThroughEnvButNotTheirViewers)
{
#ifdef _WIN32
    GTEST_SKIP() << "Windows starts no \"#!\" script";
#else
    // env execs the interpreter, so these run as [prog, words..., script].
    const std::string pythonBody = "import signal, sys\n"
                                   "open(sys.argv[0] + \".ready\", \"w\").write(\"ready\\n\")\n"
                                   "signal.pause()\n";
    struct Row
    {
        const char* name;
        const char* firstLine;
        bool python;
        bool relative;                        // started by a path relative to its folder
        std::vector<std::string> wordsBefore; // argv before the script's path
    };
    const Row rows[] = {
        {"env sh", "#!/usr/bin/env sh", false, false, {"sh"}},
        {"env sh, started by a relative path", "#!/usr/bin/env sh", false, true, {"sh"}},
        {"env -S with options, assignments and the interpreter's own option",
         "#!/usr/bin/env -S -i PATH=/usr/bin:/bin QRN_ROW='a b' sh -e",
         false,
         false,
         {"sh", "-e"}},
        {"env -S python3 -u", "#!/usr/bin/env -S python3 -u", true, false, {"python3", "-u"}},
        {"env python3", "#!/usr/bin/env python3", true, false, {"python3"}},
    };
    const bool havePython = Poco::File("/usr/bin/python3").exists();
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        if (row.python && !havePython)
        {
            std::cout << "[ row skipped ] \"" << row.name << "\": no /usr/bin/python3" << std::endl;
            continue;
        }
        freshHome();
        const std::string name = nameOf("envscript");
        const std::string target = home->write("one/" + name,
                                               row.python ? std::string(row.firstLine) + "\n" + pythonBody
                                                          : blockingScript(false, row.firstLine),
                                               true);
        Poco::ProcessHandle copy = launchReady(target, true, {}, {}, row.relative ? "one/" + name : target);
        // Started by a relative path, the copy has no path under the home
        // folder on its command line, where the tear-down looks for what a
        // failed row left.
        struct EndOnExit
        {
            pid_t pid;
            ~EndOnExit()
            {
                if (isRunning(pid))
                    endProcess(pid);
            }
        } endCopy{static_cast<pid_t>(copy.id())};
        // The copy did run through env: named after its interpreter, with
        // the path it was started by right after the line's words.
        std::vector<std::string> expected = row.wordsBefore;
        expected.push_back(row.relative ? "one/" + name : target);
        ASSERT_EQ(argvOf(copy.id()), expected);

        // Processes with the script's path as an argument stay: a viewer,
        // and a script of the same interpreter that gets it as its own
        // argument.
        Poco::ProcessHandle viewer = Poco::Process::launch("/usr/bin/tail", {"-n0", "-f", target}, homePath);
        ASSERT_TRUE(eventually([&] {
            const auto argv = argvOf(viewer.id());
            return !argv.empty() && fileName(argv[0]) == "tail";
        }));
        const std::string reader =
            home->write("one/" + nameOf("reader"), blockingScript(false, "#!/usr/bin/env sh"), true);
        Poco::ProcessHandle readerHandle = launchReady(reader, true, {target});
        ASSERT_EQ(argvOf(readerHandle.id()), (std::vector<std::string>{"sh", reader, target}));

        try
        {
            cleanProcessByName(name);
        }
        catch (const Poco::Exception& e)
        {
            ADD_FAILURE() << e.displayText();
        }

        EXPECT_EQ(copy.tryWait(), cleanedCode);
        EXPECT_TRUE(isRunning(viewer.id()));
        EXPECT_TRUE(isRunning(readerHandle.id()));
        endProcess(viewer.id());
        endProcess(readerHandle.id());
        viewer.wait();
        readerHandle.wait();
    }
#endif
}

TEST_F(CleanerTest, LeavesProcessesOfOtherUsers)
{
#ifdef _WIN32
    GTEST_SKIP() << "starting a process as another Windows user needs that user's password "
                    "(Wine runs every process as the one user)";
#else
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run a process as nobody";
    struct Row
    {
        const char* name;
        bool script; // one started through env, which names it after its interpreter
    };
    const Row rows[] = {{"compiled program", false}, {"script started through env", true}};
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        freshHome();
        const std::string name = nameOf("shared");
        std::string copies[2];
        for (int i = 0; i < 2; ++i)
        {
            const std::string folder = i == 0 ? "mine" : "theirs";
            copies[i] = row.script ? home->write(folder + "/" + name, blockingScript(false, "#!/usr/bin/env sh"), true)
                                   : probeCopy(folder, name, "sleep");
        }
        const std::string& mine = copies[0];
        const std::string& theirs = copies[1];
        // nobody writes its record (or its ready file) beside its program,
        // and a script opens its fifo.
        ::chmod(home->child("theirs").c_str(), 0777);
        ::chmod(home->path().c_str(), 0755);
        if (row.script)
        {
            ASSERT_EQ(::mkfifo((theirs + ".fifo").c_str(), 0666), 0);
            ::chmod((theirs + ".fifo").c_str(), 0666);
        }
        Poco::ProcessHandle myCopy = launchReady(mine, row.script);
        Poco::ProcessHandle theirCopy =
            launchReady(theirs, row.script, {"--reuid=nobody", "--regid=nogroup", "--clear-groups", theirs}, {},
                        "/usr/bin/setpriv");
        struct stat st;
        ASSERT_EQ(::stat(("/proc/" + std::to_string(theirCopy.id())).c_str(), &st), 0);
        ASSERT_EQ(st.st_uid, 65534u);
        if (row.script)
        {
            ASSERT_EQ(argvOf(theirCopy.id()), (std::vector<std::string>{"sh", theirs}));
        }
        else
        {
            ASSERT_EQ(eventsOf(theirs, "start")[0].number("uid"), 65534);
            ASSERT_EQ(eventsOf(theirs, "start")[0].number("pid"), theirCopy.id());
        }

        cleanProcessByName(name);

        EXPECT_EQ(myCopy.tryWait(), cleanedCode);
        EXPECT_TRUE(isRunning(theirCopy.id()));
        if (!row.script)
        {
            EXPECT_TRUE(eventsOf(theirs, "term").empty());
        }
        Poco::Process::kill(theirCopy);
        theirCopy.wait();
    }

    // By the same file: another user running the program's very file is not
    // a stale copy either, nor counted as left.
    freshHome();
    const std::string program = probeCopy("shared", nameOf("same"), "sleep");
    ::chmod(home->child("shared").c_str(), 0777);
    ::chmod(home->path().c_str(), 0755);
    Poco::ProcessHandle theirCopy =
        launchReady(program, false, {"--reuid=nobody", "--regid=nogroup", "--clear-groups", program}, {},
                    "/usr/bin/setpriv");
    ASSERT_EQ(eventsOf(program, "start")[0].number("uid"), 65534);
    StaleCopyScan scan;
    scan.rule = StaleCopyRule::SameFile;
    const auto done = cleanStaleCopies({program}, scan);
    EXPECT_TRUE(isRunning(theirCopy.id()));
    ASSERT_EQ(done.count(program), 1u);
    EXPECT_TRUE(done.at(program).ended.empty());
    EXPECT_EQ(done.at(program).leftAlone, 0u);
    Poco::Process::kill(theirCopy);
    theirCopy.wait();
#endif
}

TEST_F(CleanerTest, NeverEndsTheCallerOrItsParent)
{
    // The caller forks (on Windows: launches itself again): its child cleans
    // up its own name, which its parent has as well. A probe under that name elsewhere is the one to go.
    const std::string name = nameOf("caller");
    const std::string caller = home->copy(QUARN_CLEAN_CALLER, "caller/" + name);
    const std::string victim = probeCopy("victim", name, "sleep");
    Poco::ProcessHandle victimHandle = launchReady(victim, false);

    Poco::ProcessHandle parent = Poco::Process::launch(caller, {}, homePath);
    ASSERT_TRUE(eventually([&] { return !readRecord(caller).empty(); }, std::chrono::seconds(20)));
    const auto lines = readRecord(caller);
    ASSERT_EQ(lines[0].event, "cleaned") << readFile(caller + ".record");
    const pid_t child = static_cast<pid_t>(lines[0].number("pid"));
    EXPECT_EQ(lines[0].number("ppid"), parent.id());

    EXPECT_EQ(victimHandle.tryWait(), cleanedCode);
    EXPECT_TRUE(isRunning(parent.id()));
    EXPECT_TRUE(isRunning(child));
    // Ending the child ends its parent too.
    ASSERT_TRUE(endProcess(child));
    EXPECT_EQ(parent.wait(), killedCode);
}

// The two rules side by side, one process a row, against one program: what
// each rule takes for a stale copy of it, and what the file rule leaves as
// a process that only shares the name.
TEST_F(CleanerTest, StaleCopiesByNameOrByTheProgramsFile)
{
    enum Setup
    {
        ProgramItself,   // the program's own file, started by its path
        CopyElsewhere,   // the same bytes in another folder: a stranger
        ThroughLink,     // a symbolic link of another name to the program
        HardLink,        // the program's file under another name
        Replaced,        // started, then the program's file replaced
        Script,          // the program is a script, started by its path
        ScriptRelative,  // ... by a path relative to its own folder
        ScriptElsewhere, // a script of the same name in another folder
        Own,             // the program, named by the caller as its own
        Marked,          // the program, carrying the caller's mark
        PartlyMarked,    // the program, carrying a part of that mark only
    };
    struct Row
    {
        const char* name;
        Setup setup;
        bool endedByName;
        bool endedByFile; // when not, it counts as left alone unless it is the caller's
        const char* notOnWindows;
    };
    const char* const noScripts = "Windows starts no \"#!\" script";
    const char* const noLinks = "the tests make no Windows links";
    const Row rows[] = {
        {"the program's own file", ProgramItself, true, true, nullptr},
        {"a copy of the program in another folder", CopyElsewhere, true, false, nullptr},
        {"started through a link of another name", ThroughLink, true, true, noLinks},
        {"the program's file under another name", HardLink, false, true, noLinks},
        {"the program's file replaced while it runs", Replaced, true, true,
         "Windows does not let a running program's file be replaced"},
        {"the program's script", Script, true, true, noScripts},
        {"the program's script, started by a relative path", ScriptRelative, true, true, noScripts},
        {"a script of the same name in another folder", ScriptElsewhere, true, false, noScripts},
        {"the caller's own process", Own, false, false, nullptr},
        {"a process with the caller's mark", Marked, false, false, "Windows has no mark: descendants are spared"},
        {"a process with a part of the caller's mark", PartlyMarked, true, true, "Windows has no mark"},
    };
    for (const StaleCopyRule rule : {StaleCopyRule::FileName, StaleCopyRule::SameFile})
        for (const Row& row : rows)
        {
            const bool byFile = rule == StaleCopyRule::SameFile;
            SCOPED_TRACE(std::string(row.name) + (byFile ? ", by the same file" : ", by file name"));
#ifdef _WIN32
            if (row.notOnWindows)
            {
                std::cout << "[ row skipped ] \"" << row.name << "\": " << row.notOnWindows << std::endl;
                continue;
            }
#endif
            freshHome();
            const std::string name = nameOf("program");
            const bool script = row.setup == Script || row.setup == ScriptRelative || row.setup == ScriptElsewhere;
            const std::string program = script ? home->write("microservices/" + name, blockingScript(false), true)
                                               : probeCopy("microservices", name, "sleep");
            std::string started = program; // the file the process runs
            std::string probeFile = program;
            std::string command;
            Poco::Process::Env env;
            StaleCopyScan scan;
            scan.rule = rule;
            switch (row.setup)
            {
            case CopyElsewhere:
                started = probeFile = probeCopy("elsewhere", name, "sleep");
                break;
            case ThroughLink:
            case HardLink:
            {
                const std::string other = home->child("links/" + nameOf("other"));
                home->mkdir("links");
#ifndef _WIN32
                ASSERT_EQ(row.setup == ThroughLink ? ::symlink(program.c_str(), other.c_str())
                                                   : ::link(program.c_str(), other.c_str()),
                          0);
#endif
                command = other;
                // A probe keeps its record beside the file it was run by.
                if (row.setup == HardLink)
                    probeFile = other;
                break;
            }
            case ScriptRelative:
                command = "microservices/" + name;
                break;
            case ScriptElsewhere:
                started = home->write("elsewhere/" + name, blockingScript(false), true);
                break;
            case Marked:
                // Both entries make the mark: one alone is not enough.
                scan.ownMark = {"QUARN_TEST_OWNER=" + token, "QUARN_TEST_RUN=1"};
                env["QUARN_TEST_OWNER"] = token;
                env["QUARN_TEST_RUN"] = "1";
                break;
            case PartlyMarked:
                scan.ownMark = {"QUARN_TEST_OWNER=" + token, "QUARN_TEST_RUN=1"};
                env["QUARN_TEST_OWNER"] = token;
                break;
            default:
                break;
            }
            Poco::ProcessHandle copy = [&] {
                if (!env.empty())
                {
                    Poco::ProcessHandle h =
                        Poco::Process::launch(program, {}, homePath, nullptr, nullptr, nullptr, env);
                    EXPECT_TRUE(eventually([&] { return !eventsOf(program, "start").empty(); }));
                    return h;
                }
                return launchReady(started, script, {}, probeFile, command);
            }();
            if (row.setup == Own)
                scan.own.push_back(static_cast<long>(copy.id()));
            if (row.setup == Replaced)
            {
                // As an upgrade does it: a new file renamed over the old one.
                const std::string fresh = home->copy(QUARN_MS_PROBE, "microservices/" + name + ".new");
                Poco::File(fresh).renameTo(program);
            }

            std::map<std::string, StaleCopies> done;
            try
            {
                done = cleanStaleCopies({program}, scan);
            }
            catch (const Poco::Exception& e)
            {
                ADD_FAILURE() << e.displayText();
            }
            ASSERT_EQ(done.size(), 1u);
            const StaleCopies& result = done[program];
            EXPECT_EQ(result.error, "");
            const bool ended = byFile ? row.endedByFile : row.endedByName;
            const bool strange = byFile && !row.endedByFile && row.setup != Own && row.setup != Marked;
            if (ended)
            {
                EXPECT_EQ(copy.tryWait(), cleanedCode);
                EXPECT_EQ(result.ended, std::vector<long>{static_cast<long>(copy.id())});
            }
            else
            {
                EXPECT_TRUE(isRunning(copy.id()));
                EXPECT_TRUE(result.ended.empty());
                endProcess(copy.id());
                copy.wait();
            }
            EXPECT_EQ(result.leftAlone, strange ? 1u : 0u);
        }
}

// What start-up says: a line naming the pid of each copy it ended, and under
// the file rule one warning for the program about the processes it left.
TEST_F(CleanerTest, StartNamesEachCopyItEndsAndWarnsOnceOfWhatItLeaves)
{
    const struct
    {
        const char* name;
        StaleCopyRule rule;
    } rows[] = {{"by file name", StaleCopyRule::FileName}, {"by the same file", StaleCopyRule::SameFile}};
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.name);
        freshHome();
        const std::string name = nameOf("svc");
        const std::string program = probeCopy("microservices", name, "sleep");
        Poco::ProcessHandle stale = launchReady(program, false);
        std::vector<Poco::ProcessHandle> strangers;
        for (const std::string folder : {"one", "two"})
            strangers.push_back(launchReady(probeCopy(folder, name, "sleep"), false));

        manager().setStaleCopyRule(row.rule);
        manager().start("127.0.0.1", 8790);
        ASSERT_TRUE(eventually([&] { return eventsOf(program, "start").size() == 2; })) << log->dump();

        EXPECT_EQ(stale.tryWait(), cleanedCode);
        EXPECT_EQ(log->count("stale copy of microservice " + name + " ended, pid: " + std::to_string(stale.id())), 1u)
            << log->dump();
        const bool byFile = row.rule == StaleCopyRule::SameFile;
        for (auto& stranger : strangers)
        {
            const std::string line =
                "stale copy of microservice " + name + " ended, pid: " + std::to_string(stranger.id());
            if (byFile)
            {
                EXPECT_TRUE(isRunning(stranger.id()));
                EXPECT_EQ(log->count(line), 0u) << log->dump();
                endProcess(stranger.id());
                stranger.wait();
            }
            else
            {
                EXPECT_EQ(stranger.tryWait(), cleanedCode);
                EXPECT_EQ(log->count(line), 1u) << log->dump();
            }
        }
        EXPECT_EQ(log->count("2 processes named " + name + " left running: they do not run " + program,
                             Poco::Message::PRIO_WARNING),
                  byFile ? 1u : 0u)
            << log->dump();
        EXPECT_EQ(log->count("left running"), byFile ? 1u : 0u) << log->dump();
    }
}

TEST_F(CleanerTest, RefusesWhatIsNotAFileName)
{
    for (const char* name : {"", "microservices/a.probe", "/"})
    {
        SCOPED_TRACE(name);
        EXPECT_THROW(cleanProcessByName(name), Poco::InvalidArgumentException);
    }
}

} // namespace
} // namespace qrn::test
