// quarn-host as a whole: started with microservices beside it and sent
// SIGTERM (on Windows, which has no SIGTERM to send: given its stop file), it
// ends them all and exits 0.
#include "SupervisorTestSupport.h"

#include <Poco/Process.h>

#include <cerrno>
#include <chrono>
#include <Poco/File.h>

#include <csignal>

#ifdef _WIN32
#include <Poco/File.h>
#include <Poco/Pipe.h>

#include <fstream>
#include <thread>
#else
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace qrn::test {
namespace {

// Shutdown waits for at most one watch period and then kills; the deadline
// only keeps a hung host from hanging the test.
constexpr auto exitDeadline = std::chrono::seconds(10);

#ifndef _WIN32
// fork+exec rather than Poco::Process, to send the host's log to a file
// that the failure messages can show.
pid_t launchHost(const std::vector<std::string>& args, const std::string& logFile)
{
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(QUARN_HOST));
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0)
    {
        const int fd = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0)
        {
            ::dup2(fd, 1);
            ::dup2(fd, 2);
        }
        ::execv(QUARN_HOST, argv.data());
        ::_exit(127);
    }
    return pid;
}
#endif

// The fixture's home folder and process sweep, for a host run in a process
// of its own.
class HostTest : public SupervisorTest
{};

#ifdef _WIN32
TEST_F(HostTest, EndsItsMicroservicesAndExitsZeroOnStopFile)
{
    const std::vector<std::string> programs = {
        addProbe(nameOf("a")),
        addProbe(nameOf("b")),
        addProbe(nameOf("c"), "exit 3"),
    };
    const std::string hostLog = home->child("host.log");
    const std::string stopFile = home->child("stop");
    // The host's output goes through a pipe into the log file, for the
    // failure messages.
    Poco::Pipe output;
    Poco::ProcessHandle host = Poco::Process::launch(QUARN_HOST,
                                                     {"--home", homePath, "--listen", "127.0.0.1:0", "--log-level",
                                                      "information", "--stop-file", stopFile},
                                                     nullptr, &output, &output);
    std::thread reader([&output, hostLog] {
        std::ofstream log(hostLog, std::ios::binary);
        char buf[4096];
        for (int n; (n = output.readBytes(buf, sizeof buf)) > 0;)
            log.write(buf, n).flush();
    });
    output.close(Poco::Pipe::CLOSE_WRITE);
    const auto joinReader = [&] {
        // The pipe ends once nothing of the home folder holds it.
        for (pid_t pid : processesUnder(homePath))
            endProcess(pid);
        if (host.tryWait() == -1)
        {
            Poco::Process::kill(host);
        }
        reader.join();
    };
    for (const auto& program : programs)
    {
        SCOPED_TRACE(program);
        const bool started = eventually(
            [&] {
                const auto starts = eventsOf(program, "start");
                return !starts.empty() && starts.back().number("ppid") == host.id();
            },
            std::chrono::seconds(20));
        if (!started)
            joinReader();
        ASSERT_TRUE(started) << readFile(hostLog);
    }
    // The one that exits has been relaunched at least once by the watch.
    if (!waitForStarts(programs[2], 2))
    {
        joinReader();
        FAIL() << "no relaunch\n" << readFile(hostLog);
    }

    const auto sent = std::chrono::steady_clock::now();
    home->write("stop", "");
    int status = -1;
    const bool exited = eventually([&] { return (status = host.tryWait()) != -1; }, exitDeadline);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
    const bool noneLeft = processesUnder(homePath).empty();
    joinReader();
    ASSERT_TRUE(exited) << "host still running " << exitDeadline.count() << " s after its stop file\n"
                        << readFile(hostLog);
    RecordProperty("shutdown_ms", static_cast<int>(took.count()));
    EXPECT_EQ(status, 0) << readFile(hostLog);
    EXPECT_TRUE(noneLeft) << readFile(hostLog);
    const std::string text = readFile(hostLog);
    for (const auto& program : {programs[0], programs[1]})
        EXPECT_NE(text.find("microservice " + fileName(program) + " running, stop it"), std::string::npos) << text;
}
#else
// Without a grace, the kill at once: nothing is asked to end. With one, every
// program's group first gets SIGTERM: one that ends on it has done so by
// itself (its probe logs the signal), one that ignores it is killed once
// the grace is over.
TEST_F(HostTest, EndsItsMicroservicesAndExitsZeroOnSigterm)
{
    struct Row
    {
        const char* grace;
        bool asked;
    };
    for (const Row row : {Row{"0", false}, Row{"1", true}})
    {
        SCOPED_TRACE(std::string("--stop-grace ") + row.grace);
        const std::string tag = row.asked ? "g" : "k";
        const std::vector<std::string> programs = {
            addProbe(nameOf("a" + tag)),
            addProbe(nameOf("b" + tag), "ignore-term"),
            addProbe(nameOf("c" + tag), "exit 3"),
        };
        const std::string hostLog = home->child("host-" + tag + ".log");
        const pid_t host = launchHost({"--home", homePath, "--listen", "127.0.0.1:0", "--log-level", "information",
                                       "--stop-grace", row.grace},
                                      hostLog);
        ASSERT_GT(host, 0);
        for (const auto& program : programs)
        {
            SCOPED_TRACE(program);
            ASSERT_TRUE(eventually(
                [&] {
                    const auto starts = eventsOf(program, "start");
                    return !starts.empty() && starts.back().number("ppid") == host;
                },
                std::chrono::seconds(20)))
                << readFile(hostLog);
        }
        // The one that exits has been relaunched at least once by the watch.
        ASSERT_TRUE(waitForStarts(programs[2], 2)) << readFile(hostLog);

        const auto sent = std::chrono::steady_clock::now();
        ASSERT_EQ(::kill(host, SIGTERM), 0);
        int status = 0;
        const bool exited = eventually([&] { return ::waitpid(host, &status, WNOHANG) == host; }, exitDeadline);
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
        if (!exited)
        {
            ::kill(host, SIGKILL);
            ::waitpid(host, &status, 0);
            FAIL() << "host still running " << exitDeadline.count() << " s after SIGTERM\n" << readFile(hostLog);
        }
        RecordProperty(std::string("shutdown_ms_grace_") + row.grace, static_cast<int>(took.count()));
        ASSERT_TRUE(WIFEXITED(status)) << "status " << status << "\n" << readFile(hostLog);
        EXPECT_EQ(WEXITSTATUS(status), 0) << readFile(hostLog);
        // The host reaped what it killed before it exited: nothing of the home
        // folder runs, and nothing was handed to init.
        EXPECT_TRUE(eventually([&] { return processesUnder(homePath).empty(); })) << readFile(hostLog);
        EXPECT_EQ(row.asked, !eventsOf(programs[0], "term").empty()) << readFile(hostLog);
        const std::string text = readFile(hostLog);
        for (const auto& program : {programs[0], programs[1]})
            EXPECT_NE(text.find("microservice " + fileName(program) + " running, stop it"), std::string::npos) << text;
        if (row.asked)
        {
            // Only the one that ignored SIGTERM waited out the grace.
            EXPECT_NE(text.find("microservice " + fileName(programs[1]) + " did not end within 1000 ms, kill it"),
                      std::string::npos)
                << text;
            EXPECT_EQ(text.find("microservice " + fileName(programs[0]) + " did not end"), std::string::npos) << text;
            EXPECT_GE(took, std::chrono::milliseconds(1000));
        }
        for (const auto& program : programs)
            Poco::File(program).remove();
    }
}
#endif

} // namespace
} // namespace qrn::test
