/*
 * Holds the plugin table and attaches a factory to a record already in it; registering never adds
 * a record, so the table entry must come first.
 */
#include "PluginRegistry.h"

#include "Logging.h"

#include <Poco/Logger.h>

namespace qrn {

std::unordered_map<std::string, std::shared_ptr<Plugin>> pluginMap;
std::mutex pluginMapMutex;

void registerPlugin(PluginFactory factory, const char* guid)
{
    Poco::Logger& l = Poco::Logger::get(logName());
    if (!guid)
    {
        poco_information(l, "plugin regist, guid is null");
        return;
    }
    // Must follow the null test: building a std::string from a null pointer is undefined.
    poco_information_f1(l, "plugin regist, guid: %s", std::string(guid));
    const std::string key(guid);
    if (key.empty())
    {
        poco_information(l, "plugin regist, guid is empty");
        return;
    }
    poco_information_f1(l, "plugin regist, guid: %s", key);

    std::lock_guard<std::mutex> lock(pluginMapMutex);
    const auto it = pluginMap.find(key);
    if (it == pluginMap.end() || !it->second)
    {
        poco_information_f1(l, "plugin not found, guid: %s", key);
        return;
    }
    // The factory replaced here is released under the lock, like every
    // other piece of plugin code the host runs.
    it->second->factory = std::move(factory);
}

void unregisterPlugin(const char* guid)
{
    if (!guid || !*guid)
        return;
    std::lock_guard<std::mutex> lock(pluginMapMutex);
    // Drops the table's reference to the record without calling stop() on its instance; an unknown
    // guid changes nothing.
    pluginMap.erase(guid);
}

} // namespace qrn
