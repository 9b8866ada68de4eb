#include "status/StatusDocument.h"

#include <quarn/JsonReply.h>

namespace qrn {

namespace {

using SystemClock = std::chrono::system_clock;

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

// ISO 8601 in UTC with milliseconds, by hand: the status of 500 programs
// holds a thousand times, and a formatter that parses its pattern (or
// printf) for each costs more than the rest of the document.
void appendDigits(std::string& out, long long value, int width)
{
    char digits[20];
    for (int i = width - 1; i >= 0; --i, value /= 10)
        digits[i] = static_cast<char>('0' + value % 10);
    out.append(digits, static_cast<std::size_t>(width));
}

std::string iso(SystemClock::time_point at)
{
    const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
    const long long seconds = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
    long long days = seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400;
    const long long inDay = seconds - days * 86400;
    // Civil date from days since 1970-01-01 (H. Hinnant's algorithm).
    days += 719468;
    const long long era = (days >= 0 ? days : days - 146096) / 146097;
    const long long doe = days - era * 146097;
    const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const long long mp = (5 * doy + 2) / 153;
    const long long day = doy - (153 * mp + 2) / 5 + 1;
    const long long month = mp < 10 ? mp + 3 : mp - 9;
    const long long year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    std::string out;
    out.reserve(24);
    appendDigits(out, year, 4);
    out += '-';
    appendDigits(out, month, 2);
    out += '-';
    appendDigits(out, day, 2);
    out += 'T';
    appendDigits(out, inDay / 3600, 2);
    out += ':';
    appendDigits(out, inDay / 60 % 60, 2);
    out += ':';
    appendDigits(out, inDay % 60, 2);
    out += '.';
    appendDigits(out, ((ms % 1000) + 1000) % 1000, 3);
    out += 'Z';
    return out;
}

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

} // namespace

std::string statusDocument(const HostStatusInfo& host, const StatusSnapshot& records)
{
    const auto now = records.now;
    const std::vector<MSProgramStatus>& programs = records.programs;
    const std::vector<MSReportStatus>& reports = records.reports;
    const std::vector<PluginStatus>& plugins = records.plugins;
    const MessageBusCounts& bus = records.bus;

    std::string out;
    out.reserve(512 + 400 * programs.size() + 160 * reports.size() + 200 * plugins.size());
    out += "{\"host\":{";
    number(out, "pid", host.pid);
    text(out, "version", host.version);
    text(out, "listen", host.listen);
    text(out, "home", host.home);
    time(out, "started", host.started);
    number(out, "uptime_s", static_cast<long long>(secondsSince(host.started, now)));
    // Lines the reader of the host's stderr did not take in time.
    number(out, "stderr_lines_dropped", records.stderrLinesDropped);
    closeObject(out);

    out += ",\"folders\":{";
    flag(out, "microservices", records.microservicesFolder);
    flag(out, "plugins", records.pluginsFolder);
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
        if (p.lastExit == -1)
            out += "null,";
        else
        {
            out += '{';
            number(out, "code", p.lastExit);
            key(out, "signal");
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
        flag(out, "start_failed", p.startFailed);
        number(out, "starts", p.starts);
        number(out, "start_failures", p.startFailures);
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
    if (records.mqtt)
    {
        const MqttStatus& mqtt = *records.mqtt;
        out += ",\"mqtt\":{";
        flag(out, "configured", mqtt.configured);
        flag(out, "connected", mqtt.connected);
        text(out, "broker", mqtt.broker);
        text(out, "client_id", mqtt.clientId);
        out += "\"subscriptions\":[";
        for (const auto& [filter, uses] : mqtt.subscriptions)
        {
            out += '{';
            text(out, "filter", filter);
            number(out, "uses", uses);
            closeObject(out);
            out += ',';
        }
        closeArray(out);
        out += ',';
        number(out, "published", mqtt.published);
        number(out, "received", mqtt.received);
        number(out, "connects", mqtt.connects);
        number(out, "dropped", mqtt.dropped);
        number(out, "short_connections", mqtt.shortConnections);
        number(out, "protocol_errors", mqtt.protocolErrors);
        number(out, "stalls", mqtt.stalls);
        text(out, "last_error", mqtt.lastError);
        closeObject(out);
    }
    out += '}';
    return out;
}

} // namespace qrn
