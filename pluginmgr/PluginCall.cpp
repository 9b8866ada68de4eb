/*
 * Keeps one process-wide record of the plugin call in progress: a scope saves the record it finds,
 * writes its own, and puts the old one back at its end, so nested scopes must end in reverse
 * order.
 */
#include "PluginCall.h"

#include <mutex>

namespace qrn {

namespace {

// A leaf lock, held only to read or write the three fields: never while
// plugin code runs.
std::mutex callMutex;
const std::string* callGuid = nullptr;
const char* callName = nullptr;
std::chrono::steady_clock::time_point callSince;

} // namespace

PluginCallScope::PluginCallScope(const std::string& guid, const char* call)
{
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(callMutex);
    previousGuid_ = callGuid;
    previousCall_ = callName;
    previousSince_ = callSince;
    callGuid = &guid;
    callName = call;
    callSince = now;
}

PluginCallScope::~PluginCallScope()
{
    std::lock_guard<std::mutex> lock(callMutex);
    callGuid = previousGuid_;
    callName = previousCall_;
    callSince = previousSince_;
}

std::optional<PluginCallInfo> currentPluginCall()
{
    std::lock_guard<std::mutex> lock(callMutex);
    if (!callName)
        return std::nullopt;
    PluginCallInfo info;
    // Copied while the lock is held: the scope's destructor needs the same lock, so the string
    // cannot go away midway.
    info.guid = callGuid ? *callGuid : std::string();
    info.call = callName;
    // Whole milliseconds, cut off: 2.9 ms gives 2.
    info.running = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - callSince);
    return info;
}

std::optional<PluginCallInfo> PluginCurrentCall()
{
    return currentPluginCall();
}

} // namespace qrn
