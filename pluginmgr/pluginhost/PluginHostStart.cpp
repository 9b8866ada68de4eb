// Starting plugins on the reports of their microservices: the part of
// PluginHost that subscribes to reports (installApi) and starts a record's
// object on each (handleReport, startPlugin, setUp).
#include "pluginhost/PluginHost.h"

#include "pluginhost/HostMessages.h"

#include "base/LogText.h"
#include <quarn/MSManager.h>
#include <quarn/MSNotification.h>

#include "base/Guarded.h"
#include "base/SharedLogger.h"
#include <quarn/NotificationCenter.h>

#include <Poco/Format.h>
#include <Poco/Logger.h>

#include <chrono>

namespace qrn {

namespace {

// The lines of the checks a report goes through here. Any local process can
// report, for as many guids as it likes, and every report it makes is posted
// here: each kind of line comes through for the first reports of a second,
// as it always did, and a flood of them once a second with the count of
// those held back.
struct ReportLines
{
    LogThrottle guidEmpty{std::chrono::seconds(1), reportLineBurst};
    LogThrottle ipEmpty{std::chrono::seconds(1), reportLineBurst};
    LogThrottle portInvalid{std::chrono::seconds(1), reportLineBurst};
    LogThrottle notFound{std::chrono::seconds(1), reportLineBurst};
    LogThrottle noFactory{std::chrono::seconds(1), reportLineBurst};
};

ReportLines& reportLines()
{
    // Never destroyed: a pool thread may still hand on a report while the
    // process exits.
    static ReportLines* lines = new ReportLines;
    return *lines;
}

// Logs the line `makeText()` returns, unless `lines` holds it back; a line
// let through says how many it stands for.
#define QRN_REPORT_LINE(lines, makeText) \
    logThrottledError(logger(), reportLines().lines, "held back", makeText, __FILE__, __LINE__)

} // namespace

void PluginHost::installApi(std::shared_ptr<WebApiBasic> webApi, std::shared_ptr<MqttClient> mqtt)
{
    guarded(Poco::Message::PRIO_CRITICAL, "subscribing the plugin host to reports", [&] {
        std::function<void(MSNotification*)> handler = [this, webApi, mqtt](MSNotification* notification) {
            handleReport(webApi, mqtt, notification);
        };
        NotificationCenter::defaultCenter().addObserver<MSNotification>("MSNotification", std::move(handler));
    });
    // The plugins of a program that stops answering, or answers again, are
    // told on the bus: the send never waits, and takes no lock of the
    // supervisor's.
    guarded(Poco::Message::PRIO_CRITICAL, "subscribing the plugin host to the health of the microservices", [&] {
        MSManager::instance().setResponsivenessListener([this](const MSResponsivenessChange& change) {
            const std::string message = responsivenessMessage(change);
            if (!message.empty())
                send(message);
        });
    });
}

// Starts, or restarts, the plugin of the microservice that reported. The
// plugin gets the address the supervisor recorded for the guid; the
// notification's own ip and port are only checked.
void PluginHost::handleReport(const std::shared_ptr<WebApiBasic>& webApi, const std::shared_ptr<MqttClient>& mqtt,
                              MSNotification* notification)
{
    const std::string guid = notification->getGuid();
    if (guid.empty())
    {
        QRN_REPORT_LINE(guidEmpty, [] { return std::string("report recieved guid is empty"); });
        refusals_.record(guid, "the report has no guid");
        return;
    }
    const std::string ip = notification->getIp();
    if (ip.empty())
    {
        QRN_REPORT_LINE(ipEmpty, [] { return std::string("report recieved ip is empty"); });
        refusals_.record(guid, "the report has no ip");
        return;
    }
    const unsigned short port = notification->getPort();
    if (port <= 1024)
    {
        QRN_REPORT_LINE(portInvalid, [port] { return "report recieved port invalid: " + std::to_string(port); });
        refusals_.record(guid, "port " + std::to_string(port) + " is 1024 or lower");
        return;
    }

    // Plugin code may throw anything; it must not reach the thread that
    // posted the report.
    guarded(Poco::Message::PRIO_CRITICAL, "starting plugin, guid: " + guid, [&] {
        TableLock lock(*this);
        const auto it = plugins_.find(guid);
        if (it == plugins_.end())
        {
            // Any code of the process may post a notification, with texts of
            // any length: the supervisor bounds only what it posts itself.
            QRN_REPORT_LINE(notFound, [&] {
                return Poco::format("report recieved plugin not found for guid, guid: %s, ip: %s, port: %d",
                                    logText(guid), logText(ip), static_cast<int>(port));
            });
            refusals_.record(guid, "no plugin has this guid");
            return;
        }
        const std::shared_ptr<Plugin> plugin = it->second;
        if (!plugin || !plugin->factory)
        {
            QRN_REPORT_LINE(noFactory, [&] { return "plugin_ptr is null, guid: " + guid; });
            refusals_.record(guid, "the plugin of this guid registered no factory");
            return;
        }
        startPlugin(*plugin, guid, webApi, mqtt);
    });
}

void PluginHost::startPlugin(Plugin& plugin, const std::string& guid, const std::shared_ptr<WebApiBasic>& webApi,
                             const std::shared_ptr<MqttClient>& mqtt)
{
    const Poco::SharedPtr<MSProperty> ms = MSManager::instance().getMSProperty(guid);
    if (!ms)
    {
        poco_error_f1(logger(), "ms is null, guid: %s", guid);
        refusals_.record(guid, "the supervisor has no record of this guid");
        return;
    }
    if (plugin.instance)
    {
        {
            const PluginCallScope call(calls_, guid, "stop");
            plugin.instance->stop();
        }
        const PluginCallScope call(calls_, guid, "release");
        plugin.state = Plugin::RunState::None;
        plugin.instance.reset();
    }
    {
        const PluginCallScope call(calls_, guid, "factory");
        plugin.instance = plugin.factory();
    }
    if (!plugin.instance)
    {
        poco_error_f1(logger(), "plugin factory returned no object, plugin not started, guid: %s", guid);
        refusals_.record(guid, "the plugin's factory returned no object");
        return;
    }
    // From here on the object is the plugin's running object: whatever its
    // setMessageCallback() or start() does, it stays in the record and gets
    // the messages sent to the guid once the table lock is released. The
    // status says so, and whether its start went wrong; the exception itself
    // goes on to the report's guard, which logs it.
    plugin.starts.fetch_add(1, std::memory_order_relaxed);
    try
    {
        setUp(plugin, guid, webApi, mqtt, *ms);
    }
    catch (...)
    {
        plugin.startFailures.fetch_add(1, std::memory_order_relaxed);
        plugin.state = Plugin::RunState::StartFailed;
        throw;
    }
    plugin.state = Plugin::RunState::Running;
    poco_information_f1(logger(), "started plugin, guid: %s", guid);
}

void PluginHost::setUp(Plugin& plugin, const std::string& guid, const std::shared_ptr<WebApiBasic>& webApi,
                       const std::shared_ptr<MqttClient>& mqtt, const MSProperty& ms)
{
    {
        const PluginCallScope call(calls_, guid, "setMessageCallback");
        plugin.instance->setMessageCallback(std::function<void(std::string)>(&PluginHost::intake));
    }
    poco_information_f1(logger(), "starting plugin, guid: %s", guid);
    // Both read under the record's own lock: a report for the same guid may
    // be overwriting them right now.
    const std::pair<std::string, unsigned short> address = ms.address();
    if (logger().debug())
        logger().debug("plugin " + guid + " starts with its microservice at " + address.first + ":" +
                           std::to_string(address.second),
                       __FILE__, __LINE__);
    {
        const PluginCallScope call(calls_, guid, "start");
        plugin.instance->start(webApi, mqtt, address.first, address.second);
    }
}

} // namespace qrn
