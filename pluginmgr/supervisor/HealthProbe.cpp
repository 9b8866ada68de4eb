/*
 * Runs many connect or HTTP checks at once on non-blocking sockets. start opens a socket, begins
 * its connect and registers it in the poll set; step polls all of them, moves each ready one from
 * connecting through sending to reading, and then fails those past their deadline. Every ending
 * goes into a list of finished results, which step hands out and empties. Nothing here locks, so
 * start, step and inFlight must not run at the same time.
 */
#include "supervisor/HealthProbe.h"

#include "supervisor/ProgramHealth.h"

#include <Poco/Error.h>
#include <Poco/Exception.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/PollSet.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <sys/types.h>

#if !defined(_WIN32)
#include <sys/socket.h>
#endif

namespace qrn {

namespace {

using Clock = std::chrono::steady_clock;

// A status line longer than this is no status line: a program that sends
// something else without end must not make the host hold it.
constexpr std::size_t maxStatusLine = 1024;

#if defined(MSG_NOSIGNAL)
// A program that closes while the request is sent must not end the host.
constexpr int sendFlags = MSG_NOSIGNAL;
#else
constexpr int sendFlags = 0;
#endif

// Fits a system message into the middle of a log line: "Connection refused.\n" becomes "connection
// refused". Text made only of the trailing characters comes back empty.
std::string lowerFirst(std::string text)
{
    if (!text.empty())
        text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
        text.pop_back();
    return text;
}

std::string errorText(int code)
{
    const std::string text = lowerFirst(Poco::Error::getMessage(code));
    return text.empty() ? "error " + std::to_string(code) : text;
}

// A system error code gives the plainest text, so it goes first. displayText stands in for an
// empty message because it holds at least the exception's name.
std::string exceptionText(const Poco::Exception& e)
{
    if (e.code() != 0)
        return errorText(e.code());
    return lowerFirst(e.message().empty() ? e.displayText() : e.message());
}

} // namespace

struct HealthProbes::Impl
{
    enum class Phase
    {
        connecting,
        sending,
        reading,
    };
    struct Probe
    {
        Request request;
        Poco::Net::StreamSocket socket;
        Phase phase = Phase::connecting;
        Clock::time_point deadline;
        std::string out;
        std::size_t sent = 0;
        std::string in;
    };

    Poco::Net::PollSet pollSet;
    // A Poco socket compares by its shared implementation, so the key, the copy in the probe and
    // the one the poll set returns all find the same entry.
    std::map<Poco::Net::Socket, Probe> probes;
    std::vector<Result> finished;

    // The one way out for a registered probe; an empty `failure` is a pass. It erases the entry,
    // so the iterator and any reference to the probe are dead afterwards and callers touch neither
    // again.
    void finish(std::map<Poco::Net::Socket, Probe>::iterator it, std::string failure)
    {
        finished.push_back(Result{it->second.request.id, std::move(failure)});
        try
        {
            // Removed before the close, while the socket still has the descriptor the poll set
            // knows it by.
            pollSet.remove(it->first);
            it->second.socket.close();
        }
        catch (const Poco::Exception&)
        {
            // Closed already: nothing is left to let go of.
        }
        probes.erase(it);
    }

    // Sends what it can of the rest of the request, once a poll said the
    // socket takes some; true once all of it is out.
    static bool sendSome(Probe& probe)
    {
        const int n = probe.socket.sendBytes(probe.out.data() + probe.sent,
                                             static_cast<int>(probe.out.size() - probe.sent), sendFlags);
        // A short write is normal on a non-blocking socket: with 100 bytes to go and 60 taken,
        // sent stays at 60 and the next poll resumes there.
        if (n > 0)
            probe.sent += static_cast<std::size_t>(n);
        return probe.sent >= probe.out.size();
    }

    // One read of the socket a poll found readable (so it does not block):
    // the failure text when the probe ends here, none while the status line
    // is not complete.
    static std::optional<std::string> readSome(Probe& probe)
    {
        char buffer[512];
        const int n = probe.socket.receiveBytes(buffer, sizeof buffer);
        if (n < 0)
            return std::nullopt;
        if (n == 0)
            return std::string("connection closed before a status line");
        probe.in.append(buffer, static_cast<std::size_t>(n));
        const std::size_t end = probe.in.find('\n');
        if (end != std::string::npos)
            return judgeStatusLine(probe.in.substr(0, end));
        // Checked after each read, so the buffer holds at most 1536 bytes: up to 1024 kept from
        // before and one read of 512.
        if (probe.in.size() > maxStatusLine)
            return std::string("no HTTP status line");
        return std::nullopt;
    }

