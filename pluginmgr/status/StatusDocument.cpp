#include "status/StatusDocument.h"

#include "status/JsonObjectWriter.h"

#include <unordered_map>

namespace qrn {

namespace {

using SystemClock = std::chrono::system_clock;

// Whole seconds from `from` to `to`.
long long secondsBetween(SystemClock::time_point from, SystemClock::time_point to)
{
    return static_cast<long long>(std::chrono::duration<double>(to - from).count());
}

// Each function below writes the members of one object of the document, in
// the order operators' scripts and `quarn-host status` have read them: a
// new member is one more call, a new section one more function and one line
// in statusDocument.

void hostMembers(JsonObjectWriter& o, const HostStatusInfo& host, const StatusSnapshot& records)
{
    o.number("pid", host.pid)
        .text("version", host.version)
        .text("listen", host.listen)
        .text("home", host.home)
        .time("started", host.started)
        .number("uptime_s", secondsBetween(host.started, records.now))
        .number("stderr_lines_dropped", records.stderrLinesDropped);
}

void folderMembers(JsonObjectWriter& o, const StatusSnapshot& records)
{
    o.flag("microservices", records.microservicesFolder).flag("plugins", records.pluginsFolder);
}

void lastExitMembers(JsonObjectWriter& o, const MSProgramStatus& p)
{
    o.number("code", p.lastExit).textOrNull("signal", p.lastExitSignal).time("at", p.lastExitAt);
}

// What only some programs have: how a lease or a probe sees it, whether it
// is critical, what its first launch waits for. Written only when the
// program has it, so that one without them is written as before they
// existed.
void healthMembers(JsonObjectWriter& o, const MSProgramStatus& p)
{
    if (!p.health.empty())
        o.text("health", p.health).number("lapses", p.lapses).textOrNull("health_detail", p.healthDetail);
    if (p.critical)
        o.flag("critical", true);
    if (p.state == "waiting" || !p.waitingFor.empty())
        o.textList("waiting_for", p.waitingFor);
}

void programMembers(JsonObjectWriter& o, const MSProgramStatus& p, SystemClock::time_point now, bool bindings)
{
    o.text("name", p.name)
        .text("path", p.path)
        .text("state", p.state)
        .number("pid", p.pid)
        .time("since", p.since)
        .number("uptime_s", p.state == "running" ? secondsBetween(p.since, now) : 0LL)
        .number("launches", p.launches);
    // -1: no process of it has exited yet.
    if (p.lastExit == -1)
        o.null("last_exit");
    else
        o.object("last_exit", lastExitMembers, p);
    o.flag("crash_looping", p.crashLooping).textOrNull("error", p.launchError);
    // Only a program that has them: one without settings is shown exactly as
    // before settings existed.
    if (!p.settingsFile.empty())
        o.text("settings_file", p.settingsFile).texts("settings", p.settings);
    if (p.nextLaunchAt.time_since_epoch().count() != 0)
        o.time("next_launch_at", p.nextLaunchAt);
    healthMembers(o, p);
    if (bindings)
        o.textList("guids", p.guids);
}

// The name of the plugin filed under each guid; the first one where several
// are.
using PluginNames = std::unordered_map<std::string, const std::string*>;

PluginNames pluginNamesOf(const std::vector<PluginStatus>& plugins)
{
    PluginNames names;
    names.reserve(plugins.size());
    for (const PluginStatus& plugin : plugins)
        names.emplace(plugin.guid, &plugin.name);
    return names;
}

void reportMembers(JsonObjectWriter& o, const MSReportStatus& r, const PluginNames* plugins)
{
    o.text("guid", r.guid)
        .text("ip", r.ip)
        .number("port", r.port)
        .number("type", r.type)
        .time("last_report", r.lastReport);
    // Without bindings, no map is given: the report is written as before.
    if (!plugins)
        return;
    o.textOrNull("program", r.program);
    const auto plugin = plugins->find(r.guid);
    if (plugin == plugins->end())
        o.null("plugin");
    else
        o.text("plugin", *plugin->second);
}

void pluginMembers(JsonObjectWriter& o, const PluginStatus& p, bool bindings)
{
    o.text("guid", p.guid)
        .text("name", p.name)
        .text("file", p.file)
        .flag("running", p.running)
        .flag("start_failed", p.startFailed)
        .number("starts", p.starts)
        .number("start_failures", p.startFailures)
        .number("delivered", p.delivered)
        .number("failed", p.failed);
    if (!bindings)
        return;
    // -1: a library written to the entry points by hand gives none.
    if (p.abiVersion == -1)
        o.null("abi_version");
    else
        o.number("abi_version", p.abiVersion);
}

void skippedFileMembers(JsonObjectWriter& o, const PluginFileSkipped& file)
{
    o.text("path", file.path).text("reason", file.reason);
}

void refusalMembers(JsonObjectWriter& o, const PluginReportRefused& refusal)
{
    o.text("guid", refusal.guid).text("reason", refusal.reason).time("at", refusal.at).number("count", refusal.count);
}

void busMembers(JsonObjectWriter& o, const MessageBusCounts& bus)
{
    o.number("delivered", bus.delivered).number("discarded", bus.discarded);
}

void subscriptionMembers(JsonObjectWriter& o, const std::pair<std::string, std::size_t>& subscription)
{
    o.text("filter", subscription.first).number("uses", subscription.second);
}

void mqttMembers(JsonObjectWriter& o, const MqttStatus& mqtt)
{
    o.flag("configured", mqtt.configured)
        .flag("connected", mqtt.connected)
        .text("broker", mqtt.broker)
        .text("client_id", mqtt.clientId)
        .array("subscriptions", mqtt.subscriptions, subscriptionMembers)
        .number("published", mqtt.published)
        .number("received", mqtt.received)
        .number("connects", mqtt.connects)
        .number("dropped", mqtt.dropped)
        .number("short_connections", mqtt.shortConnections)
        .number("protocol_errors", mqtt.protocolErrors)
        .number("stalls", mqtt.stalls)
        .text("last_error", mqtt.lastError);
}

void documentMembers(JsonObjectWriter& o, const HostStatusInfo& host, const StatusSnapshot& records)
{
    o.object("host", hostMembers, host, records)
        .object("folders", folderMembers, records)
        .array("microservices", records.programs, programMembers, records.now, host.bindings);
    if (host.bindings)
    {
        const PluginNames plugins = pluginNamesOf(records.plugins);
        o.array("reports", records.reports, reportMembers, &plugins);
    }
    else
        o.array("reports", records.reports, reportMembers, nullptr);
    o.array("plugins", records.plugins, pluginMembers, host.bindings).object("bus", busMembers, records.bus);
    if (records.mqtt)
        o.object("mqtt", mqttMembers, *records.mqtt);
    // Only when there is something to say: a host whose plugin files all
    // load and whose reports are all acted on writes the document it always
    // wrote.
    if (!records.pluginFilesSkipped.empty())
        o.array("plugin_files_skipped", records.pluginFilesSkipped, skippedFileMembers);
    if (!records.reportRefusals.empty())
        o.array("reports_refused", records.reportRefusals, refusalMembers);
}

} // namespace

std::string statusDocument(const HostStatusInfo& host, const StatusSnapshot& records)
{
    std::string out;
    out.reserve(512 + 400 * records.programs.size() + 160 * records.reports.size() + 200 * records.plugins.size());
    writeJsonObject(out, documentMembers, host, records);
    return out;
}

} // namespace qrn
