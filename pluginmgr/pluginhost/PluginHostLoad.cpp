// Loading the plugin libraries of the "plugins" folder: PluginHost::loadAll
// and its loadLibrary, the part of the plugin host that reads libraries.
#include "pluginhost/LibraryCheck.h"
#include "pluginhost/PluginHost.h"
#include "pluginhost/PluginListing.h"

#include <quarn/Folders.h>
#include "base/Guarded.h"
#include "base/SharedLogger.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>

#include <cstdint>
#include <list>
#include <string>

namespace qrn {

namespace {

// Looks `name` up in `library`; a missing entry point is logged with
// `missingLine` and leaves `fn` null.
template <typename Fn>
void resolve(Poco::Logger& l, Poco::SharedLibrary& library, const std::string& path, const char* name,
             const char* missingLine, Fn& fn)
{
    if (library.hasSymbol(name))
    {
        fn = reinterpret_cast<Fn>(library.getSymbol(name));
    }
    else
    {
        poco_error_f1(l, missingLine, path);
    }
}

// Copies a string an entry point returned. A null result breaks the plugin
// contract; it is read as if the entry point were missing.
bool copyText(Poco::Logger& l, const char* text, const char* entryPoint, const std::string& path, std::string& out)
{
    if (!text)
    {
        poco_error_f2(l, "interface '%s' returned null, plugin: %s", std::string(entryPoint), path);
        return false;
    }
    out = text;
    return true;
}

} // namespace

bool PluginHost::abiAccepted(Poco::SharedLibrary& library, const std::string& path, Plugin& plugin)
{
    Poco::Logger& l = logger();
    const std::string host = std::to_string(pluginAbiVersion);
    if (!library.hasSymbol("PluginAbiVersion"))
    {
        // Written by hand to the five entry points, as every plugin was
        // before the version existed: loaded as then, but nothing vouches
        // that its PluginBase matches the host's.
        poco_warning_f2(l,
                        "plugin '%s' has no 'PluginAbiVersion' entry point: its ABI version cannot be checked "
                        "against the host's (%s)",
                        path, host);
        return true;
    }
    const auto abiVersionFn = reinterpret_cast<QuarnPluginAbiVersionFn>(library.getSymbol("PluginAbiVersion"));
    const std::uint32_t version = abiVersionFn();
    if (version == pluginAbiVersion)
    {
        plugin.abiVersion = static_cast<int>(version);
        return true;
    }
    // Calling anything more of it would go through a PluginBase, a string or
    // a std::function laid out otherwise than the host's: undefined from the
    // first call on.
    const std::string reason =
        "built for plugin ABI version " + std::to_string(version) + ", this host has version " + host;
    poco_error_f2(l, "plugin '%s' refused: %s (rebuild it against this host's SDK)", path, reason);
    MutexLock lock(snapshotMutex_);
    refusedLibraries_.push_back(PluginFileSkipped{path, reason});
    return false;
}

void PluginHost::loadLibrary(const std::string& path)
{
    Poco::Logger& l = logger();
    checkLibraryBinds(path);
    // Local on purpose: the library stays loaded when this object goes, and
    // nothing ever unloads a plugin library. SHLIB_LOCAL keeps one plugin's
    // symbols from binding the references of the plugins loaded after it.
    Poco::SharedPtr<Poco::SharedLibrary> library(new Poco::SharedLibrary);
    library->load(path, Poco::SharedLibrary::SHLIB_LOCAL);

    auto plugin = std::make_shared<Plugin>();
    // Before any other entry point: a library of another ABI version is
    // left loaded (nothing unloads a plugin library) but never called.
    if (!abiAccepted(*library, path, *plugin))
        return;
    resolve(l, *library, path, "PluginLoad", "interface 'PluginLoad' not exist, plugin: %s", plugin->loadFn);
    resolve(l, *library, path, "PluginUnLoad", "interface 'PluginUnLoad' not exist, plugin: %s", plugin->unloadFn);
    resolve(l, *library, path, "PluginType", "interface 'PluginType' not exist, plugin: %s", plugin->typeFn);
    resolve(l, *library, path, "PluginName", "interface 'PluginName' not exist, plugin: %s", plugin->nameFn);
    resolve(l, *library, path, "PluginGuid", "interface 'PluginGuid' not exist, plugin: %s", plugin->guidFn);

    if (plugin->typeFn)
    {
        plugin->type = plugin->typeFn();
        poco_information_f1(l, "plugin type: %d", static_cast<int>(plugin->type));
    }
    if (plugin->nameFn && copyText(l, plugin->nameFn(), "PluginName", path, plugin->name))
    {
        poco_information_f1(l, "plugin name: %s", plugin->name);
    }
    if (plugin->guidFn && copyText(l, plugin->guidFn(), "PluginGuid", path, plugin->guid))
    {
        poco_information_f1(l, "plugin guid: %s", plugin->guid);
    }

    {
        TableLock lock(*this);
        // A record already filed under the guid is replaced, and released
        // here, under the lock, with its factory and any running object.
        plugin->file = path;
        plugins_[plugin->guid] = plugin;
        publishLocked();
    }

    // Without the lock: "PluginLoad" registers its factory, which takes it.
    if (plugin->loadFn)
    {
        plugin->loadFn();
        poco_information_f1(l, "plugin '%s' loaded", path);
    }
}

void PluginHost::loadAll()
{
    Poco::Logger& l = logger();
    if (bus_.started())
    {
        poco_error(l, "plugins already loaded, PluginLoadAll ignored: call PluginUnLoadAll first");
        return;
    }

    const std::string folder = getCurrentChildPath("plugins");
    PluginListing listing;
    guarded(Poco::Message::PRIO_CRITICAL, "listing the plugins folder " + folder,
            [&] { listing = listPluginFiles(folder, "QuarnPlugin"); });
    // A file that looks meant as a plugin and is not loaded is named once
    // per listing, and stays in the status until the next one.
    if (explainSkips_)
    {
        for (const SkippedFile& file : listing.skipped)
            poco_warning_f2(l, "plugin file %s not loaded: %s", file.path, file.reason);
    }
    std::vector<PluginFileSkipped> skipped;
    for (SkippedFile& file : listing.skipped)
        skipped.push_back(PluginFileSkipped{std::move(file.path), std::move(file.reason)});
    {
        MutexLock lock(snapshotMutex_);
        skippedFiles_ = std::move(skipped);
        refusedLibraries_.clear();
    }
    const std::list<std::string>& paths = listing.libraries;

    // An entry point may throw anything; the host loads the next one.
    for (const std::string& path : paths)
        guarded(Poco::Message::PRIO_CRITICAL, "loading plugin: " + path, [&] { loadLibrary(path); });

    guarded(Poco::Message::PRIO_CRITICAL, "starting the message dispatcher", [&] {
        if (!bus_.start())
        {
            poco_error(l, "plugin message dispatcher already running, not started again");
        }
    });
}

} // namespace qrn
