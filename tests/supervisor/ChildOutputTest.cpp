// The capture of the children's output: what reaches the log for the bytes a
// program writes, the rotation, the host's stderr as the target, output that
// cannot be written, and many children on the one reader thread. The bytes
// come from real children (sh started with the pipes as its streams) or, where
// the cut between two reads matters, are written by the test itself into the
// child's ends, with a flush after each write so that each is one read.
#include "supervisor/ChildOutput.h"

#include "base/LineWriter.h"
#include "LogCapture.h"
#include "SupervisorTestSupport.h"
#include "TempFolder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace qrn::test {
namespace {

// Starts `sh -c script` with the pipes as its stdout and stderr, then
// closes the host's copies as the supervisor does.
pid_t spawnShell(ChildOutput::Pipes& pipes, const std::string& script)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipes.out, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pipes.err, STDERR_FILENO);
    std::string sh = "sh", c = "-c", text = script;
    char* argv[] = {sh.data(), c.data(), text.data(), nullptr};
    pid_t pid = -1;
    const int error = ::posix_spawn(&pid, "/bin/sh", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ChildOutput::closeChildEnds(pipes);
    EXPECT_EQ(error, 0) << std::strerror(error);
    return error == 0 ? pid : -1;
}

// The child's exit code, or -1 if it has not exited within `deadline` (it is
// killed then).
int waitExit(pid_t pid, std::chrono::seconds deadline = std::chrono::seconds(60))
{
    const auto end = std::chrono::steady_clock::now() + deadline;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0)
    {
        if (std::chrono::steady_clock::now() > end)
        {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void writeAll(int fd, const std::string& bytes)
{
    std::size_t done = 0;
    while (done < bytes.size())
    {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        ASSERT_GT(n, 0) << std::strerror(errno);
        done += std::size_t(n);
    }
}

std::vector<std::string> splitLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The lines of a log file without their time stamps ("out text"), after
// checking that each starts with a well-formed local time close to now.
std::vector<std::string> logLines(const std::string& path)
{
    static const std::regex stamped(R"(^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)\.\d{3} (.*)$)");
    std::vector<std::string> result;
    for (const std::string& line : splitLines(readFile(path)))
    {
        std::smatch m;
        if (!std::regex_match(line, m, stamped))
        {
            ADD_FAILURE() << "line without a time stamp: " << line;
            continue;
        }
        std::tm tm{};
        EXPECT_NE(::strptime(m[1].str().c_str(), "%Y-%m-%d %H:%M:%S", &tm), nullptr);
        tm.tm_isdst = -1;
        EXPECT_LE(std::abs(std::difftime(std::mktime(&tm), std::time(nullptr))), 300.0)
            << "not local time now: " << line;
        result.push_back(m[2].str());
    }
    return result;
}

// Only the lines of one stream ("out" also takes "out+").
std::vector<std::string> ofStream(const std::vector<std::string>& lines, const std::string& stream)
{
    std::vector<std::string> result;
    for (const std::string& line : lines)
        if (line.compare(0, stream.size(), stream) == 0 && line.size() > stream.size() &&
            (line[stream.size()] == ' ' || line[stream.size()] == '+'))
            result.push_back(line);
    return result;
}

bool exists(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

std::size_t fileSize(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? std::size_t(st.st_size) : 0;
}

// What a stream gets, written by the test as one read each.
struct Write
{
    int stream; // 1 out, 2 err
    std::string bytes;
};

struct TextCase
{
    const char* what;
    std::size_t maxLine;
    std::vector<Write> writes;
    std::vector<std::string> out; // expected, in order, with the stream's name
    std::vector<std::string> err;
};

TEST(ChildOutput, TextOfTheStreams)
{
    const std::string a16(16, 'a'), b16(16, 'b');
    const std::vector<TextCase> cases = {
        {"lines on both streams, in order per stream",
         1024,
         {{1, "one\ntwo\n"}, {2, "first\n"}, {1, "three\n"}, {2, "second\n"}},
         {"out one", "out two", "out three"},
         {"err first", "err second"}},
        {"a line is whole until a read ends it",
         1024,
         {{1, "sta"}, {1, "rt and "}, {1, "end\nnext"}, {1, "\n"}},
         {"out start and end", "out next"},
         {}},
        {"a line over the bound in marked pieces; one of exactly the bound is whole",
         16,
         {{1, a16 + b16 + "cc\n" + a16 + "\n"}},
         {"out+ " + a16, "out+ " + b16, "out cc", "out " + a16},
         {}},
        {"a program that never ends its line is written at the bound",
         16,
         {{2, a16}, {2, b16}, {2, "z"}},
         {},
         {"err+ " + a16, "err+ " + b16, "err z [no newline]"}},
        {"control bytes and bytes that are no UTF-8 escaped, tab and UTF-8 kept",
         1024,
         {{1, std::string("a\001b\033[31mred\ttab\x7f\xff\n", 18)},
          {1, "caf\xc3\xa9 \xe2\x82\xac\n"},
          {1, "overlong \xc0\x80 surrogate \xed\xa0\x80 c1 \xc2\x9b\n"},
          {1, std::string("nul \0 cr\rx\r\n", 12)}},
         {"out a\\x01b\\x1B[31mred\ttab\\x7F\\xFF", "out caf\xc3\xa9 \xe2\x82\xac",
          "out overlong \\xC0\\x80 surrogate \\xED\\xA0\\x80 c1 \\xC2\\x9B", "out nul \\x00 cr\\x0Dx"},
         {}},
        {"a character cut by a read is joined; one cut by the end is escaped",
         1024,
         {{1, "caf\xc3"}, {1, "\xa9\n"}, {1, "euro \xe2\x82"}, {1, "\n"}, {2, "end \xe2"}},
         {"out caf\xc3\xa9", "out euro \\xE2\\x82"},
         {"err end \\xE2 [no newline]"}},
        {"a piece never cuts a character or an escape",
         16,
         {{1, std::string(15, 'a') + "\xc3\xa9\n"}, {1, std::string(13, 'b') + "\x01\n"}},
         {"out+ " + std::string(15, 'a'), "out \xc3\xa9", "out+ " + std::string(13, 'b'), "out \\x01"},
         {}},
        {"the end of the stream in mid-line",
         1024,
         {{1, "whole\npartial"}, {2, "only part"}},
         {"out whole", "out partial [no newline]"},
         {"err only part [no newline]"}},
    };
    for (const TextCase& c : cases)
    {
        SCOPED_TRACE(c.what);
        TempFolder home;
        {
            ChildOutputSettings settings;
            settings.dir = home.child("logs");
            settings.maxLine = c.maxLine;
            ChildOutput output(settings);
            ChildOutput::Pipes pipes = output.open("/srv/ms/writer");
            ASSERT_GT(pipes.out, 2);
            ASSERT_GT(pipes.err, 2);
            for (const Write& w : c.writes)
            {
                writeAll(w.stream == 1 ? pipes.out : pipes.err, w.bytes);
                output.flush();
            }
            ChildOutput::closeChildEnds(pipes);
            EXPECT_EQ(pipes.out, -1);
            output.flush();
            const std::vector<std::string> lines = logLines(home.child("logs/writer.log"));
            EXPECT_EQ(ofStream(lines, "out"), c.out);
            EXPECT_EQ(ofStream(lines, "err"), c.err);
            EXPECT_EQ(lines.size(), c.out.size() + c.err.size()) << readFile(home.child("logs/writer.log"));
        }
    }
}

TEST(ChildOutput, RealChildrenOfOneProgramShareItsFile)
{
    TempFolder home;
    ChildOutputSettings settings;
    settings.dir = home.child("logs");
    ChildOutput output(settings);
    // Started after the pipes of the first run were made, and still running
    // when that run exits: had it inherited their write ends, the first
    // run's pipes would not reach their end and its last line would wait.
    ChildOutput::Pipes other = output.open("sleeper");
    const std::string go = home.child("go");
    ChildOutput::Pipes pipes = output.open(home.child("microservices/chatty"));
    const pid_t sleeper = spawnShell(other, "while [ ! -e " + go + " ]; do sleep 0.05; done; echo woke");
    ASSERT_GT(sleeper, 0);
    // A relaunch: the second run writes on after the first.
    for (const char* run : {"1", "2"})
    {
        if (std::string(run) == "2")
            pipes = output.open(home.child("microservices/chatty"));
        const pid_t pid = spawnShell(pipes, std::string("echo run ") + run + "; echo warn " + run +
                                                " >&2; printf 'tail %s' " + run + "; exit 3");
        ASSERT_GT(pid, 0);
        EXPECT_EQ(waitExit(pid), 3);
    }
    output.flush();
    const std::vector<std::string> lines = logLines(home.child("logs/chatty.log"));
    EXPECT_EQ(ofStream(lines, "out"), (std::vector<std::string>{"out run 1", "out tail 1 [no newline]", "out run 2",
                                                                "out tail 2 [no newline]"}));
    EXPECT_EQ(ofStream(lines, "err"), (std::vector<std::string>{"err warn 1", "err warn 2"}));
    home.write("go", "");
    EXPECT_EQ(waitExit(sleeper), 0);
    output.flush();
    EXPECT_EQ(logLines(home.child("logs/sleeper.log")), std::vector<std::string>{"out woke"});
}

// A released launch's pipes are closed on the host's side once what they
// hold is read, though something (here the test itself) still holds their
// write ends; the pipes of another launch are not touched.
TEST(ChildOutput, ReleasedLaunchesPipesCloseThoughTheirWriteEndsAreStillHeld)
{
    TempFolder home;
    ChildOutputSettings settings;
    settings.dir = home.child("logs");
    ChildOutput output(settings);
    ChildOutput::Pipes released = output.open(home.child("microservices/held"), 5);
    ChildOutput::Pipes kept = output.open(home.child("microservices/other"), 6);
    ASSERT_GE(released.out, 0);
    ASSERT_GE(kept.out, 0);
    writeAll(released.out, "written before\n");
    output.release(5);
    output.flush();
    struct sigaction ignore = {}, previous = {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &previous);
    struct Row
    {
        const char* name;
        int fd;
        bool readEndOpen;
    };
    const Row rows[] = {
        {"released launch, out", released.out, false},
        {"released launch, err", released.err, false},
        {"other launch, out", kept.out, true},
        {"other launch, err", kept.err, true},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        errno = 0;
        const ssize_t n = ::write(row.fd, "x\n", 2);
        EXPECT_EQ(row.readEndOpen, n == 2) << std::strerror(errno);
        if (!row.readEndOpen)
        {
            EXPECT_EQ(EPIPE, errno);
        }
    }
    ::sigaction(SIGPIPE, &previous, nullptr);
    ChildOutput::closeChildEnds(released);
    ChildOutput::closeChildEnds(kept);
    output.flush();
    EXPECT_EQ(logLines(home.child("logs/held.log")), std::vector<std::string>{"out written before"});
}

TEST(ChildOutput, RotationKeepsTheNewestLinesInBoundedFiles)
{
    for (const int keep : {0, 2, 3})
    {
        SCOPED_TRACE("keepFiles " + std::to_string(keep));
        TempFolder home;
        ChildOutputSettings settings;
        settings.dir = home.path();
        settings.rotateBytes = 4096;
        settings.keepFiles = keep;
        ChildOutput output(settings);
        ChildOutput::Pipes pipes = output.open("rotor");
        // 400 numbered lines of about 100 bytes: ten times the bound.
        for (int i = 0; i < 400; i += 20)
        {
            std::string chunk;
            for (int j = i; j < i + 20; ++j)
                chunk += "line " + std::to_string(j) + " " + std::string(80, 'x') + "\n";
            writeAll(pipes.out, chunk);
            output.flush();
        }
        ChildOutput::closeChildEnds(pipes);
        output.flush();

        const std::string log = home.child("rotor.log");
        EXPECT_FALSE(exists(log + "." + std::to_string(keep + 1)));
        // Oldest first: the numbers run on without a gap from .N through .1
        // to the current file, which ends with the last line.
        std::vector<int> numbers;
        for (int i = keep; i >= 0; --i)
        {
            const std::string path = i == 0 ? log : log + "." + std::to_string(i);
            ASSERT_TRUE(exists(path)) << path;
            EXPECT_LE(fileSize(path), settings.rotateBytes) << path;
            if (i > 0)
            {
                EXPECT_GT(fileSize(path), settings.rotateBytes / 2) << path;
            }
            for (const std::string& line : logLines(path))
                numbers.push_back(std::stoi(line.substr(std::string("out line ").size())));
        }
        ASSERT_FALSE(numbers.empty());
        EXPECT_EQ(numbers.back(), 399);
        for (std::size_t i = 1; i < numbers.size(); ++i)
            ASSERT_EQ(numbers[i], numbers[i - 1] + 1) << "at " << i;
    }
}

// Points fd 2 somewhere else for the life of the object.
class StderrTo
{
public:
    explicit StderrTo(int fd) : saved_(::dup(STDERR_FILENO)) { ::dup2(fd, STDERR_FILENO); }
    ~StderrTo()
    {
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
    }

private:
    int saved_;
};

TEST(ChildOutput, HostStderrGetsNamedLines)
{
    TempFolder home;
    const std::string captured = home.child("stderr.txt");
    const int fd = ::open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
    ASSERT_GE(fd, 0);
    {
        StderrTo redirect(fd);
        ChildOutputSettings settings;
        settings.dir = "-";
        settings.maxLine = 16;
        ChildOutput output(settings);
        ChildOutput::Pipes ping = output.open("/ms/ping");
        ChildOutput::Pipes pong = output.open("/ms/pong");
        const pid_t a = spawnShell(ping, "echo hello; echo 'bad \001' >&2");
        const pid_t b = spawnShell(pong, "printf '%s\\n' 0123456789abcdefXY; printf 'cut'");
        EXPECT_EQ(waitExit(a), 0);
        EXPECT_EQ(waitExit(b), 0);
        output.flush();
        // The lines are with the writer of stderr: written before stderr is
        // given back.
        EXPECT_TRUE(LineWriter::standardError().flush(std::chrono::seconds(20)));
    }
    ::close(fd);
    const std::vector<std::string> lines = splitLines(readFile(captured));
    std::vector<std::string> ping, pong;
    for (const std::string& line : lines)
        (line.rfind("ping: ", 0) == 0 ? ping : pong).push_back(line);
    std::sort(ping.begin(), ping.end()); // out and err are two pipes: no order between them
    EXPECT_EQ(ping, (std::vector<std::string>{"ping: err bad \\x01", "ping: out hello"}));
    EXPECT_EQ(pong,
              (std::vector<std::string>{"pong: out+ 0123456789abcdef", "pong: out XY", "pong: out cut [no newline]"}));
}

// Output that cannot be written must cost the lines, never the child: it
// writes far more than a pipe holds and must still exit, and the host says
// once what is wrong.
TEST(ChildOutput, UnwritableOutputIsDroppedWithoutBlockingTheChild)
{
    struct Case
    {
        const char* what;
        bool stderrPipe; // else a folder that cannot be made
        const char* error;
    };
    const Case cases[] = {
        {"the folder cannot be made", false, "cannot open"},
        {"the host's stderr is a pipe nobody reads", true, "cannot write to stderr"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        TempFolder home;
        const std::string blocker = home.write("file", "a file where the folder would be");
        int stuck[2] = {-1, -1};
        ASSERT_EQ(::pipe(stuck), 0);
        LogCapture log;
        {
            std::unique_ptr<StderrTo> redirect;
            if (c.stderrPipe)
                redirect = std::make_unique<StderrTo>(stuck[1]);
            ChildOutputSettings settings;
            settings.dir = c.stderrPipe ? "-" : blocker + "/logs";
            ChildOutput output(settings);
            ChildOutput::Pipes pipes = output.open("flood");
            // 1 MiB on each stream, sixteen pipes' worth.
            const pid_t pid = spawnShell(pipes, "i=0; while [ $i -lt 2048 ]; do "
                                                "printf '%0511d\\n' $i; printf '%0511d\\n' $i >&2; i=$((i+1)); done");
            EXPECT_EQ(waitExit(pid), 0) << "the child did not finish";
            output.flush();
            if (c.stderrPipe)
            {
                // What the writer of stderr still holds for the pipe nobody
                // reads is given up on, counted, before stderr is given back.
                const unsigned long long before = LineWriter::standardError().dropped();
                EXPECT_FALSE(LineWriter::standardError().flush(std::chrono::milliseconds(300)));
                EXPECT_GT(LineWriter::standardError().dropped(), before);
            }
        }
        ::close(stuck[0]);
        ::close(stuck[1]);
        EXPECT_EQ(log.count(c.error, Poco::Message::PRIO_ERROR), 1u) << log.dump();
        EXPECT_EQ(log.count("output of flood", Poco::Message::PRIO_ERROR), 1u) << log.dump();
        EXPECT_GE(log.count("bytes dropped", Poco::Message::PRIO_WARNING), 1u) << log.dump();
    }
}

TEST(ChildOutput, FiftyChildrenOnOneReaderThread)
{
    constexpr int children = 50;
    TempFolder home;
    ChildOutputSettings settings;
    settings.dir = home.path();
    ChildOutput output(settings);
    // Counted with the reader running: fifty children must add no thread.
    // (One of slack: a sanitizer's runtime starts a thread of its own at a
    // time of its choosing.)
    const std::size_t before = threadCount();
    std::vector<pid_t> pids;
    for (int i = 0; i < children; ++i)
    {
        ChildOutput::Pipes pipes = output.open("/ms/child" + std::to_string(i));
        // They wait until the count is taken, so that all are running then.
        const pid_t pid = spawnShell(pipes, "i=0; while [ $i -lt 20 ]; do echo \"line $i\"; i=$((i+1)); done; "
                                            "while [ ! -e " +
                                                home.child("go") +
                                                " ]; do sleep 0.05; done; "
                                                "echo done >&2");
        ASSERT_GT(pid, 0);
        pids.push_back(pid);
    }
    EXPECT_LE(threadCount(), before + 1);
    home.write("go", "");
    for (const pid_t pid : pids)
        EXPECT_EQ(waitExit(pid), 0);
    output.flush();
    std::vector<std::string> expected;
    for (int i = 0; i < 20; ++i)
        expected.push_back("out line " + std::to_string(i));
    for (int i = 0; i < children; ++i)
    {
        SCOPED_TRACE("child " + std::to_string(i));
        const std::vector<std::string> lines = logLines(home.child("child" + std::to_string(i) + ".log"));
        EXPECT_EQ(ofStream(lines, "out"), expected);
        EXPECT_EQ(ofStream(lines, "err"), std::vector<std::string>{"err done"});
    }
}

TEST(ChildOutput, LogNameOfAProgram)
{
    const std::pair<const char*, const char*> cases[] = {
        {"/srv/microservices/ping", "ping"},
        {"C:\\quarn\\microservices\\Pong.EXE", "Pong"},
        {"relative/we ird$name.sh", "we_ird_name.sh"},
        {"..", "program.."},
        {"", "program"},
        {"/srv/\xc3\xa9t\xc3\xa9", "__t__"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ChildOutput::logNameOf(c.first), c.second) << c.first;
}

} // namespace
} // namespace qrn::test
