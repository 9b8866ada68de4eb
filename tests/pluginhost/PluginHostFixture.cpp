/*
 * Runs the plugin host inside the test process and drives it as microservices and plugins would.
 * Each suite starts the HTTP API and installs it with a shared MQTT client, and each test gets a
 * folder of its own from which plugins are loaded. Reports go in over HTTP or straight to the
 * notification center, messages through a plugin's own intake, and the probe records show what the
 * plugins saw. The current path is process-wide state that decides which folders are used, so it
 * is set before anything is started or loaded.
 */
#include "PluginHostFixture.h"

#include <quarn/Folders.h>
#include <quarn/MSManager.h>
#include <quarn/MSNotification.h>
#include <quarn/NotificationCenter.h>
#include <quarn/PluginManager.h>
#include <quarn/ThreadPool.h>

#include <Poco/AutoPtr.h>
#include <Poco/Path.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <regex>
#include <thread>

namespace qrn::test {

namespace {

// Outlives the suites: it is made by the first one and is where the process stands between tests.
std::unique_ptr<TempFolder> suiteHome;
std::shared_ptr<MqttClient> sharedMqtt;

} // namespace

// The paths are fixed at build time. An unknown name throws, so a typo can't pass for a plugin
// that failed to load.
std::string libraryPath(const std::string& name)
{
    static const std::map<std::string, std::string> paths = {
        {"ProbeA", QUARN_LIB_ProbeA},
        {"ProbeB", QUARN_LIB_ProbeB},
        {"ProbeC", QUARN_LIB_ProbeC},
        {"ProbeD", QUARN_LIB_ProbeD},
        {"ProbeQuiet", QUARN_LIB_ProbeQuiet},
        {"ProbeNoUnload", QUARN_LIB_ProbeNoUnload},
        {"DupFirst", QUARN_LIB_DupFirst},
        {"DupSecond", QUARN_LIB_DupSecond},
        {"Bare", QUARN_LIB_Bare},
        {"Unresolved", QUARN_LIB_Unresolved},
        {"AbiNext", QUARN_LIB_AbiNext},
        {"AbiZero", QUARN_LIB_AbiZero},
        {"AbiMax", QUARN_LIB_AbiMax},
        {"AbiNone", QUARN_LIB_AbiNone},
    };
    const auto it = paths.find(name);
    if (it == paths.end())
        throw std::invalid_argument("no test plugin library " + name);
    return it->second;
}

std::string pointerText(const void* p)
{
    return std::to_string(reinterpret_cast<std::uintptr_t>(p));
}

// Counts events, not lines. Two matching lines, the second ending in "; 3 more held back since the
// last such line", give 1 + 1 + 3 = 5. Events held back after the last line are missing until a
// further line reports them.
std::size_t eventsLogged(const LogCapture& log, const std::string& part)
{
    static const std::regex counted("; ([0-9]+) more held back since the last such line$");
    std::size_t events = 0;
    for (const LogLine& line : log.find(part))
    {
        ++events;
        std::smatch match;
        if (std::regex_search(line.text, match, counted))
            events += std::stoul(match[1].str());
    }
    return events;
}

void waitOutLinePeriod()
{
    // The throttle's period is 1 s; its clock is the steady clock.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
}

void PluginHostTest::SetUpTestSuite()
{
    if (!suiteHome)
    {
        suiteHome = std::make_unique<TempFolder>();
        suiteHome->mkdir("microservices");
        sharedMqtt = std::make_shared<MqttClient>();
    }
    setCurrentPath(suiteHome->path());
    // Port 0 lets the system pick a free port, so callers must ask api()->port() for the real one.
    api()->start("127.0.0.1", 0);
    // The supervisor starts once per process. With an empty "microservices"
    // folder it launches nothing and only registers the report route.
    static std::once_flag supervisorStarted;
    std::call_once(supervisorStarted, [] { MSManager::instance().start("127.0.0.1", api()->port()); });
    PluginInstallApi(api(), mqtt());
}

// The server stops first, so that no new request comes in while the pool is being stopped.
void PluginHostTest::TearDownTestSuite()
{
    api()->stop();
    ThreadPool::defaultPool().stop();
}

std::shared_ptr<WebApiBasic> PluginHostTest::api()
{
    return WebApiBasic::instance();
}

std::shared_ptr<MqttClient> PluginHostTest::mqtt()
{
    return sharedMqtt;
}

void PluginHostTest::SetUp()
{
    probe::reset();
    home = std::make_unique<TempFolder>();
    pluginsFolder = home->mkdir("plugins");
    setCurrentPath(home->path());
}

void PluginHostTest::TearDown()
{
    // Gates open before anything is waited for: a plugin call still held at one could keep the
    // sync below from finishing.
    probe::gateOpenAll();
    // Messages still queued would reach the next test's plugins: let the
    // dispatcher get past them first.
    const auto running = probe::running();
    if (!running.empty())
        sync(running.front().first);
    // Every report job has run, so none reaches the next test.
    ThreadPool::defaultPool().stop();
    // Unloading comes before the checks, so that what the plugins record while being unloaded is
    // judged too.
    PluginUnLoadAll();
    EXPECT_TRUE(probe::eventsOf("", "VIOLATION").empty()) << probe::dump();
    EXPECT_TRUE(probe::eventsOf("", "PluginUnLoad").empty()) << "\"PluginUnLoad\" must never be called";
    setCurrentPath(suiteHome->path());
}

// Only copies the library; nothing is loaded until PluginLoadAll runs. A different fileName lets
// one library be installed more than once.
std::string PluginHostTest::install(const std::string& name, const std::string& fileName)
{
    const std::string from = libraryPath(name);
    return home->copy(from, "plugins/" + (fileName.empty() ? Poco::Path(from).getFileName() : fileName));
}

void PluginHostTest::load(std::initializer_list<std::string> names)
{
    for (const std::string& name : names)
        install(name);
    PluginLoadAll();
}

// Checks the HTTP answer only. The plugin's start may still be to come, which is what
// reportAndWaitStart waits for.
void PluginHostTest::report(const std::string& guid, unsigned short port, const std::string& ip)
{
    const HttpReply reply =
        httpGet(api()->port(), "/index/api/all/report?" +
                                   formOf({{"ip", ip}, {"port", std::to_string(port)}, {"type", "1"}, {"guid", guid}}));
    EXPECT_EQ(200, reply.status);
    EXPECT_NE(std::string::npos, reply.body.find("\"code\":0")) << reply.body;
}

int PluginHostTest::reportAndWaitStart(const std::string& guid, unsigned short port, const std::string& ip)
{
    // Both counts are taken before the report, so that an earlier start of the same guid is not
    // mistaken for this one. With two starts on record it waits for a third and returns the object
    // at index 2. A timeout gives 0.
    const std::size_t before = probe::eventsOf(guid, "start").size();
    const std::string startedLine = "started plugin, guid: " + guid;
    const std::size_t linesBefore = log.count(startedLine);
    report(guid, port, ip);
    if (!probe::waitFor(guid, "start", before + 1))
        return 0;
    // The host logs once start() has returned: wait for that too, so that
    // nothing of this report is still running when the caller goes on.
    EXPECT_TRUE(log.waitFor(startedLine, linesBefore + 1)) << log.dump();
    return probe::eventsOf(guid, "start").at(before).object;
}

// Skips the HTTP route and its checks, so a test can post values directly.
void PluginHostTest::post(const std::string& guid, const std::string& ip, unsigned short port)
{
    Poco::AutoPtr<MSNotification> notification(new MSNotification);
    notification->setIp(ip);
    notification->setPort(port);
    notification->setType(1);
    notification->setGuid(guid);
    NotificationCenter::defaultCenter().postNotification(notification.cast<Poco::Notification>());
}

void PluginHostTest::send(const std::string& as, const std::string& text)
{
    const auto intake = probe::sender(as);
    // A failed assertion leaves only this helper, and the caller goes on.
    ASSERT_TRUE(intake) << as << " was never given the message intake";
    intake(text);
}

void PluginHostTest::sync(const std::string& guid)
{
    // The counter makes each marker unique, such as {"to":["g"],"sync":1} and then "sync":2, so an
    // earlier marker can't end the wait. The guid is put in unescaped.
    const std::string marker = "{\"to\":[\"" + guid + "\"],\"sync\":" + std::to_string(++syncCount_) + "}";
    send(guid, marker);
    EXPECT_TRUE(probe::waitForDetail(guid, "onMessage", marker)) << probe::dump();
}

// Each guid gets all the others as peers: of a, b and c, a gets b and c. A lone guid gets an empty
// list.
void PluginHostTest::chatterAmong(const std::vector<std::string>& guids, std::chrono::microseconds period)
{
    for (const std::string& guid : guids)
    {
        std::vector<std::string> peers;
        for (const std::string& other : guids)
            if (other != guid)
                peers.push_back(other);
        probe::setChatter(guid, peers, period);
    }
}

// Markers sent by sync() are in this list too.
std::vector<std::string> PluginHostTest::received(const std::string& guid)
{
    std::vector<std::string> out;
    for (const probe::Event& e : probe::eventsOf(guid, "onMessage"))
        out.push_back(e.detail);
    return out;
}

// The object number tells apart plugin instances that had the same guid. An entry is the call
// alone, or the call, a space and its detail.
std::vector<std::string> PluginHostTest::callsOf(const std::string& guid, int object)
{
    std::vector<std::string> out;
    for (const probe::Event& e : probe::eventsOf(guid))
        if (e.object == object)
            out.push_back(e.detail.empty() ? e.call : e.call + " " + e.detail);
    return out;
}

} // namespace qrn::test
