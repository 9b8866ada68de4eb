/*
 * Keeps one shared record per guid and decides whether a report gets in. file() asks the route
 * whether the guid may wait, updates or creates the record, then fills the route's slot and renews
 * the guid's rank. For a new guid at the cap, makeRoom() drops a record chosen by that rank.
 * Records and ranks change under one lock, so they stay in step.
 */
#include "supervisor/ReportTable.h"

#include <quarn/MSManager.h>

#include "supervisor/ReportRoute.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <tuple>

namespace qrn {

bool ReportTable::find(const std::string& guid, Poco::SharedPtr<MSProperty>& record)
{
    MutexLock lock(propertyMutex);
    const auto it = properties.find(guid);
    if (it == properties.end())
        return false;
    record = it->second;
    return true;
}

bool ReportTable::makeRoom()
{
    // A record getMSProperty handed out stays: its holder, a plugin, must go
    // on seeing that microservice's reports in it.
    const auto mayGo = [&](const std::string& guid) QRN_REQUIRES(propertyMutex) {
        // A count of 1 is the table's own pointer. find() copies it under this same lock, so no
        // new holder can appear between this check and the erase.
        const auto it = properties.find(guid);
        return it == properties.end() || it->second.isNull() || it->second.referenceCount() <= 1;
    };
    const std::optional<std::string> oldest = guids.oldestUnfiled(mayGo);
    if (!oldest)
        return false;
    properties.erase(*oldest);
    guids.forget(*oldest);
    return true;
}

ReportTable::Filing ReportTable::file(const std::string& guid, const std::string& ip, unsigned short port, int type,
                                      ReportRoute& route)
{
    MutexLock lock(propertyMutex);
    // A guid with a plugin is what the host is for: it always gets its
    // place, and never gives it up.
    const bool filed = guids.filed(guid);
    auto it = properties.find(guid);
    // Asked before anything changes, so a refused report leaves no record and no rank behind.
    if (!filed && !route.mayQueue(guid))
        return Filing::tooManyWaiting;
    // At the cap a new guid with a plugin also tries makeRoom() first; when no record may go, the
    // table grows past the cap by one.
    if (it != properties.end())
    {
        // Updated in place, so whoever got the pointer from find() sees the new address.
        if (it->second)
            it->second->update(ip, port);
    }
    else if (properties.size() < MSManager::maxMicroservices || makeRoom() || filed)
        properties.emplace(guid, Poco::SharedPtr<MSProperty>(new MSProperty(ip, port)));
    else
        return Filing::tableFull;
    const bool schedule = route.fill(guid, ip, port, type);
    guids.reported(guid, type, std::chrono::system_clock::now());
    return schedule ? Filing::schedule : Filing::filed;
}

void ReportTable::setFiled(const std::vector<std::string>& filed)
{
    MutexLock lock(propertyMutex);
    guids.setFiled(filed);
}

std::vector<MSReportStatus> ReportTable::status()
{
    std::vector<MSReportStatus> out;
    MutexLock lock(propertyMutex);
    out.reserve(properties.size());
    for (const auto& entry : properties)
    {
        MSReportStatus st;
        st.guid = entry.first;
        if (entry.second)
            std::tie(st.ip, st.port) = entry.second->address();
        if (const ReportedGuids::Seen* seen = guids.find(entry.first))
        {
            st.type = seen->type;
            st.lastReport = seen->at;
        }
        out.push_back(std::move(st));
    }
    std::sort(out.begin(), out.end(), [](const MSReportStatus& a, const MSReportStatus& b) { return a.guid < b.guid; });
    return out;
}

} // namespace qrn
