/*
 * Holds the last type and time per guid in a map, and ranks the guids without a plugin in a list.
 * Each map entry keeps an iterator to its own list node, so a report or a removal needs no search
 * of the list. That iterator counts only while inOrder is true.
 */
#include "supervisor/ReportedGuids.h"

namespace qrn {

void ReportedGuids::reported(const std::string& guid, int type, std::chrono::system_clock::time_point at)
{
    Entry& entry = entries_[guid];
    entry.seen = Seen{type, at};
    if (filed(guid))
        return;
    // splice moves the node without invalidating entry.order.
    if (entry.inOrder)
        unfiledOrder_.splice(unfiledOrder_.end(), unfiledOrder_, entry.order);
    else
        entry.order = unfiledOrder_.insert(unfiledOrder_.end(), guid);
    entry.inOrder = true;
}

void ReportedGuids::forget(const std::string& guid)
{
    const auto it = entries_.find(guid);
    if (it == entries_.end())
        return;
    if (it->second.inOrder)
        unfiledOrder_.erase(it->second.order);
    entries_.erase(it);
}

const ReportedGuids::Seen* ReportedGuids::find(const std::string& guid) const
{
    const auto it = entries_.find(guid);
    return it == entries_.end() ? nullptr : &it->second.seen;
}

// Going from {a, b} to {b, c}, a joins the end of the order, c leaves it and b is untouched. A
// guid that has not reported has no entry, so only its membership in filed_ changes.
void ReportedGuids::setFiled(const std::vector<std::string>& guids)
{
    std::unordered_set<std::string> next(guids.begin(), guids.end());
    // Those that lose their plugin join the order at its recent end, those
    // that get one leave it.
    for (const std::string& guid : filed_)
    {
        if (next.count(guid))
            continue;
        const auto it = entries_.find(guid);
        if (it != entries_.end() && !it->second.inOrder)
        {
            it->second.order = unfiledOrder_.insert(unfiledOrder_.end(), guid);
            it->second.inOrder = true;
        }
    }
    for (const std::string& guid : next)
    {
        const auto it = entries_.find(guid);
        if (it != entries_.end() && it->second.inOrder)
        {
            unfiledOrder_.erase(it->second.order);
            it->second.inOrder = false;
        }
    }
    filed_ = std::move(next);
}

std::optional<std::string> ReportedGuids::oldestUnfiled(const std::function<bool(const std::string&)>& mayForget) const
{
    // Runs from the least recent on, passing over guids that mayForget refuses.
    for (const std::string& guid : unfiledOrder_)
        if (mayForget(guid))
            return guid;
    return std::nullopt;
}

} // namespace qrn
