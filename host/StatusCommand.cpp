#include "StatusCommand.h"

#include "ExitCodes.h"

#include <quarn/HostStatus.h>

#include <Poco/DateTime.h>
#include <Poco/DateTimeFormat.h>
#include <Poco/DateTimeParser.h>
#include <Poco/Exception.h>
#include <Poco/Timestamp.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/NumberParser.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace qrn {

namespace {

std::string uptime(long long seconds)
{
    char buffer[32];
    if (seconds < 60)
        std::snprintf(buffer, sizeof buffer, "%llds", seconds);
    else if (seconds < 3600)
        std::snprintf(buffer, sizeof buffer, "%lldm%02llds", seconds / 60, seconds % 60);
    else if (seconds < 86400)
        std::snprintf(buffer, sizeof buffer, "%lldh%02lldm", seconds / 3600, (seconds / 60) % 60);
    else
        std::snprintf(buffer, sizeof buffer, "%lldd%02lldh", seconds / 86400, (seconds / 3600) % 24);
    return buffer;
}

std::string lastExit(const Poco::JSON::Object::Ptr& program)
{
    if (!program->has("last_exit") || program->isNull("last_exit"))
        return "-";
    const Poco::JSON::Object::Ptr exit = program->getObject("last_exit");
    std::string text = "code " + std::to_string(exit->getValue<int>("code"));
    if (exit->has("signal") && !exit->isNull("signal"))
        text += " (" + exit->getValue<std::string>("signal") + ")";
    return text;
}

// Whether a program in `state` is as its operator wants it though it does
// not run: stopped by a control command, or disabled in its settings. A
// script that starts the host again when the status is not 0 would
// otherwise undo the operator's stop. Every other state that is not
// "running" ("exited", "stopping", "failed", "finished", "cannot be
// launched", "invalid settings") is a program that does not do its work.
bool notRunningOnPurpose(const std::string& state)
{
    return state == "stopped" || state == "disabled";
}

// ", next launch in 12s" for a program waiting out its back-off; empty when
// none is due. Measured against this machine's clock, which is the host's:
// the status is asked on the host's own machine.
std::string nextLaunch(const Poco::JSON::Object::Ptr& program)
{
    if (!program->has("next_launch_at") || program->isNull("next_launch_at"))
        return "";
    Poco::DateTime at;
    int zone = 0;
    if (!Poco::DateTimeParser::tryParse(Poco::DateTimeFormat::ISO8601_FRAC_FORMAT,
                                        program->getValue<std::string>("next_launch_at"), at, zone))
        return "";
    const long long seconds = (at.timestamp() - Poco::Timestamp()) / Poco::Timestamp::resolution();
    return ", next launch in " + uptime(std::max(0LL, seconds));
}

// ", waiting for api, bridge" for a program whose first launch waits for
// its start order.
std::string waitingFor(const Poco::JSON::Object::Ptr& program)
{
    const Poco::JSON::Array::Ptr names = program->has("waiting_for") ? program->getArray("waiting_for") : nullptr;
    if (!names || names->size() == 0)
        return "";
    std::string text = " for ";
    for (std::size_t i = 0; i < names->size(); ++i)
        text += (i ? ", " : "") + names->getElement<std::string>(static_cast<unsigned>(i));
    return text;
}

// The HEALTH cell: "-" for a program neither a lease nor a probe watches,
// "unresponsive (2)" with the lapses in a row when there are any.
std::string health(const Poco::JSON::Object::Ptr& program)
{
    if (!program->has("health") || program->isNull("health"))
        return "-";
    std::string text = program->getValue<std::string>("health");
    const int lapses = program->optValue<int>("lapses", 0);
    if (lapses > 0)
        text += " (" + std::to_string(lapses) + ")";
    return text;
}

std::string oneLine(std::string text)
{
    std::replace(text.begin(), text.end(), '\n', ' ');
    return text;
}

// The whole exchange with the host, from the connect to the last byte of the
// reply. The host answers from its table at once, in milliseconds even for
// thousands of programs; 10 s is an overloaded machine's worth of slack, and
// a bound on a peer that trickles its reply a byte at a time.
constexpr auto exchangeDeadline = std::chrono::seconds(10);
// The most a reply may carry. The status of 4,096 programs, as many reports
// and as many plugins, with paths of 100 bytes, is about 3 MiB; 16 MiB leaves
// room for paths five times as long and still bounds what a peer that sends
// without end makes this command hold.
constexpr std::size_t maxReplyBytes = 16 * 1024 * 1024;
// A reply head is a status line and a few fields.
constexpr std::size_t maxHeadBytes = 64 * 1024;

// A peer that took the connection but gave no whole reply in time or within
// bounds: the host may be there, but what it would say is not known.
class IncompleteReply : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

std::string megabytes(std::size_t bytes)
{
    return std::to_string(bytes / (1024 * 1024)) + " MiB";
}

// The reply head `head`: sets `status` and returns the body's length as
// announced, or std::string::npos when none is (the body ends where the
// connection does). Throws IncompleteReply for a head that is not HTTP, a
// body in chunks or one announced larger than a status may be.
std::size_t readReplyHead(const std::string& head, int& status)
{
    Poco::Net::HTTPResponse response;
    std::istringstream in(head);
    try
    {
        response.read(in);
    }
    catch (const Poco::Exception& e)
    {
        throw IncompleteReply("the reply is not HTTP (" + e.displayText() + ")");
    }
    status = static_cast<int>(response.getStatus());
    if (response.getChunkedTransferEncoding())
        throw IncompleteReply("the reply came in chunks, which quarn-host never sends");
    if (!response.hasContentLength())
        return std::string::npos;
    const auto announced = response.getContentLength64();
    if (announced < 0 || static_cast<unsigned long long>(announced) > maxReplyBytes)
        throw IncompleteReply("the reply announces " + std::to_string(announced) + " bytes, more than the " +
                              megabytes(maxReplyBytes) + " a status may take");
    return static_cast<std::size_t>(announced);
}

// GET of the status route; returns the body and sets `status`. Throws
// IncompleteReply for a reply that is late, too large or cut short,
// Poco::TimeoutException when no connection was made in time, another
// Poco::Exception when none can be made.
//
// Read here with a poll before every read rather than through
// HTTPClientSession, whose time-out applies to each read alone: a peer that
// sends a byte now and then keeps it waiting for ever, and it keeps the
// whole body in memory, however much comes.
std::string fetchStatus(const std::string& address, unsigned short port, int& status)
{
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + exchangeDeadline;
    const auto late =
        "no complete reply within " + std::to_string(std::chrono::seconds(exchangeDeadline).count()) + " s";
    const auto remaining = [&] {
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
        return Poco::Timespan(std::max<long long>(left, 0));
    };

    Poco::Net::StreamSocket socket;
    socket.connect(Poco::Net::SocketAddress(address, port), remaining());
    socket.setSendTimeout(remaining());
    // HTTP/1.0: the body comes with its length or until the host closes,
    // never in chunks.
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, statusRoute, Poco::Net::HTTPMessage::HTTP_1_0);
    request.setHost(address, port);
    std::ostringstream head;
    request.write(head);
    const std::string bytes = head.str();
    if (socket.sendBytes(bytes.data(), static_cast<int>(bytes.size())) != static_cast<int>(bytes.size()))
        throw IncompleteReply("the request could not be sent");

