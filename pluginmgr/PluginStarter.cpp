#include "LogText.h"
#include "MSManager.h"
#include "MSNotification.h"
#include "MessageBus.h"
#include "PluginCall.h"
#include "PluginRegistry.h"

#include "Logging.h"
#include "NotificationCenter.h"
#include "Observer.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>
#include <Poco/NotificationCenter.h>
#include <Poco/Observer.h>

namespace qrn {

template <typename T>
void NotificationCenter::addObserver(std::string name, std::function<void(T*)> handler)
{
    // The node this call replaces is destroyed after the center's lock is
    // released. Its destructor unregisters its Poco adapter, which waits for
    // a delivery still running through it; that delivery must not need
    // anything held here.
    std::shared_ptr<ObserverNode> replaced;
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto node = std::make_shared<ObserverNode>();
        std::function<void(Poco::Notification*)> adapter = [handler](Poco::Notification* notification) {
            T* typed = dynamic_cast<T*>(notification);
            if (!typed || !handler)
                return;
            handler(typed);
        };
        node->observer = Observer::createInstance(name, std::move(adapter));
        node->pocoObserver = new Poco::Observer<Observer, Poco::Notification>(*node->observer, &Observer::handle);
        Poco::NotificationCenter::defaultCenter().addObserver(*node->pocoObserver);
        // From here on the node unregisters its adapter when it goes, also
        // if storing it throws.
        std::shared_ptr<ObserverNode>& slot = observers[name];
        replaced = std::move(slot);
        slot = std::move(node);
    }
}

template void NotificationCenter::addObserver<MSNotification>(std::string, std::function<void(MSNotification*)>);

namespace {

void startPlugin(Poco::Logger& l, const std::shared_ptr<Plugin>& plugin, const std::string& guid,
                 const std::shared_ptr<WebApiBasic>& webApi, const std::shared_ptr<MqttClient>& mqtt)
{
    if (!plugin || !plugin->factory)
    {
        poco_error_f1(l, "plugin_ptr is null, guid: %s", guid);
        return;
    }
    const Poco::SharedPtr<MSProperty> ms = MSManager::instance().getMSProperty(guid);
    if (!ms)
    {
        poco_error_f1(l, "ms is null, guid: %s", guid);
        return;
    }
    if (plugin->instance)
    {
        {
            const PluginCallScope call(guid, "stop");
            plugin->instance->stop();
        }
        const PluginCallScope call(guid, "release");
        plugin->instance.reset();
    }
    {
        const PluginCallScope call(guid, "factory");
        plugin->instance = plugin->factory();
    }
    if (!plugin->instance)
    {
        poco_error_f1(l, "plugin factory returned no object, plugin not started, guid: %s", guid);
        return;
    }
    {
        const PluginCallScope call(guid, "setMessageCallback");
        plugin->instance->setMessageCallback(std::function<void(std::string)>(&messageCallback));
    }
    poco_information_f1(l, "starting plugin, guid: %s", guid);
    // Both read under the record's own lock: a report for the same guid may
    // be overwriting them right now.
    const std::pair<std::string, unsigned short> address = ms->address();
    {
        const PluginCallScope call(guid, "start");
        plugin->instance->start(webApi, mqtt, address.first, address.second);
    }
    poco_information_f1(l, "started plugin, guid: %s", guid);
}

// Starts, or restarts, the plugin of the microservice that reported. The
// plugin gets the address the supervisor recorded for the guid; the
// notification's own ip and port are only checked.
void handleReport(const std::shared_ptr<WebApiBasic>& webApi, const std::shared_ptr<MqttClient>& mqtt,
                  MSNotification* notification)
{
    Poco::Logger& l = Poco::Logger::get(logName());
    const std::string guid = notification->getGuid();
    if (guid.empty())
    {
        poco_error(l, "report recieved guid is empty");
        return;
    }
    const std::string ip = notification->getIp();
    if (ip.empty())
    {
        poco_error(l, "report recieved ip is empty");
        return;
    }
    const unsigned short port = notification->getPort();
    if (port <= 1024)
    {
        poco_error_f1(l, "report recieved port invalid: %d", static_cast<int>(port));
        return;
    }

    std::lock_guard<std::mutex> lock(pluginMapMutex);
    const auto it = pluginMap.find(guid);
    if (it == pluginMap.end())
    {
        // Any code of the process may post a notification, with texts of any
        // length: the supervisor bounds only what it posts itself.
        poco_error_f3(l, "report recieved plugin not found for guid, guid: %s, ip: %s, port: %d", logText(guid),
                      logText(ip), static_cast<int>(port));
        return;
    }
    try
    {
        const std::shared_ptr<Plugin> plugin = it->second;
        startPlugin(l, plugin, guid, webApi, mqtt);
    }
    catch (const Poco::Exception& e)
    {
        poco_critical(l, e.displayText());
    }
    catch (const std::exception& e)
    {
        poco_critical(l, std::string(e.what()));
    }
    catch (...)
    {
        // Plugin code may throw anything; it must not reach the thread that
        // posted the report.
        poco_critical_f1(l, "unknown exception while starting plugin, guid: %s", guid);
    }
}

} // namespace

void PluginInstallApi(std::shared_ptr<WebApiBasic> webApi, std::shared_ptr<MqttClient> mqtt)
{
    Poco::Logger& l = Poco::Logger::get(logName());
    try
    {
        NotificationCenter& center = NotificationCenter::defaultCenter();
        std::function<void(MSNotification*)> handler = [webApi, mqtt](MSNotification* notification) {
            handleReport(webApi, mqtt, notification);
        };
        center.addObserver<MSNotification>("MSNotification", std::move(handler));
    }
    catch (const Poco::Exception& e)
    {
        poco_critical(l, e.displayText());
    }
    catch (const std::exception& e)
    {
        poco_critical(l, std::string(e.what()));
    }
}

} // namespace qrn
