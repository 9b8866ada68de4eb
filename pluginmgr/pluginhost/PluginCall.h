// Which plugin code the host runs at this moment. Internal to the library.
//
// Every call into a plugin object or factory runs under the plugin table
// lock, so at most one runs at a time; a plugin that blocks in one holds up
// every other plugin and the host's shutdown. The tracker marks such a call,
// so that whoever waits can name the plugin that keeps it waiting.
#pragma once

#include <quarn/PluginManager.h>
#include <quarn/ThreadSafety.h>

#include <chrono>
#include <optional>
#include <string>

namespace qrn {

class PluginCallTracker
{
public:
    /// The call that runs now, if any. Never waits for plugin code.
    std::optional<PluginCallInfo> current() const;

private:
    friend class PluginCallScope;

    // A leaf lock, held only to read or write the fields: never while plugin
    // code runs.
    mutable Mutex mutex_;
    const std::string* guid_ QRN_GUARDED_BY(mutex_) = nullptr;
    const char* call_ QRN_GUARDED_BY(mutex_) = nullptr;
    std::chrono::steady_clock::time_point since_ QRN_GUARDED_BY(mutex_);
};

/// Marks a call into plugin code for its lifetime. `guid` must outlive the
/// scope (other threads read it while the call runs); `call` is a string
/// literal ("start", "onMessage", ...).
class PluginCallScope
{
public:
    PluginCallScope(PluginCallTracker& tracker, const std::string& guid, const char* call);
    ~PluginCallScope();
    PluginCallScope(const PluginCallScope&) = delete;
    PluginCallScope& operator=(const PluginCallScope&) = delete;

private:
    PluginCallTracker& tracker_;
    const std::string* previousGuid_;
    const char* previousCall_;
    std::chrono::steady_clock::time_point previousSince_;
};

} // namespace qrn
