/*
 * Builds the host's status as one JSON object and serves it on a route. statusJson takes separate
 * snapshots from the supervisor and the plugin functions, then appends them to a single string
 * through small helpers. The helpers that write a whole member leave a comma behind, and
 * closeObject or closeArray turns the last comma into the bracket, so no member has to know
 * whether it comes last. The route's handler keeps its own copy of the host facts and builds a new
 * body for each request.
 */
#include "HostStatus.h"

#include "MSManager.h"
#include "PluginManager.h"

#include "Folders.h"
#include "JsonReply.h"
#include "WebApiBasic.h"

#include <Poco/DateTimeFormat.h>
#include <Poco/DateTimeFormatter.h>
#include <Poco/File.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Timestamp.h>

namespace qrn {

namespace {

using SystemClock = std::chrono::system_clock;

// The name goes out unescaped, so it must hold no quotes or backslashes; the value and its comma
// are left to the caller.
void key(std::string& out, const char* name)
{
    out += '"';
    out += name;
    out += "\":";
}

void text(std::string& out, const char* name, const std::string& value)
{
    key(out, name);
    appendJsonString(out, value);
    out += ',';
}

template <typename Number> void number(std::string& out, const char* name, Number value)
{
    key(out, name);
    out += std::to_string(value);
    out += ',';
}

void flag(std::string& out, const char* name, bool value)
{
    key(out, name);
    out += value ? "true," : "false,";
}

// Both clocks count from 1970 in UTC. Digits below the millisecond are dropped: 1500250 us gives
// 1970-01-01T00:00:01.500Z.
std::string iso(SystemClock::time_point at)
{
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch()).count();
    return Poco::DateTimeFormatter::format(Poco::Timestamp(static_cast<Poco::Timestamp::TimeVal>(us)),
                                           "%Y-%m-%dT%H:%M:%S.%iZ");
}

// A time at the epoch itself means unset and becomes null instead of a 1970 date.
void time(std::string& out, const char* name, SystemClock::time_point at)
{
    if (at.time_since_epoch().count() == 0)
    {
        key(out, name);
        out += "null,";
        return;
    }
    text(out, name, iso(at));
}

double secondsSince(SystemClock::time_point at, SystemClock::time_point now)
{
    return std::chrono::duration<double>(now - at).count();
}

// Turns {"a":1, into {"a":1} and a bare { into {}. The string must not be empty, since back()
// needs a last character.
void closeObject(std::string& out)
{
    if (out.back() == ',')
        out.back() = '}';
    else
        out += '}';
}

void closeArray(std::string& out)
{
    if (out.back() == ',')
        out.back() = ']';
    else
        out += ']';
}

// A path that Poco cannot examine counts as absent, so the status is still answered.
bool folderThere(const std::string& name)
{
    try
    {
        Poco::File folder(getCurrentChildPath(name));
        return folder.exists() && folder.isDirectory();
    }
    catch (const Poco::Exception&)
    {
        return false;
    }
}

} // namespace

std::string statusJson(const HostStatusInfo& host)
{
    // Read once, before the snapshots: a program relaunched in between may have a slightly later
    // start, and the cast to whole seconds turns a lead of under a second into 0.
    const auto now = SystemClock::now();
    const std::vector<MSProgramStatus> programs = MSManager::instance().programStatus();
    const std::vector<MSReportStatus> reports = MSManager::instance().reportStatus();
    const std::vector<PluginStatus> plugins = PluginStatusAll();
    const MessageBusCounts bus = PluginBusCounts();

    std::string out;
    // An estimate: 2 programs, 1 report and 3 plugins reserve 512 + 800 + 160 + 600 = 2072 bytes,
    // and longer output still grows the string.
    out.reserve(512 + 400 * programs.size() + 160 * reports.size() + 200 * plugins.size());
    out += "{\"host\":{";
    number(out, "pid", host.pid);
    text(out, "version", host.version);
    text(out, "listen", host.listen);
    text(out, "home", host.home);
    time(out, "started", host.started);
    number(out, "uptime_s", static_cast<long long>(secondsSince(host.started, now)));
    closeObject(out);

    out += ",\"folders\":{";
    flag(out, "microservices", folderThere("microservices"));
    flag(out, "plugins", folderThere("plugins"));
    closeObject(out);

    out += ",\"microservices\":[";
    for (const MSProgramStatus& p : programs)
    {
        out += '{';
        text(out, "name", p.name);
        text(out, "path", p.path);
        text(out, "state", p.state);
        number(out, "pid", p.pid);
        time(out, "since", p.since);
        number(out, "uptime_s", p.state == "running" ? static_cast<long long>(secondsSince(p.since, now)) : 0LL);
        number(out, "launches", p.launches);
        key(out, "last_exit");
        // -1 stands for no exit recorded yet.
        if (p.lastExit == -1)
            out += "null,";
        else
        {
            out += '{';
            number(out, "code", p.lastExit);
            key(out, "signal");
            // signalName gives an empty string on Windows, so the signal is null there.
            if (p.lastExitSignal.empty())
                out += "null,";
            else
            {
                appendJsonString(out, p.lastExitSignal);
                out += ',';
            }
            time(out, "at", p.lastExitAt);
            closeObject(out);
            out += ',';
        }
        flag(out, "crash_looping", p.crashLooping);
        key(out, "error");
        if (p.launchError.empty())
            out += "null";
        else
            appendJsonString(out, p.launchError);
        // The error above carries no comma, so the brace is appended directly; a member added
        // after it has to write one first.
        out += "},";
    }
    closeArray(out);

    out += ",\"reports\":[";
    for (const MSReportStatus& r : reports)
    {
        out += '{';
        text(out, "guid", r.guid);
        text(out, "ip", r.ip);
        number(out, "port", r.port);
        number(out, "type", r.type);
        time(out, "last_report", r.lastReport);
        closeObject(out);
        out += ',';
    }
    closeArray(out);

    out += ",\"plugins\":[";
    for (const PluginStatus& p : plugins)
    {
        out += '{';
        text(out, "guid", p.guid);
        text(out, "name", p.name);
        text(out, "file", p.file);
        flag(out, "running", p.running);
        number(out, "starts", p.starts);
        number(out, "delivered", p.delivered);
        number(out, "failed", p.failed);
        closeObject(out);
        out += ',';
    }
    closeArray(out);

    out += ",\"bus\":{";
    number(out, "delivered", bus.delivered);
    number(out, "discarded", bus.discarded);
    closeObject(out);
    out += '}';
    return out;
}

void registerStatusRoute(HostStatusInfo host)
{
    WebApiBasic::instance()->apiRegist(
        statusRoute, [host = std::move(host)](Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse& response,
                                              const std::unordered_map<std::string, std::string>&) {
            const std::string body = statusJson(host);
            response.setContentType("application/json");
            // Set before send(), which writes out the headers; the length is in bytes, as size()
            // counts.
            response.setContentLength(static_cast<std::streamsize>(body.size()));
            response.send() << body;
        });
}

} // namespace qrn
