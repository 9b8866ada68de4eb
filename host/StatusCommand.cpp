#include "StatusCommand.h"

#include "HostStatus.h"

#include <Poco/Exception.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/NumberParser.h>
#include <Poco/StreamCopier.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <sstream>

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

} // namespace

std::string statusTable(const std::string& json, bool& allRunning)
{
    Poco::JSON::Parser parser;
    const Poco::JSON::Object::Ptr status = parser.parse(json).extract<Poco::JSON::Object::Ptr>();
    const Poco::JSON::Object::Ptr host = status->getObject("host");
    const Poco::JSON::Array::Ptr programs = status->getArray("microservices");
    if (!host || !programs)
        throw Poco::DataFormatException("not a status object");

    struct Row
    {
        std::string name, state, pid, up, launches, exit;
    };
    std::vector<Row> rows;
    rows.push_back({"NAME", "STATE", "PID", "UPTIME", "LAUNCHES", "LAST EXIT"});
    allRunning = true;
    for (std::size_t i = 0; i < programs->size(); ++i)
    {
        const Poco::JSON::Object::Ptr p = programs->getObject(static_cast<unsigned>(i));
        std::string state = p->getValue<std::string>("state");
        allRunning = allRunning && state == "running";
        if (p->getValue<bool>("crash_looping"))
            state += ", crash-looping";
        const long pid = p->getValue<long>("pid");
        rows.push_back({p->getValue<std::string>("name"), state, pid ? std::to_string(pid) : "-",
                        state.rfind("running", 0) == 0 ? uptime(p->getValue<long long>("uptime_s")) : "-",
                        std::to_string(p->getValue<int>("launches")), lastExit(p)});
    }
    std::size_t widths[6] = {};
    for (const Row& r : rows)
    {
        const std::string* cells[] = {&r.name, &r.state, &r.pid, &r.up, &r.launches, &r.exit};
        for (int c = 0; c < 6; ++c)
            widths[c] = std::max(widths[c], cells[c]->size());
    }
    std::ostringstream out;
    out << "quarn-host " << host->getValue<std::string>("version") << ", pid " << host->getValue<long>("pid")
        << ", listening on " << host->getValue<std::string>("listen") << ", up "
        << uptime(host->getValue<long long>("uptime_s")) << "\nhome " << host->getValue<std::string>("home")
        << "\n\n";
    for (const Row& r : rows)
    {
        const std::string* cells[] = {&r.name, &r.state, &r.pid, &r.up, &r.launches, &r.exit};
        for (int c = 0; c < 6; ++c)
        {
            out << *cells[c];
            if (c < 5)
                out << std::string(widths[c] - cells[c]->size() + 2, ' ');
        }
        out << '\n';
    }
    if (programs->size() == 0)
        out << "(no microservices)\n";
    const Poco::JSON::Array::Ptr plugins = status->getArray("plugins");
    if (plugins)
    {
        std::size_t running = 0;
        std::size_t startFailed = 0;
        for (std::size_t i = 0; i < plugins->size(); ++i)
        {
            const Poco::JSON::Object::Ptr p = plugins->getObject(static_cast<unsigned>(i));
            running += p->getValue<bool>("running") ? 1 : 0;
            // A host of an earlier version does not say.
            startFailed += p->optValue<bool>("start_failed", false) ? 1 : 0;
        }
        out << "\nplugins: " << plugins->size() << " loaded, " << running << " running";
        if (startFailed)
            out << " (" << startFailed << " of them after a start that failed)";
        out << "\n";
    }
    return out.str();
}

int runStatusCommand(const std::vector<std::string>& args)
{
    std::string address = "127.0.0.1";
    unsigned short port = 8790;
    bool json = false;
    for (std::size_t i = 0; i < args.size(); ++i)
    {
        if (args[i] == "--json")
            json = true;
        else if (args[i] == "--listen" && i + 1 < args.size())
        {
            const std::string& where = args[++i];
            const std::size_t colon = where.rfind(':');
            unsigned value = 0;
            if (colon == std::string::npos || !Poco::NumberParser::tryParseUnsigned(where.substr(colon + 1), value) ||
                value == 0 || value > 65535)
            {
                std::cerr << "quarn-host status: --listen wants ADDRESS:PORT, got '" << where << "'\n";
                return 2;
            }
            address = where.substr(0, colon);
            if (address.size() > 1 && address.front() == '[' && address.back() == ']')
                address = address.substr(1, address.size() - 2);
            port = static_cast<unsigned short>(value);
        }
        else
        {
            std::cerr << "usage: quarn-host status [--listen ADDRESS:PORT] [--json]\n";
            return 2;
        }
    }

    std::string body;
    try
    {
        Poco::Net::HTTPClientSession session(address, port);
        session.setTimeout(Poco::Timespan(5, 0));
        Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, statusRoute, Poco::Net::HTTPMessage::HTTP_1_1);
        session.sendRequest(request);
        Poco::Net::HTTPResponse response;
        std::istream& in = session.receiveResponse(response);
        Poco::StreamCopier::copyToString(in, body);
        if (response.getStatus() != Poco::Net::HTTPResponse::HTTP_OK)
        {
            std::cerr << "quarn-host status: " << address << ":" << port << " answered " << response.getStatus()
                      << ": not a quarn-host with a status route\n";
            return 3;
        }
    }
    catch (const Poco::Exception& e)
    {
        std::cerr << "quarn-host status: no quarn-host answers on " << address << ":" << port << " ("
                  << e.displayText() << ")\n";
        return 3;
    }

    bool allRunning = false;
    try
    {
        const std::string table = statusTable(body, allRunning);
        std::cout << (json ? body + "\n" : table);
    }
    catch (const Poco::Exception& e)
    {
        std::cerr << "quarn-host status: the answer is not a status object (" << e.displayText() << ")\n";
        return 3;
    }
    return allRunning ? 0 : 3;
}

} // namespace qrn