    std::string reply;
    std::size_t bodyAt = std::string::npos;
    std::size_t length = std::string::npos; // from Content-Length, if given
    std::vector<char> buffer(64 * 1024);
    for (;;)
    {
        if (remaining().totalMicroseconds() == 0 || !socket.poll(remaining(), Poco::Net::Socket::SELECT_READ))
            throw IncompleteReply(late);
        const int n = socket.receiveBytes(buffer.data(), static_cast<int>(buffer.size()));
        if (n <= 0)
            break;
        reply.append(buffer.data(), static_cast<std::size_t>(n));
        if (bodyAt == std::string::npos)
        {
            const std::size_t end = reply.find("\r\n\r\n");
            if (end == std::string::npos)
            {
                if (reply.size() > maxHeadBytes)
                    throw IncompleteReply("no reply head within " + std::to_string(maxHeadBytes / 1024) + " KiB");
                continue;
            }
            bodyAt = end + 4;
            length = readReplyHead(reply.substr(0, bodyAt), status);
        }
        if (reply.size() - bodyAt > maxReplyBytes)
            throw IncompleteReply("the reply goes on past the " + megabytes(maxReplyBytes) + " a status may take");
        if (length != std::string::npos && reply.size() - bodyAt >= length)
            return reply.substr(bodyAt, length);
    }
    if (bodyAt == std::string::npos)
        throw IncompleteReply(reply.empty() ? "the connection was closed without a reply"
                                            : "the connection was closed in the middle of the reply head");
    if (length != std::string::npos)
        throw IncompleteReply("the connection was closed after " + std::to_string(reply.size() - bodyAt) + " of " +
                              std::to_string(length) + " bytes of the reply");
    return reply.substr(bodyAt);
}

