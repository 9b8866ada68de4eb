// The plugin host's table of loaded plugin libraries. Internal to the
// library: nothing here is exported or installed.
#pragma once

#include "PluginManager.h"

#include <Poco/SharedLibrary.h>
#include <Poco/SharedPtr.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace qrn {

/// One loaded plugin library, filed under the guid its "PluginGuid" named.
struct Plugin
{
    /// Never filled: plugin libraries stay loaded for the life of the
    /// process, so the record has no handle to release.
    Poco::SharedPtr<Poco::SharedLibrary> library;
    /// Registered by the library from its "PluginLoad"; empty until then.
    PluginFactory factory;
    QuarnPluginLoadFn loadFn = nullptr;
    /// Kept but never called: a plugin cannot count on it.
    QuarnPluginUnLoadFn unloadFn = nullptr;
    QuarnPluginTypeFn typeFn = nullptr;
    QuarnPluginNameFn nameFn = nullptr;
    QuarnPluginGuidFn guidFn = nullptr;
    std::int32_t type = 0;
    std::string name;
    /// The record's key in pluginMap; empty when the library has no usable
    /// "PluginGuid".
    std::string guid;
    /// The object that currently runs for this record, if any.
    std::shared_ptr<PluginBase> instance;
};

/// Every loaded plugin library by guid, at most one record per guid.
extern std::unordered_map<std::string, std::shared_ptr<Plugin>> pluginMap;

/// Guards pluginMap and the factory and instance of every record in it, and
/// is held around every call into plugin code except the library entry
/// points at load time. Not recursive. Taken before messageMutex, and before
/// the supervisor's table lock, never after either.
extern std::mutex pluginMapMutex;

} // namespace qrn
