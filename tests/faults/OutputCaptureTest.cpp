// The output of the microservices captured by quarn-host --output-dir: a
// file per program with stamped lines, or the host's stderr with the
// program's name in front of each line.
#include "FaultSupport.h"
#include "HttpClient.h"
#include "SupervisorTestSupport.h"

#include <Poco/File.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Path.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#ifndef _WIN32
#include <csignal>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace qrn::test {
namespace {

class OutputCaptureTest : public SupervisorTest
{
protected:
    void SetUp() override
    {
        SupervisorTest::SetUp();
#if defined(_WIN32)
        GTEST_SKIP() << "Windows: the output is not captured, the programs keep the host's streams";
#endif
    }

    // Writes a line on each stream, a line of 20,000 bytes (over the 16 KiB
    // bound), bytes that are no text, and a last line without its newline,
    // then exits; its relaunches do the same.
    std::string addTalker()
    {
        return addScript(nameOf("talker"), "#!/bin/sh\n"
                                           "echo 'to stdout'\n"
                                           "echo 'to stderr' >&2\n"
                                           "yes x | head -c 40000 | tr -d '\\n'; echo\n"
                                           "printf 'bell\\007end\\n'\n"
                                           "printf 'cut short'\n"
                                           "sleep 30\n");
    }

    std::unique_ptr<HostProcess> runHost(const std::string& outputDir)
    {
        auto host =
            std::make_unique<HostProcess>(QUARN_HOST,
                                          std::vector<std::string>{"--home", homePath, "--listen", "127.0.0.1:0",
                                                                   "--stop-grace", "0", "--output-dir", outputDir},
                                          home->child("host.log"));
        EXPECT_TRUE(host->waitFor("ready, reports to")) << host->log();
        return host;
    }

