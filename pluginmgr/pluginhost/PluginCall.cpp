/*
 * Scopes nest like a stack: each saves the tracker's fields, overwrites them and restores them on
 * exit, while current() copies them out for other threads.
 */
#include "pluginhost/PluginCall.h"

namespace qrn {

PluginCallScope::PluginCallScope(PluginCallTracker& tracker, const std::string& guid, const char* call)
    : tracker_(tracker)
{
    const auto now = std::chrono::steady_clock::now();
    MutexLock lock(tracker_.mutex_);
    previousGuid_ = tracker_.guid_;
    previousCall_ = tracker_.call_;
    previousSince_ = tracker_.since_;
    tracker_.guid_ = &guid;
    tracker_.call_ = call;
    tracker_.since_ = now;
}

PluginCallScope::~PluginCallScope()
{
    MutexLock lock(tracker_.mutex_);
    // An outer call gets its own start time back; without one, call_ returns to null.
    tracker_.guid_ = previousGuid_;
    tracker_.call_ = previousCall_;
    tracker_.since_ = previousSince_;
}

std::optional<PluginCallInfo> PluginCallTracker::current() const
{
    MutexLock lock(mutex_);
    if (!call_)
        return std::nullopt;
    PluginCallInfo info;
    // Copied under the lock: the scope's destructor must take it before the guid may go.
    info.guid = guid_ ? *guid_ : std::string();
    info.call = call_;
    info.running = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since_);
    return info;
}

} // namespace qrn