// "plugins: N loaded, M running", after an empty line.
std::string pluginsLine(const Poco::JSON::Array& plugins)
{
    std::size_t running = 0;
    std::size_t startFailed = 0;
    for (std::size_t i = 0; i < plugins.size(); ++i)
    {
        const Poco::JSON::Object::Ptr p = plugins.getObject(static_cast<unsigned>(i));
        running += p->getValue<bool>("running") ? 1 : 0;
        // A host of an earlier version does not say.
        startFailed += p->optValue<bool>("start_failed", false) ? 1 : 0;
    }
    std::string line =
        "\nplugins: " + std::to_string(plugins.size()) + " loaded, " + std::to_string(running) + " running";
    if (startFailed)
        line += " (" + std::to_string(startFailed) + " of them after a start that failed)";
    return line + "\n";
}

// The command's arguments.
struct StatusArgs
{
    std::string address = "127.0.0.1";
    unsigned short port = 8790;
    bool json = false;
};

// Reads the arguments after "status" into `parsed`; false, the problem
// written to stderr, on a usage error.
bool readStatusArgs(const std::vector<std::string>& args, StatusArgs& parsed)
{
    for (std::size_t i = 0; i < args.size(); ++i)
    {
        if (args[i] == "--json")
            parsed.json = true;
        else if (args[i] == "--listen" && i + 1 < args.size())
        {
            const std::string& where = args[++i];
            const std::size_t colon = where.rfind(':');
            unsigned value = 0;
            if (colon == std::string::npos || !Poco::NumberParser::tryParseUnsigned(where.substr(colon + 1), value) ||
                value == 0 || value > 65535)
            {
                std::cerr << "quarn-host status: --listen wants ADDRESS:PORT, got '" << where << "'\n";
                return false;
            }
            parsed.address = where.substr(0, colon);
            if (parsed.address.size() > 1 && parsed.address.front() == '[' && parsed.address.back() == ']')
                parsed.address = parsed.address.substr(1, parsed.address.size() - 2);
            parsed.port = static_cast<unsigned short>(value);
        }
        else
        {
            std::cerr << "usage: quarn-host status [--listen ADDRESS:PORT] [--json]\n";
            return false;
        }
    }
    return true;
}

} // namespace

