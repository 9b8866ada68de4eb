#include "MessageBus.h"
#include "PluginCall.h"
#include "PluginRegistry.h"

#include "Logging.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>

namespace qrn {

void PluginUnLoadAll()
{
    Poco::Logger& l = Poco::Logger::get(logName());
    try
    {
        std::lock_guard<std::mutex> lock(pluginMapMutex);
        for (auto& entry : pluginMap)
        {
            Plugin* plugin = entry.second.get();
            if (!plugin || !plugin->instance)
                continue;
            {
                const PluginCallScope call(entry.first, "stop");
                plugin->instance->stop();
            }
            const PluginCallScope call(entry.first, "release");
            plugin->instance.reset();
        }
        pluginMap.clear();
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
        // A stop() may throw anything; the dispatcher must be joined still.
        poco_critical(l, "unknown exception while stopping the plugins");
    }

    // Without the table lock: the dispatcher may be waiting for it to
    // deliver a last message, and must get it to end.
    stopDispatcher();
}

} // namespace qrn
