#include <quarn/HostStatus.h>

#include "status/StatusDocument.h"

#include <quarn/Folders.h>
#include <quarn/MSManager.h>
#include <quarn/MqttClient.h>
#include <quarn/PluginManager.h>
#include <quarn/WebApiBasic.h>
#include "base/LineWriter.h"

#include <Poco/File.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>

namespace qrn {

namespace {

bool folderThere(const std::string& name)
{
    try
    {
        Poco::File folder(getCurrentChildPath(name));
        return folder.exists() && folder.isDirectory();
    }
    catch (const Poco::Exception&)
    {
        return false;
    }
}

} // namespace

// The records are read one after the other, each under its own part's lock:
// none waits for a launch or a plugin call.
std::string statusJson(const HostStatusInfo& host)
{
    StatusSnapshot records;
    records.now = std::chrono::system_clock::now();
    records.programs = MSManager::instance().programStatus();
    records.reports = MSManager::instance().reportStatus();
    records.plugins = PluginStatusAll();
    records.bus = PluginBusCounts();
    records.pluginFilesSkipped = PluginSkippedFiles();
    records.reportRefusals = PluginRefusedReports();
    records.stderrLinesDropped = LineWriter::droppedFromStandardError();
    records.microservicesFolder = folderThere("microservices");
    records.pluginsFolder = folderThere("plugins");
    if (host.mqtt)
        records.mqtt = host.mqtt->status();
    return statusDocument(host, records);
}

void registerStatusRoute(HostStatusInfo host)
{
    WebApiBasic::instance()->apiRegist(
        statusRoute,
        [host = std::move(host)](Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse& response,
                                 const std::unordered_map<std::string, std::string>&) {
            const std::string body = statusJson(host);
            response.setContentType("application/json");
            response.setContentLength(static_cast<std::streamsize>(body.size()));
            response.send() << body;
        },
        // Answered on the event loops, like the report route: whatever a
        // plugin's route waits on, the status is still given.
        WebApiBasic::RouteThreads::Loop);
}

} // namespace qrn
