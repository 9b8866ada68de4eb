#include "MSManager.h"

#include "ChildProcess.h"
#include "MSNotification.h"

#include "Folders.h"
#include "JsonReply.h"
#include "Logging.h"
#include "NotificationCenter.h"
#include "ProcessCleaner.h"
#include "ProcessExit.h"
#include "ThreadPool.h"
#include "WebApiBasic.h"

#include <Poco/AutoPtr.h>
#include <Poco/Logger.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Path.h>

#include <chrono>
#include <memory>
#include <set>
#include <sstream>

namespace qrn {

namespace {

// The watch period: a microservice that exits is back within about this long.
constexpr auto watchPeriod = std::chrono::seconds(1);

// Looked up once: Poco::Logger::get takes a process-wide lock, which every
// report would otherwise contend for. Loggers live until Poco's shutdown.
Poco::Logger& logger()
{
    static Poco::Logger& instance = Poco::Logger::get(logName());
    return instance;
}

// The one supervisor of the process. Its destruction at unload destroys the
// supervisor, whose destructor stops it.
struct InstanceHolder
{
    MSManager* instancePtr = nullptr;
    Poco::FastMutex instanceMutex;

    ~InstanceHolder()
    {
        delete instancePtr;
        instancePtr = nullptr;
    }
};

InstanceHolder holder;

void reply(Poco::Net::HTTPServerResponse& response, int code, const std::string& message)
{
    const std::string body = makeJsonDefault(code, message);
    response.send() << body;
}

// Formatted stream extraction: leading blanks skipped, reading stops at the
// first character that cannot continue the number.
template <typename T>
bool readNumber(const std::string& text, T& value)
{
    std::istringstream in(text);
    value = 0;
    in >> value;
    return !in.fail();
}

std::string fileNameOf(const std::string& path)
{
    return Poco::Path(path).getFileName();
}

// The programs of the "microservices" folder, in the order they are launched.
std::list<std::string> listPrograms()
{
    std::list<std::string> programs;
    listFilesRecursively(Poco::Path(getCurrentChildPath("microservices")), programs, ListFileProgram, "");
    return programs;
}

// Ends stale copies of the program and launches it in `folder`: the first
// launch of a program, at start-up or when a reload finds it new. Throws when
// it cannot be launched.
Poco::SharedPtr<MSProcess> launchFirst(const std::string& path, const std::string& folder)
{
    const std::string name = fileNameOf(path);
    cleanProcessByName(name);
    Poco::ProcessHandle handle = launchProgram(path, folder);
    Poco::SharedPtr<MSProcess> record(new MSProcess(path, handle));
    poco_information_f2(logger(), "microservice %s launched, pid: %d", name, static_cast<int>(handle.id()));
    return record;
}

} // namespace

MSManager::MSManager() = default;

MSManager::~MSManager()
{
    stop();
    // A watch thread that stop() did not join (one started after stop) must
    // not outlive the members it reads.
    if (checkThread.joinable())
    {
        if (processIsExiting())
            checkThread.detach();
        else
            checkThread.join();
    }
}

MSManager& MSManager::instance()
{
    Poco::FastMutex::ScopedLock lock(holder.instanceMutex);
    if (!holder.instancePtr)
        holder.instancePtr = new MSManager();
    return *holder.instancePtr;
}

Poco::SharedPtr<MSProperty> MSManager::getMSProperty(std::string guid)
{
    std::lock_guard<std::mutex> lock(propertyMutex);
    const auto it = properties.find(guid);
    if (it != properties.end())
        return it->second;
    poco_error_f1(logger(), "guid '%s' not exist", guid);
    return Poco::SharedPtr<MSProperty>();
}

void MSManager::start(std::string host_, unsigned short port_)
{
    std::lock_guard<std::mutex> control(controlMutex);
    if (started.exchange(true) || stopped)
    {
        poco_error(logger(), "supervisor already started or stopped, start ignored");
        return;
    }
    host = std::move(host_);
    port = port_;
    try
    {
        {
            std::shared_ptr<WebApiBasic> api = WebApiBasic::instance();
            api->apiRegist(reportRoute,
                           [this](Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                                  const std::unordered_map<std::string, std::string>& params) {
                               reportProcess(request, response, params);
                           });
        }
        const std::string startFolder = getCurrentPath();
        const std::list<std::string> programs = listPrograms();
        if (programs.empty())
        {
            poco_error(logger(), "microservice empty...");
            return;
        }
        for (const std::string& path : programs)
        {
            try
            {
                processes.push_back(launchFirst(path, startFolder));
            }
            catch (const Poco::Exception& e)
            {
                poco_error(logger(), e.displayText());
            }
            catch (const std::exception& e)
            {
                poco_error(logger(), std::string(e.what()));
            }
        }
        checkThread = std::thread(&MSManager::processCheckThread, this);
    }
    catch (const Poco::Exception& e)
    {
        poco_error(logger(), e.displayText());
    }
    catch (const std::exception& e)
    {
        poco_error(logger(), std::string(e.what()));
    }
}

void MSManager::processCheckThread()
{
    running = true;
    while (running && !stopped)
    {
        std::this_thread::sleep_for(watchPeriod);
        std::lock_guard<std::mutex> lock(processMutex);
        for (auto& record : processes)
        {
            if (!running || stopped)
                break;
            try
            {
                if (!record)
                    continue;
                const int code = exitCodeOf(*record);
                if (code == -1)
                    continue;
                poco_information_f2(logger(), "microservice %s exited, code: %d, restart it", fileNameOf(record->path),
                                    code);
                const std::string folder = executableFolder();
                record->handle = launchProgram(record->path, folder);
                record->exitCode = -1;
            }
            catch (const Poco::Exception& e)
            {
                poco_critical(logger(), e.displayText());
            }
            catch (const std::exception& e)
            {
                poco_critical(logger(), std::string(e.what()));
            }
        }
    }
}

void MSManager::reload()
{
    std::lock_guard<std::mutex> control(controlMutex);
    if (!started || stopped)
    {
        poco_error(logger(), "supervisor not started or stopped, reload ignored");
        return;
    }
    try
    {
        const std::list<std::string> programs = listPrograms();
        const std::set<std::string> listed(programs.begin(), programs.end());
        std::set<std::string> known;
        {
            std::lock_guard<std::mutex> lock(processMutex);
            for (auto it = processes.begin(); it != processes.end();)
            {
                MSProcess* record = it->get();
                if (record && listed.count(record->path))
                {
                    known.insert(record->path);
                    ++it;
                    continue;
                }
                try
                {
                    if (record && exitCodeOf(*record) == -1)
                    {
                        poco_information_f1(logger(), "microservice %s removed, stop it", fileNameOf(record->path));
                        killProcess(*record);
                    }
                    else if (record)
                    {
                        poco_information_f1(logger(), "microservice %s removed", fileNameOf(record->path));
                    }
                    it = processes.erase(it);
                }
                catch (const Poco::Exception& e)
                {
                    poco_error(logger(), e.displayText());
                    ++it;
                }
                catch (const std::exception& e)
                {
                    poco_error(logger(), std::string(e.what()));
                    ++it;
                }
            }
        }
        // Launched without the table lock: ending a stale copy may take
        // seconds, and the watch must go on relaunching meanwhile.
        const std::string startFolder = getCurrentPath();
        for (const std::string& path : programs)
        {
            if (known.count(path))
                continue;
            try
            {
                Poco::SharedPtr<MSProcess> record = launchFirst(path, startFolder);
                std::lock_guard<std::mutex> lock(processMutex);
                processes.push_back(record);
            }
            catch (const Poco::Exception& e)
            {
                poco_error(logger(), e.displayText());
            }
            catch (const std::exception& e)
            {
                poco_error(logger(), std::string(e.what()));
            }
        }
        // start() found nothing to watch, and started no watch thread.
        if (!checkThread.joinable())
        {
            std::lock_guard<std::mutex> lock(processMutex);
            if (!processes.empty())
                checkThread = std::thread(&MSManager::processCheckThread, this);
        }
    }
    catch (const Poco::Exception& e)
    {
        poco_error(logger(), e.displayText());
    }
    catch (const std::exception& e)
    {
        poco_error(logger(), std::string(e.what()));
    }
}

void MSManager::stop()
{
    std::lock_guard<std::mutex> control(controlMutex);
    if (stopped)
        return;
    running = false;
    stopped = true;
    if (checkThread.joinable())
    {
        // A program that exits without stopping the supervisor: on Windows
        // the watch thread is already gone by the time this runs.
        if (processIsExiting())
            checkThread.detach();
        else
            checkThread.join();
    }

    try
    {
        std::lock_guard<std::mutex> lock(processMutex);
        // Each record is guarded on its own: one process that cannot be
        // ended must not leave the others running after the supervisor.
        for (auto& record : processes)
        {
            try
            {
                if (!record || exitCodeOf(*record) != -1)
                    continue;
                poco_information_f1(logger(), "microservice %s running, stop it", fileNameOf(record->path));
                killProcess(*record);
            }
            catch (const Poco::Exception& e)
            {
                poco_critical(logger(), e.displayText());
            }
            catch (const std::exception& e)
            {
                poco_critical(logger(), std::string(e.what()));
            }
        }
        processes.clear();
    }
    catch (const Poco::Exception& e)
    {
        poco_critical(logger(), e.displayText());
    }
    catch (const std::exception& e)
    {
        poco_critical(logger(), std::string(e.what()));
    }
}

void MSManager::reportProcess(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                              const std::unordered_map<std::string, std::string>& params)
{
    // Every report logs this line, so it is built by plain concatenation:
    // Poco::format parses its format string on every call.
    poco_information(logger(), "report recieved: " + request.getURI());

    static const char* const required[] = {"ip", "port", "type", "guid"};
    for (const char* name : required)
    {
        if (params.find(name) == params.end())
        {
            reply(response, -1, std::string("parameter ") + name + " must specified");
            return;
        }
    }
    const std::string ip = params.at("ip");
    const std::string portText = params.at("port");
    const std::string typeText = params.at("type");
    const std::string guid = params.at("guid");

    unsigned short reportedPort = 0;
    if (!readNumber(portText, reportedPort))
    {
        poco_error_f1(logger(), "port number invalid: %s", portText);
        reply(response, -1, "port number invalid");
        return;
    }
    int type = 0;
    if (!readNumber(typeText, type))
    {
        poco_error_f1(logger(), "type number invalid: %s", typeText);
        reply(response, -1, "type number invalid");
        return;
    }

    {
        std::lock_guard<std::mutex> lock(propertyMutex);
        auto it = properties.find(guid);
        if (it != properties.end())
        {
            if (it->second)
                it->second->update(ip, reportedPort);
        }
        else
            properties.emplace(guid, Poco::SharedPtr<MSProperty>(new MSProperty(ip, reportedPort)));
    }

    ThreadPool::defaultPool().start([ip, reportedPort, type, guid]() {
        Poco::AutoPtr<MSNotification> notification(new MSNotification);
        notification->setIp(ip);
        notification->setPort(reportedPort);
        notification->setType(type);
        notification->setGuid(guid);
        NotificationCenter::defaultCenter().postNotification(notification.cast<Poco::Notification>());
    });

    reply(response, 0, "success");
}

} // namespace qrn