    static std::string read(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }
};

TEST_F(OutputCaptureTest, EachProgramGetsAFileOfStampedLines)
{
    const std::string talker = addTalker();
    // The host writes into a folder that exists; it never makes one.
    const std::string folder = home->mkdir("output");
    auto host = runHost(folder);
    const std::string file = folder + "/" + Poco::Path(talker).getFileName() + ".log";
    ASSERT_TRUE(eventually([&] { return read(file).find("out bell") != std::string::npos; })) << host->log();
    // The stop ends the program mid-line; its last bytes are written then.
    EXPECT_EQ(0, host->requestStop(std::chrono::seconds(30))) << host->log();
    const std::string text = read(file);

    std::istringstream lines(text);
    std::string line;
    int stamped = 0, pieces = 0;
    while (std::getline(lines, line))
    {
        // "YYYY-MM-DD HH:MM:SS.mmm out TEXT"
        ASSERT_GE(line.size(), 28u) << line;
        EXPECT_EQ('-', line[4]);
        EXPECT_EQ(':', line[13]);
        EXPECT_TRUE(line.compare(24, 4, "out ") == 0 || line.compare(24, 4, "err ") == 0 ||
                    line.compare(24, 5, "out+ ") == 0)
            << line;
        pieces += line.compare(24, 5, "out+ ") == 0 ? 1 : 0;
        ++stamped;
    }
    EXPECT_GE(stamped, 6);
    EXPECT_NE(std::string::npos, text.find(" out to stdout\n")) << text.substr(0, 300);
    EXPECT_NE(std::string::npos, text.find(" err to stderr\n"));
    EXPECT_EQ(1, pieces) << "the 20,000-byte line is one piece of 16 KiB and its rest";
    EXPECT_NE(std::string::npos, text.find(" out bell\\x07end\n"));
    EXPECT_NE(std::string::npos, text.find(" out cut short [no newline]\n"));
    EXPECT_EQ(std::string::npos, host->log().find("to stdout")) << "captured output also went to the host's streams";
}

TEST_F(OutputCaptureTest, DashPutsEachLineOnTheHostsStderrWithTheProgramsName)
{
    const std::string talker = addTalker();
    auto host = runHost("-");
    const std::string name = Poco::Path(talker).getFileName();
    ASSERT_TRUE(host->waitFor(name + ": out bell")) << host->log();
    EXPECT_EQ(0, host->requestStop(std::chrono::seconds(30))) << host->log();
    EXPECT_EQ(1u, host->count(name + ": out to stdout"));
    EXPECT_EQ(1u, host->count(name + ": err to stderr"));
    EXPECT_EQ(1u, host->count(name + ": out cut short [no newline]")) << host->log();
}

#ifndef _WIN32
/// quarn-host with its stderr a pipe whose reader the test holds back and
/// lets go, keeping all it read; stdout goes nowhere. Killed by pid if still
/// there at the end.
class HostOnHeldPipe
{
public:
    HostOnHeldPipe(const std::string& program, std::vector<std::string> args)
    {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        read_ = fds[0];
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0)
        {
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::dup2(fds[1], 2);
            ::execv(program.c_str(), argv.data());
            ::_exit(127);
        }
        ::close(fds[1]);
        reader_ = std::thread([this] { readLoop(); });
    }
    ~HostOnHeldPipe()
    {
        if (pid_ > 0 && !reaped_)
        {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status_, 0);
        }
        stop_ = true;
        reading_ = true;
        reader_.join();
        ::close(read_);
    }
    HostOnHeldPipe(const HostOnHeldPipe&) = delete;
    HostOnHeldPipe& operator=(const HostOnHeldPipe&) = delete;

    void reading(bool on) { reading_ = on; }
    std::string text() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return text_;
    }
    bool waitFor(const std::string& part, std::chrono::seconds deadline = std::chrono::seconds(30)) const
    {
        return eventually([&] { return text().find(part) != std::string::npos; }, deadline);
    }
    unsigned short port() const
    {
        const std::string t = text();
        const std::string marker = "listening on 127.0.0.1:";
        const auto at = t.find(marker);
        return at == std::string::npos ? 0 : static_cast<unsigned short>(std::atoi(t.c_str() + at + marker.size()));
    }
    /// Bytes in the pipe, and what it holds at most.
    int pipeHolds() const
    {
        int queued = 0;
        return ::ioctl(read_, FIONREAD, &queued) == 0 ? queued : -1;
    }
    int pipeSize() const { return ::fcntl(read_, F_GETPIPE_SZ); }
    /// SIGTERM, then the exit code within `deadline`; -1 when it was still
    /// running then (it is killed), -2 when a signal ended it.
    int stop(std::chrono::seconds deadline, std::chrono::milliseconds& took)
    {
        const auto began = std::chrono::steady_clock::now();
        ::kill(pid_, SIGTERM);
        const auto end = began + deadline;
        while (::waitpid(pid_, &status_, WNOHANG) == 0)
        {
            if (std::chrono::steady_clock::now() > end)
            {
                took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        reaped_ = true;
        took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
        return WIFEXITED(status_) ? WEXITSTATUS(status_) : -2;
    }

private:
    void readLoop()
    {
        char buffer[65536];
        while (!stop_)
        {
            if (!reading_)
            {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            pollfd p{read_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            const ssize_t n = ::read(read_, buffer, sizeof buffer);
            if (n <= 0)
                break;
            std::lock_guard<std::mutex> lock(mutex_);
            text_.append(buffer, static_cast<std::size_t>(n));
        }
    }

    pid_t pid_ = -1;
    int read_ = -1;
    int status_ = 0;
    bool reaped_ = false;
    std::atomic<bool> reading_{true};
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::string text_;
    std::thread reader_;
};
#endif

// With --output-dir - and a program that writes some 4,000 lines a second,
// a reader of the host's stderr that stops: neither the reports (whose
// lines are logged as they are answered) nor the supervisor nor the stop
// waits for it. What finds no room is dropped, counted in the status, and,
// when the reader comes back, said where it would have been; a reader that
// never comes back holds the exit up for no longer than its bound.
TEST_F(OutputCaptureTest, StderrNobodyReadsHoldsUpNeitherReportsNorTheStop)
{
#ifndef _WIN32
    struct Row
    {
        const char* name;
        bool readsAgain;
    };
    const Row rows[] = {{"the reader comes back", true}, {"the reader never comes back", false}};
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        freshHome();
        addScript(nameOf("chatty"), "#!/bin/sh\n"
                                    "i=0\n"
                                    "while :; do\n"
                                    "  j=0\n"
                                    "  while [ $j -lt 200 ]; do\n"
                                    "    echo \"line $i.$j of a program that logs each thing it does\"\n"
                                    "    j=$((j+1))\n"
                                    "  done\n"
                                    "  i=$((i+1))\n"
                                    "  sleep 0.05\n"
                                    "done\n");
        HostOnHeldPipe host(QUARN_HOST,
                            {"--home", homePath, "--listen", "127.0.0.1:0", "--stop-grace", "0", "--output-dir", "-"});
        ASSERT_TRUE(host.waitFor("ready, reports to")) << host.text().substr(0, 2000);
        ASSERT_TRUE(host.waitFor(": out line ")) << "the program's lines do not come";
        const unsigned short port = host.port();
        ASSERT_NE(0, port);
        host.reading(false);
        // Full: more than half its bytes (a pipe holds a page per write at
        // most, so it may be full short of its size), and no more taken for
        // a second while the program goes on writing.
        int last = -1;
        auto since = std::chrono::steady_clock::now();
        ASSERT_TRUE(eventually(
            [&] {
                const int now = host.pipeHolds();
                if (now != last)
                {
                    last = now;
                    since = std::chrono::steady_clock::now();
                }
                return now > host.pipeSize() / 2 && std::chrono::steady_clock::now() - since > std::chrono::seconds(1);
            },
            std::chrono::seconds(30)))
            << "the host's stderr never filled";

        // Each report logs a line: answered all the same.
        int answered = 0;
        for (int i = 0; i < 20; ++i)
        {
            try
            {
                const HttpReply reply =
                    httpGet(port,
                            "/index/api/all/report?" +
                                formOf(
                                    {{"ip", "127.0.0.1"}, {"port", "5001"}, {"type", "1"}, {"guid", "held-" + token}}));
                answered += reply.status == 200 ? 1 : 0;
            }
            catch (const std::exception& e)
            {
                ADD_FAILURE() << "report " << i << " not answered: " << e.what();
                break;
            }
        }
        EXPECT_EQ(20, answered);
        std::cout << "[ figures  ] " << row.name << ": " << answered << " of 20 reports answered" << std::endl;
        unsigned long long dropped = 0;
        EXPECT_TRUE(eventually(
            [&] {
                const HttpReply reply = httpGet(port, "/index/api/all/status");
                Poco::JSON::Parser parser;
                const auto status = parser.parse(reply.body).extract<Poco::JSON::Object::Ptr>();
                dropped = status->getObject("host")->getValue<unsigned long long>("stderr_lines_dropped");
                return dropped > 0;
            },
            std::chrono::seconds(30)))
            << "no line counted as dropped in the status";

        if (row.readsAgain)
        {
            host.reading(true);
            EXPECT_TRUE(host.waitFor(" lines dropped: stderr not read")) << "no note of the dropped lines";
        }
        std::chrono::milliseconds took{0};
        const int code = host.stop(std::chrono::seconds(60), took);
        std::cout << "[ figures  ] " << row.name << ": " << dropped << " lines dropped before the stop; exit " << code
                  << " " << took.count() << " ms after SIGTERM" << std::endl;
        EXPECT_EQ(0, code) << "-1: still running at the deadline, -2: ended by a signal";
        if (row.readsAgain)
        {
            EXPECT_TRUE(host.waitFor(" stopped\n")) << "the host's last line was not written";
        }
    }
#else
    GTEST_SKIP() << "Windows: the output is not captured, the programs keep the host's streams";
#endif
}

} // namespace
} // namespace qrn::test
