// Which plugin code the host runs at this moment. Internal to the library.
//
// Every call into a plugin object or factory runs under the plugin table
// lock, so at most one runs at a time; a plugin that blocks in one holds up
// every other plugin and the host's shutdown. The scope below marks such a
// call, so that whoever waits can name the plugin that keeps it waiting.
#pragma once

#include "PluginManager.h"

#include <chrono>
#include <optional>
#include <string>

namespace qrn {

/// Marks a call into plugin code for its lifetime. `guid` must outlive the
/// scope (it is read by other threads while the call runs); `call` is a
/// string literal ("start", "onMessage", ...).
class PluginCallScope
{
public:
    PluginCallScope(const std::string& guid, const char* call);
    ~PluginCallScope();
    PluginCallScope(const PluginCallScope&) = delete;
    PluginCallScope& operator=(const PluginCallScope&) = delete;

private:
    const std::string* previousGuid_;
    const char* previousCall_;
    std::chrono::steady_clock::time_point previousSince_;
};

/// The call that runs now, if any.
std::optional<PluginCallInfo> currentPluginCall();

} // namespace qrn