std::string statusTable(const std::string& json, bool& allRunning)
{
    Poco::JSON::Parser parser;
    const Poco::JSON::Object::Ptr status = parser.parse(json).extract<Poco::JSON::Object::Ptr>();
    const Poco::JSON::Object::Ptr host = status->getObject("host");
    const Poco::JSON::Array::Ptr programs = status->getArray("microservices");
    if (!host || !programs)
        throw Poco::DataFormatException("not a status object");

    // The HEALTH column only where a lease or a probe watches a program: a
    // host without them prints the table it always printed.
    bool anyHealth = false;
    for (std::size_t i = 0; i < programs->size(); ++i)
        anyHealth = anyHealth || programs->getObject(static_cast<unsigned>(i))->has("health");
    using Row = std::vector<std::string>;
    std::vector<Row> rows;
    rows.push_back({"NAME", "STATE", "PID", "UPTIME", "LAUNCHES", "LAST EXIT"});
    if (anyHealth)
        rows.back().push_back("HEALTH");
    allRunning = true;
    // "NAME: why" of each program that says why it does not run, or why it
    // does not answer.
    std::string problems;
    for (std::size_t i = 0; i < programs->size(); ++i)
    {
        const Poco::JSON::Object::Ptr p = programs->getObject(static_cast<unsigned>(i));
        const std::string name = p->getValue<std::string>("name");
        std::string state = p->getValue<std::string>("state");
        // A program that runs but does not answer still runs: the host
        // restarts it after its lapses, and the ready answer is what an
        // orchestrator asks. Counting it here would make a script that
        // restarts the host on 3 restart every program for one.
        allRunning = allRunning && (state == "running" || notRunningOnPurpose(state));
        if (p->getValue<bool>("crash_looping"))
            state += ", crash-looping";
        state += nextLaunch(p);
        state += waitingFor(p);
        if (p->has("error") && !p->isNull("error"))
            problems += name + ": " + oneLine(p->getValue<std::string>("error")) + "\n";
        if (p->has("health_detail") && !p->isNull("health_detail"))
            problems += name + ": " + p->getValue<std::string>("health") + ": " +
                        oneLine(p->getValue<std::string>("health_detail")) + "\n";
        const long pid = p->getValue<long>("pid");
        rows.push_back({name, state, pid ? std::to_string(pid) : "-",
                        state.rfind("running", 0) == 0 ? uptime(p->getValue<long long>("uptime_s")) : "-",
                        std::to_string(p->getValue<int>("launches")), lastExit(p)});
        if (anyHealth)
            rows.back().push_back(health(p));
    }
    std::vector<std::size_t> widths(rows.front().size());
    for (const Row& r : rows)
        for (std::size_t c = 0; c < r.size(); ++c)
            widths[c] = std::max(widths[c], r[c].size());
    std::ostringstream out;
    out << "quarn-host " << host->getValue<std::string>("version") << ", pid " << host->getValue<long>("pid")
        << ", listening on " << host->getValue<std::string>("listen") << ", up "
        << uptime(host->getValue<long long>("uptime_s")) << "\nhome " << host->getValue<std::string>("home") << "\n\n";
    for (const Row& r : rows)
    {
        for (std::size_t c = 0; c < r.size(); ++c)
        {
            out << r[c];
            if (c + 1 < r.size())
                out << std::string(widths[c] - r[c].size() + 2, ' ');
        }
        out << '\n';
    }
    if (programs->size() == 0)
        out << "(no microservices)\n";
    if (!problems.empty())
        out << "\n" << problems;
    if (const Poco::JSON::Array::Ptr plugins = status->getArray("plugins"))
        out << pluginsLine(*plugins);
    return out.str();
}

int runStatusCommand(const std::vector<std::string>& args)
{
    StatusArgs parsed;
    if (!readStatusArgs(args, parsed))
        return exitcodes::usage;
    const std::string& address = parsed.address;
    const unsigned short port = parsed.port;

    std::string body;
    try
    {
        int status = 0;
        body = fetchStatus(address, port, status);
        if (status != Poco::Net::HTTPResponse::HTTP_OK)
        {
            std::cerr << "quarn-host status: " << address << ":" << port << " answered " << status
                      << ": not a quarn-host with a status route\n";
            return exitcodes::notRunning;
        }
    }
    catch (const IncompleteReply& e)
    {
        std::cerr << "quarn-host status: " << address << ":" << port << ": " << e.what()
                  << "; the host's status is unknown\n";
        return exitcodes::statusUnknown;
    }
    catch (const Poco::TimeoutException&)
    {
        std::cerr << "quarn-host status: " << address << ":" << port << ": no connection within "
                  << std::chrono::seconds(exchangeDeadline).count() << " s; the host's status is unknown\n";
        return exitcodes::statusUnknown;
    }
    catch (const Poco::Exception& e)
    {
        std::cerr << "quarn-host status: no quarn-host answers on " << address << ":" << port << " (" << e.displayText()
                  << ")\n";
        return exitcodes::notRunning;
    }

    bool allRunning = false;
    try
    {
        const std::string table = statusTable(body, allRunning);
        std::cout << (parsed.json ? body + "\n" : table);
    }
    catch (const Poco::Exception& e)
    {
        std::cerr << "quarn-host status: the answer is not a status object (" << e.displayText() << ")\n";
        return exitcodes::notRunning;
    }
    return allRunning ? exitcodes::success : exitcodes::notRunning;
}

} // namespace qrn
