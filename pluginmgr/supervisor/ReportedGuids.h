// What the supervisor knows of each reported guid beside its record.
// Internal to the library.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace qrn {

/// The type and time of the last report of each guid the supervisor holds a
/// record of, whether a plugin is filed under it, and, for the guids without
/// one, the order in which they last reported.
///
/// The table of records has a cap, since any local process can report any
/// number of guids. A guid with a plugin filed under it is the microservice
/// the host exists for, so it is never what gives way; among the others,
/// the one that went longest without a report does. A microservice without
/// a plugin that reports now and then stays ahead of junk that reports once.
///
/// Not locked: the supervisor's table lock guards it with the records.
class ReportedGuids
{
public:
    struct Seen
    {
        int type = 0;
        std::chrono::system_clock::time_point at;
    };

    /// A report of `guid` was accepted: it is now the guid without a plugin
    /// that reported last, if it has none.
    void reported(const std::string& guid, int type, std::chrono::system_clock::time_point at);
    /// Drops what is known of `guid`; whether a plugin is filed under it
    /// stays known.
    void forget(const std::string& guid);
    /// What is known of `guid`, or null.
    const Seen* find(const std::string& guid) const;

    /// The guids a plugin is filed under, all of them, replacing the last
    /// call's; a guid that leaves the set ranks as if it had just reported.
    void setFiled(const std::vector<std::string>& guids);
    bool filed(const std::string& guid) const { return filed_.count(guid) != 0; }

    /// Of the guids without a plugin, the one that reported least recently
    /// among those `mayForget` lets go; none when there is none.
    std::optional<std::string> oldestUnfiled(const std::function<bool(const std::string&)>& mayForget) const;

    std::size_t size() const { return entries_.size(); }

private:
    struct Entry
    {
        Seen seen;
        /// In unfiledOrder_ when no plugin is filed under the guid.
        bool inOrder = false;
        std::list<std::string>::iterator order;
    };
    std::unordered_map<std::string, Entry> entries_;
    /// The guids without a plugin, the one that reported least recently first.
    std::list<std::string> unfiledOrder_;
    std::unordered_set<std::string> filed_;
};

} // namespace qrn
