/*
 * Keeps one entry per guid in an unordered vector behind one mutex: record() finds or makes the
 * entry under the lock, while list() only copies under it and sorts the copy afterwards.
 */
#include "pluginhost/ReportRefusals.h"

#include "base/LogText.h"

#include <algorithm>

namespace qrn {

void ReportRefusals::record(const std::string& guid, std::string reason, std::chrono::system_clock::time_point at)
{
    // Cut as the log cuts it: a guid of kilobytes must not make the status
    // document that long.
    std::string key = logText(guid);
    MutexLock lock(mutex_);
    // Matched on the cut text, so guids that logText makes equal share one entry and one count.
    auto entry =
        std::find_if(entries_.begin(), entries_.end(), [&](const PluginReportRefused& r) { return r.guid == key; });
    if (entry == entries_.end())
    {
        if (entries_.size() >= capacity_)
        {
            // The entry with the oldest `at` is reused; blanking it keeps its count from passing
            // to the new guid. A capacity of at least 1 guarantees one is found.
            entry = std::min_element(entries_.begin(), entries_.end(),
                                     [](const PluginReportRefused& a, const PluginReportRefused& b) {
                                         return a.at < b.at;
                                     });
            *entry = PluginReportRefused{};
        }
        else
        {
            entry = entries_.insert(entries_.end(), PluginReportRefused{});
        }
        entry->guid = std::move(key);
    }
    entry->reason = std::move(reason);
    entry->at = at;
    ++entry->count;
}

std::vector<PluginReportRefused> ReportRefusals::list() const
{
    std::vector<PluginReportRefused> out;
    {
        MutexLock lock(mutex_);
        out = entries_;
    }
    std::sort(out.begin(), out.end(),
              [](const PluginReportRefused& a, const PluginReportRefused& b) { return a.guid < b.guid; });
    return out;
}

} // namespace qrn
