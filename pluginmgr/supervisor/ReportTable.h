// The supervisor's table of what the microservices reported: one record per
// guid, bounded, with the guids that have a plugin filed kept for good.
#pragma once

#include "supervisor/ReportedGuids.h"

#include <quarn/MSRecords.h>
#include <quarn/ThreadSafety.h>

#include <Poco/SharedPtr.h>

#include <string>
#include <unordered_map>
#include <vector>

namespace qrn {

class ReportRoute;

class ReportTable
{
public:
    /// What the table made of a report.
    enum class Filing
    {
        filed,          ///< recorded; a post of the guid is on its way
        schedule,       ///< recorded; the caller schedules the guid's post
        tableFull,      ///< a new guid, and no record may make room
        tooManyWaiting, ///< a guid without a plugin, and too many posts wait
    };

    /// The record of `guid` in `record`; false when there is none.
    bool find(const std::string& guid, Poco::SharedPtr<MSProperty>& record) QRN_EXCLUDES(propertyMutex);

    /// Files a report that passed the route's checks, and its values in the
    /// route's slot of the guid, under the table's lock so that the slot
    /// ends with the values the record ends with when reports of one guid
    /// race. See MSManager::maxMicroservices for which record makes room.
    Filing file(const std::string& guid, const std::string& ip, unsigned short port, int type, ReportRoute& route)
        QRN_EXCLUDES(propertyMutex);

    /// See MSManager::setPluginGuids.
    void setFiled(const std::vector<std::string>& filed) QRN_EXCLUDES(propertyMutex);

    /// Every guid reported so far, sorted by guid.
    std::vector<MSReportStatus> status() QRN_EXCLUDES(propertyMutex);

private:
    friend class MSManagerTestPeer;

    /// Drops the record of the guid without a plugin that reported least
    /// recently and that no one else holds; false when no record may go.
    bool makeRoom() QRN_REQUIRES(propertyMutex);

    Mutex propertyMutex;
    std::unordered_map<std::string, Poco::SharedPtr<MSProperty>> properties QRN_GUARDED_BY(propertyMutex);
    /// The type, time and rank of each guid's last report, and which guids
    /// have a plugin.
    ReportedGuids guids QRN_GUARDED_BY(propertyMutex);
};

} // namespace qrn