    // One socket the poll named, `mode` what it is ready for.
    void advance(std::map<Poco::Net::Socket, Probe>::iterator it, int mode)
    {
        Probe& probe = it->second;
        try
        {
            if (probe.phase == Phase::connecting)
            {
                // The outcome of a non-blocking connect is kept as the socket's pending error; a
                // poll that wakes does not by itself mean success.
                const int error = probe.socket.impl()->socketError();
                if (error != 0)
                    return finish(it, errorText(error));
                if ((mode & Poco::Net::PollSet::POLL_WRITE) == 0)
                    return finish(it, "connection failed");
                if (probe.request.kind == HealthProbe::Kind::tcp)
                    return finish(it, "");
                probe.phase = Phase::sending;
            }
            if (probe.phase == Phase::sending)
            {
                if (!sendSome(probe))
                    return;
                probe.phase = Phase::reading;
                // An idle socket is nearly always writable, so leaving POLL_WRITE on would end
                // each poll at once while the answer is awaited.
                pollSet.update(probe.socket, Poco::Net::PollSet::POLL_READ | Poco::Net::PollSet::POLL_ERROR);
                return;
            }
            if (std::optional<std::string> verdict = readSome(probe))
                finish(it, std::move(*verdict));
        }
        catch (const Poco::Exception& e)
        {
            finish(it, exceptionText(e));
        }
    }
};

HealthProbes::HealthProbes() : impl_(std::make_unique<Impl>())
{
}

HealthProbes::~HealthProbes() = default;

std::size_t HealthProbes::inFlight() const
{
    return impl_->probes.size();
}

bool HealthProbes::start(const Request& request, TimePoint now)
{
    if (impl_->probes.size() >= maxInFlight)
        return false;
    Impl::Probe probe;
    probe.request = request;
    // One deadline for the whole probe, not renewed by a phase: with 2000 ms and a connect that
    // took 1500, 500 remain for the status line.
    probe.deadline = now + request.timeout;
    if (request.kind == HealthProbe::Kind::http)
        probe.out = requestText(request.path, request.ip, request.port);
    try
    {
        // Parsing as an IPAddress refuses host names, so no name lookup can block the thread.
        const Poco::Net::SocketAddress address(Poco::Net::IPAddress(request.ip), request.port);
        probe.socket = Poco::Net::StreamSocket(address.family());
        probe.socket.connectNB(address);
    }
    catch (const Poco::Net::InvalidAddressException&)
    {
        impl_->finished.push_back(Result{request.id, "address " + request.ip + " is no IP address"});
        return true;
    }
    catch (const Poco::Exception& e)
    {
        impl_->finished.push_back(Result{request.id, exceptionText(e)});
        return true;
    }
    const Poco::Net::Socket key = probe.socket;
    impl_->pollSet.add(key, Poco::Net::PollSet::POLL_WRITE | Poco::Net::PollSet::POLL_ERROR);
    impl_->probes.emplace(key, std::move(probe));
    return true;
}

std::vector<HealthProbes::Result> HealthProbes::step(std::chrono::milliseconds wait)
{
    if (impl_->probes.empty() || !impl_->finished.empty())
        wait = std::chrono::milliseconds(0);
    const auto now = Clock::now();
    // Cut to the nearest deadline so a timeout is told on time; one already past counts as zero,
    // since a negative wait must not reach the poll.
    for (const auto& one : impl_->probes)
        wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::max(one.second.deadline - now, Clock::duration(0))));
    if (!impl_->probes.empty())
    {
        Poco::Net::PollSet::SocketModeMap ready;
        try
        {
            ready = impl_->pollSet.poll(Poco::Timespan(static_cast<long>(wait.count() / 1000),
                                                       static_cast<long>((wait.count() % 1000) * 1000)));
        }
        catch (const Poco::Exception&)
        {
            // An interrupted wait: the deadlines below still hold.
        }
        for (const auto& one : ready)
        {
            const auto it = impl_->probes.find(one.first);
            if (it != impl_->probes.end())
                impl_->advance(it, one.second);
        }
    }
    // Deadlines come after the ready sockets, so an answer that arrived just in time still counts.
    const auto after = Clock::now();
    for (auto it = impl_->probes.begin(); it != impl_->probes.end();)
    {
        const auto next = std::next(it);
        if (after >= it->second.deadline)
        {
            const std::string within = " within " + durationText(it->second.request.timeout);
            impl_->finish(it, it->second.phase == Impl::Phase::connecting ? "not connected" + within
                                                                          : "no status line" + within);
        }
        it = next;
    }
    std::vector<Result> out;
    out.swap(impl_->finished);
    return out;
}

std::string HealthProbes::requestText(const std::string& path, const std::string& ip, unsigned short port)
{
    // Bytes that would end the request line early are escaped, so a path
    // in a settings file can only ever name a path.
    std::string target = "/";
    for (const char c : path)
    {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte >= 0x7f)
        {
            static const char hex[] = "0123456789ABCDEF";
            // A blank, 0x20, becomes "%20". A '%' passes unchanged, so a path that is already
            // escaped is not escaped twice.
            target += '%';
            target += hex[byte >> 4];
            target += hex[byte & 15];
        }
        else
            target += c;
    }
    // A path "/health" has become "//health" behind the leading slash above and loses one here;
    // "health" gains its slash and an empty path stays "/".
    if (target.compare(0, 2, "//") == 0)
        target.erase(0, 1);
    const std::string host = ip.find(':') != std::string::npos ? "[" + ip + "]" : ip;
    return "GET " + target + " HTTP/1.1\r\nHost: " + host + ":" + std::to_string(port) +
           "\r\nUser-Agent: quarn-host\r\nConnection: close\r\n\r\n";
}

std::string HealthProbes::judgeStatusLine(const std::string& line)
{
    // "HTTP/1.1 200 OK": the version, one space, three digits.
    if (line.compare(0, 5, "HTTP/") != 0)
        return "no HTTP status line";
    // "HTTP/1.1 200" has its space at 8 and needs 12 characters; the test on size keeps the digit
    // check and stoi inside the line. What follows the digits, such as a reason or '\r', is
    // ignored.
    const std::size_t space = line.find(' ');
    if (space == std::string::npos || line.size() < space + 4 ||
        !std::all_of(line.begin() + static_cast<std::ptrdiff_t>(space + 1),
                     line.begin() + static_cast<std::ptrdiff_t>(space + 4),
                     [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }))
        return "no HTTP status line";
    const int status = std::stoi(line.substr(space + 1, 3));
    if (status >= 200 && status < 400)
        return {};
    return "status " + std::to_string(status);
}

} // namespace qrn
