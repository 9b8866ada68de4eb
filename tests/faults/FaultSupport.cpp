#include "FaultSupport.h"

#include "TempFolder.h"

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qrn::test {

Watchdog::Watchdog(std::chrono::seconds deadline, std::string what, std::function<std::string()> diagnosis)
    : thread_([this, deadline, what, diagnosis] {
          std::unique_lock<std::mutex> lock(mutex_);
          if (!done_.wait_for(lock, deadline, [this] { return finished_; }))
          {
              std::cerr << what << ": still running after " << deadline.count() << " s, deadlock suspected\n"
                        << (diagnosis ? diagnosis() : std::string()) << std::flush;
              std::abort();
          }
      })
{
}

Watchdog::~Watchdog()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        finished_ = true;
    }
    done_.notify_all();
    thread_.join();
}

namespace {

long statusField(const std::string& name)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, name.size() + 1, name + ":") == 0)
            return std::atol(line.c_str() + name.size() + 1);
    return -1;
}

} // namespace

long residentKiB()
{
    return statusField("VmRSS");
}

long peakResidentKiB()
{
    return statusField("VmHWM");
}

double cpuSeconds()
{
    // Fields 14 and 15 of /proc/self/stat, counted after the command name,
    // which may hold spaces.
    const std::string stat = readFile("/proc/self/stat");
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field;
    for (int i = 3; i < 14; ++i)
        rest >> field;
    unsigned long long user = 0;
    unsigned long long system = 0;
    rest >> user >> system;
    return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

HostProcess::HostProcess(const std::string& program, const std::vector<std::string>& args, std::string logFile)
    : logFile_(std::move(logFile))
{
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // fork+exec rather than Poco::Process, so that the log goes to a file
    // the failure messages can show.
    pid_ = ::fork();
    if (pid_ == 0)
    {
        const int fd = ::open(logFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0)
        {
            ::dup2(fd, 1);
            ::dup2(fd, 2);
        }
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
}

HostProcess::~HostProcess()
{
    if (pid_ > 0 && !reaped_)
    {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status_, 0);
    }
}

std::string HostProcess::log() const
{
    return readFile(logFile_);
}

std::size_t HostProcess::count(const std::string& part) const
{
    std::istringstream in(log());
    std::string line;
    std::size_t n = 0;
    while (std::getline(in, line))
        n += line.find(part) != std::string::npos ? 1 : 0;
    return n;
}

bool HostProcess::waitFor(const std::string& part, std::size_t n, std::chrono::milliseconds deadline)
{
    const auto end = std::chrono::steady_clock::now() + deadline;
    for (;;)
    {
        if (count(part) >= n)
            return true;
        if (!running() || std::chrono::steady_clock::now() >= end)
            return count(part) >= n;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

unsigned short HostProcess::port() const
{
    const std::string text = log();
    const std::string marker = "listening on ";
    const auto at = text.find(marker);
    if (at == std::string::npos)
        return 0;
    const auto comma = text.find(',', at);
    const auto colon = text.rfind(':', comma);
    if (comma == std::string::npos || colon == std::string::npos || colon < at)
        return 0;
    return static_cast<unsigned short>(std::atoi(text.c_str() + colon + 1));
}

bool HostProcess::running()
{
    if (reaped_)
        return false;
    if (::waitpid(pid_, &status_, WNOHANG) == pid_)
        reaped_ = true;
    return !reaped_;
}

int HostProcess::terminate(int sig, std::chrono::seconds deadline, std::chrono::milliseconds* took)
{
    const auto sent = std::chrono::steady_clock::now();
    if (running())
        ::kill(pid_, sig);
    const auto end = sent + deadline;
    while (running() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (took)
        *took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
    if (running())
    {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status_, 0);
        reaped_ = true;
        return -1;
    }
    return status_;
}

int RawResult::status() const
{
    // "HTTP/1.x NNN ..."
    if (reply.compare(0, 5, "HTTP/") != 0)
        return 0;
    const auto space = reply.find(' ');
    return space == std::string::npos ? 0 : std::atoi(reply.c_str() + space + 1);
}

RawResult rawSend(unsigned short port, const std::string& bytes, int waitMs)
{
    RawResult result;
    const auto begin = std::chrono::steady_clock::now();
    Poco::Net::StreamSocket socket(Poco::Net::SocketAddress("127.0.0.1", port));
    try
    {
        if (!bytes.empty())
            socket.sendBytes(bytes.data(), static_cast<int>(bytes.size()));
    }
    catch (const Poco::Exception&)
    {
        // The server may refuse and close before it has read everything.
    }
    char buf[4096];
    const auto end = begin + std::chrono::milliseconds(waitMs);
    while (!result.closed)
    {
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        socket.setReceiveTimeout(Poco::Timespan(left.count()));
        try
        {
            const int n = socket.receiveBytes(buf, sizeof buf);
            if (n <= 0)
                result.closed = true;
            else
                result.reply.append(buf, static_cast<std::size_t>(n));
        }
        catch (const Poco::TimeoutException&)
        {
            break;
        }
        catch (const Poco::Exception&)
        {
            // Reset by the server: closed as well.
            result.closed = true;
        }
    }
    result.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
    return result;
}

bool portFree(unsigned short port)
{
    try
    {
        Poco::Net::ServerSocket socket;
        socket.bind(Poco::Net::SocketAddress("127.0.0.1", port), false);
        return true;
    }
    catch (const Poco::Exception&)
    {
        return false;
    }
}

} // namespace qrn::test
