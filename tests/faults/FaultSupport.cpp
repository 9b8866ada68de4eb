/*
 * Shared, platform-neutral side of the fault-test helpers. The log queries read the host's log
 * file afresh through log() on every call: count() scans it line by line, waitFor() polls count()
 * and running(), and port() parses the listening line. rawSend() speaks to a server over a plain
 * TCP socket and fills a RawResult, whose status() parses the reply. Watchdog parks a thread on a
 * condition variable that its destructor signals.
 */
#include "FaultSupport.h"

#include <cctype>

#include "TempFolder.h"

#include <gtest/gtest.h>

#include <Poco/Net/ServerSocket.h>
#include <Poco/Pipe.h>
#include <Poco/PipeStream.h>
#include <Poco/StreamCopier.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>

#include <cstdlib>
#include <iostream>
#include <sstream>

namespace qrn::test {

// thread_ is declared last in the class, so mutex_, done_ and finished_ exist before the thread
// that uses them starts.
Watchdog::Watchdog(std::chrono::seconds deadline, std::string what, std::function<std::string()> diagnosis)
    : thread_([this, deadline, what, diagnosis] {
          std::unique_lock<std::mutex> lock(mutex_);
          // The predicate handles spurious wake-ups and a destructor that ran before this wait
          // began; false means the deadline passed with finished_ still unset.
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
    // The thread uses members of this object, so it must end before they are destroyed.
    thread_.join();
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
        // Counts once more before giving up: the host may have written the line between the count
        // above and its exit.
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
    // Searching backwards from the comma finds the last colon, so "listening on [::1]:8080, ..."
    // gives 8080 despite the colons in the address.
    const auto colon = text.rfind(':', comma);
    // Without a comma the line may be only half written, so the port is not taken yet.
    if (comma == std::string::npos || colon == std::string::npos || colon < at)
        return 0;
    return static_cast<unsigned short>(std::atoi(text.c_str() + colon + 1));
}

int RawResult::status() const
{
    // "HTTP/1.x NNN ..."
    if (reply.compare(0, 5, "HTTP/") != 0)
        return 0;
    const auto space = reply.find(' ');
    // "HTTP/1.1 404 Not Found" gives 404, as atoi stops at the next space.
    return space == std::string::npos ? 0 : std::atoi(reply.c_str() + space + 1);
}

RawResult rawSend(unsigned short port, const std::string& bytes, int waitMs, bool thenHalfClose)
{
    RawResult result;
    const auto begin = std::chrono::steady_clock::now();
    // Outside the try block: a refused connection throws to the caller instead of counting as
    // closed.
    Poco::Net::StreamSocket socket(Poco::Net::SocketAddress("127.0.0.1", port));
    try
    {
        if (!bytes.empty())
            socket.sendBytes(bytes.data(), static_cast<int>(bytes.size()));
        if (thenHalfClose)
            socket.shutdownSend();
    }
    catch (const Poco::Exception&)
    {
        // The server may refuse and close before it has read everything.
    }
    char buf[4096];
    const auto end = begin + std::chrono::milliseconds(waitMs);
    while (!result.closed)
    {
        // Recomputed each round, so a server that trickles bytes cannot stretch the total wait
        // beyond waitMs.
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(end - std::chrono::steady_clock::now());
        // A zero must not reach setReceiveTimeout: for a socket it means no timeout at all.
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

bool startsWithLogTime(const std::string& line)
{
    const std::string shape = "0000-00-00 00:00:00.000 "; // 0: any digit
    if (line.size() < shape.size())
        return false;
    for (std::size_t i = 0; i < shape.size(); ++i)
    {
        const bool digit = std::isdigit(static_cast<unsigned char>(line[i])) != 0;
        if (shape[i] == '0' ? !digit : line[i] != shape[i])
            return false;
    }
    return true;
}

bool portFree(unsigned short port)
{
    try
    {
        Poco::Net::ServerSocket socket;
        // False turns address reuse off.
        socket.bind(Poco::Net::SocketAddress("127.0.0.1", port), false);
        return true;
    }
    catch (const Poco::Exception&)
    {
        return false;
    }
}

void expectCleanExit(HostProcess& host, int code)
{
    // ASSERT returns from this function, so a hang is not reported a second time as a wrong exit
    // code.
    ASSERT_NE(HostProcess::hung, code) << "host still running " << exitDeadline.count() << " s after the stop request\n"
                                       << host.log();
    ASSERT_NE(HostProcess::signalled, code) << "a signal ended the host\n" << host.log();
    EXPECT_EQ(0, code) << host.log();
}

void readBothToEnd(Poco::Pipe& out, Poco::Pipe& err, std::string& outText, std::string& errText)
{
    std::thread errReader([&] {
        Poco::PipeInputStream errStream(err);
        Poco::StreamCopier::copyToString(errStream, errText);
    });
    Poco::PipeInputStream outStream(out);
    Poco::StreamCopier::copyToString(outStream, outText);
    // errText is complete only after the join.
    errReader.join();
}

} // namespace qrn::test
