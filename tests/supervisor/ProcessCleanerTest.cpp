// cleanProcessByName on real processes: what it ends, and what it must
// leave alone.
#include "SupervisorTestSupport.h"

#include "ProcessCleaner.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Process.h>

#include <csignal>
#include <iostream>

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
        bool relative; // started by a path relative to its folder
        std::vector<std::string> wordsBefore; // argv before the script's path
    };
    const Row rows[] = {
        {"env sh", "#!/usr/bin/env sh", false, false, {"sh"}},
        {"env sh, started by a relative path", "#!/usr/bin/env sh", false, true, {"sh"}},
        {"env -S with options, assignments and the interpreter's own option",
         "#!/usr/bin/env -S -i PATH=/usr/bin:/bin QRN_ROW='a b' sh -e", false, false, {"sh", "-e"}},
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
        const std::string target = home->write(
            "one/" + name, row.python ? std::string(row.firstLine) + "\n" + pythonBody : blockingScript(false, row.firstLine),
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
        const std::string reader = home->write("one/" + nameOf("reader"), blockingScript(false, "#!/usr/bin/env sh"), true);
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
        Poco::ProcessHandle theirCopy = launchReady(
            theirs, row.script, {"--reuid=nobody", "--regid=nogroup", "--clear-groups", theirs}, {}, "/usr/bin/setpriv");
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
