#include "pluginhost/PluginHost.h"

#include <quarn/MSManager.h>

#include "base/Guarded.h"
#include "base/SharedLogger.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>

#include <algorithm>

namespace qrn {

namespace {

// Whether this thread holds the table lock. The lock is not recursive, so
// taking it again would deadlock.
thread_local bool holdsTable = false;

// A host call made from inside a plugin call, on the thread that holds the
// table lock, would wait for that lock (or for a thread that waits for it)
// for ever: refused with an error line instead.
bool refusedInsidePluginCall(const char* call)
{
    if (!holdsTable)
        return false;
    poco_error_f1(logger(), "%s called from inside a plugin call, ignored: it would deadlock", std::string(call));
    return true;
}

} // namespace

void PluginHost::intake(std::string text)
{
    instance().send(std::move(text));
}

namespace {

// Refuses, before the lock is taken, what would deadlock on it.
Mutex& notHeldByThisThread(Mutex& tableMutex)
{
    if (holdsTable)
        throw Poco::IllegalStateException("plugin host called from inside a plugin call, which would deadlock");
    return tableMutex;
}

} // namespace

PluginHost::TableLock::TableLock(PluginHost& host) : lock_(notHeldByThisThread(host.tableMutex_))
{
    holdsTable = true;
}

PluginHost::TableLock::~TableLock()
{
    holdsTable = false;
}

PluginHost& PluginHost::instance()
{
    // Made on first use, after the supervisor's own process-wide objects:
    // destroyed before them, whatever the order of the sources.
    static PluginHost host;
    return host;
}

PluginHost::PluginHost() : bus_([this](const std::string& guid, const std::string& text) { deliver(guid, text); })
{
}

void PluginHost::registerFactory(PluginFactory factory, const char* guid)
{
    if (!guid)
    {
        poco_information(logger(), "plugin regist, guid is null");
        return;
    }
    poco_information_f1(logger(), "plugin regist, guid: %s", std::string(guid));
    const std::string key(guid);
    if (key.empty())
    {
        poco_information(logger(), "plugin regist, guid is empty");
        return;
    }
    poco_information_f1(logger(), "plugin regist, guid: %s", key);

    guarded(Poco::Message::PRIO_ERROR, "registering plugin, guid: " + key, [&] {
        TableLock lock(*this);
        const auto it = plugins_.find(key);
        if (it == plugins_.end() || !it->second)
        {
            poco_information_f1(logger(), "plugin not found, guid: %s", key);
            return;
        }
        // The factory replaced here is released under the lock, like every
        // other piece of plugin code the host runs.
        it->second->factory = std::move(factory);
    });
}

void PluginHost::unregister(const char* guid)
{
    if (!guid || !*guid)
        return;
    const std::string key(guid);
    guarded(Poco::Message::PRIO_ERROR, "unregistering plugin, guid: " + key, [&] {
        TableLock lock(*this);
        const auto it = plugins_.find(key);
        if (it == plugins_.end())
            return;
        // Released without stop(), as documented; the record's key stays
        // valid while its object goes.
        const std::shared_ptr<Plugin> record = it->second;
        plugins_.erase(it);
        publishLocked();
        if (record && record->instance)
        {
            record->state = Plugin::RunState::None;
            const PluginCallScope call(calls_, record->guid, "release");
            record->instance.reset();
        }
    });
}

void PluginHost::unloadAll()
{
    if (refusedInsidePluginCall("PluginUnLoadAll"))
        return;
    guarded(Poco::Message::PRIO_CRITICAL, "stopping the plugins", [&] {
        TableLock lock(*this);
        for (auto& entry : plugins_)
        {
            Plugin* plugin = entry.second.get();
            if (!plugin || !plugin->instance)
                continue;
            {
                const PluginCallScope call(calls_, entry.first, "stop");
                plugin->instance->stop();
            }
            const PluginCallScope call(calls_, entry.first, "release");
            plugin->state = Plugin::RunState::None;
            plugin->instance.reset();
        }
        plugins_.clear();
        publishLocked();
    });
    // Without the table lock: the dispatcher may be waiting for it to
    // deliver a last message, and must get it to end.
    bus_.stop();
}

void PluginHost::deliver(const std::string& guid, const std::string& text)
{
    TableLock lock(*this);
    const auto it = plugins_.find(guid);
    if (it == plugins_.end() || !it->second || it->second->guid != guid || !it->second->instance)
        return;
    Plugin& plugin = *it->second;
    if (logger().trace())
        logger().trace("message delivered to " + guid + ", " + std::to_string(text.size()) + " bytes", __FILE__,
                       __LINE__);
    const PluginCallScope call(calls_, plugin.guid, "onMessage");
    try
    {
        plugin.instance->onMessage(text);
    }
    catch (...)
    {
        plugin.failed.fetch_add(1, std::memory_order_relaxed);
        plugin.delivered.fetch_add(1, std::memory_order_relaxed);
        throw;
    }
    plugin.delivered.fetch_add(1, std::memory_order_relaxed);
}

void PluginHost::publishLocked()
{
    auto records = std::make_shared<std::vector<std::shared_ptr<Plugin>>>();
    records->reserve(plugins_.size());
    std::vector<std::string> guids;
    guids.reserve(plugins_.size());
    for (const auto& entry : plugins_)
    {
        guids.push_back(entry.first);
        if (entry.second)
            records->push_back(entry.second);
    }
    // The supervisor keeps the record of a guid with a plugin, whatever
    // else reports: the plugin starts on it.
    MSManager::instance().setPluginGuids(guids);
    MutexLock lock(snapshotMutex_);
    snapshot_ = std::move(records);
}

std::vector<PluginStatus> PluginHost::status() const
{
    std::shared_ptr<const std::vector<std::shared_ptr<Plugin>>> records;
    {
        MutexLock lock(snapshotMutex_);
        records = snapshot_;
    }
    std::vector<PluginStatus> out;
    if (!records)
        return out;
    out.reserve(records->size());
    // Only what a record never changes after it is filed, and its atomics.
    for (const auto& plugin : *records)
    {
        const Plugin::RunState state = plugin->state.load();
        out.push_back(PluginStatus{plugin->guid, plugin->name, plugin->file, state != Plugin::RunState::None,
                                   plugin->starts.load(), plugin->delivered.load(), plugin->failed.load(),
                                   state == Plugin::RunState::StartFailed, plugin->startFailures.load(),
                                   plugin->abiVersion});
    }
    std::sort(out.begin(), out.end(), [](const PluginStatus& a, const PluginStatus& b) { return a.guid < b.guid; });
    return out;
}

std::vector<PluginFileSkipped> PluginHost::skippedFiles() const
{
    std::vector<PluginFileSkipped> out;
    {
        MutexLock lock(snapshotMutex_);
        if (explainSkips_)
            out = skippedFiles_;
        out.insert(out.end(), refusedLibraries_.begin(), refusedLibraries_.end());
    }
    std::sort(out.begin(), out.end(),
              [](const PluginFileSkipped& a, const PluginFileSkipped& b) { return a.path < b.path; });
    return out;
}

std::vector<PluginFileSkipped> PluginSkippedFiles()
{
    return PluginHost::instance().skippedFiles();
}

std::vector<PluginReportRefused> PluginRefusedReports()
{
    return PluginHost::instance().reportRefusals();
}

std::vector<PluginStatus> PluginStatusAll()
{
    return PluginHost::instance().status();
}

MessageBusCounts PluginBusCounts()
{
    return PluginHost::instance().busCounts();
}

void registerPlugin(PluginFactory factory, const char* guid)
{
    PluginHost::instance().registerFactory(std::move(factory), guid);
}

void unregisterPlugin(const char* guid)
{
    PluginHost::instance().unregister(guid);
}

void PluginLoadAll()
{
    if (refusedInsidePluginCall("PluginLoadAll"))
        return;
    PluginHost::instance().loadAll();
}

void PluginExplainSkips(bool explain)
{
    PluginHost::instance().explainSkips(explain);
}

void PluginUnLoadAll()
{
    PluginHost::instance().unloadAll();
}

void PluginInstallApi(std::shared_ptr<WebApiBasic> webApi, std::shared_ptr<MqttClient> mqtt)
{
    if (refusedInsidePluginCall("PluginInstallApi"))
        return;
    PluginHost::instance().installApi(std::move(webApi), std::move(mqtt));
}

std::optional<PluginCallInfo> PluginCurrentCall()
{
    return PluginHost::instance().currentCall();
}

} // namespace qrn
