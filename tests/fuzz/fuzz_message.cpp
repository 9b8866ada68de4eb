// Fuzz target: the message intake, with the dispatcher delivering to two
// running probe plugins. Input: the message text, sent as one of the probes.
#include "FakeHttp.h"
#include "ProbeJournal.h"

#include <quarn/Folders.h>
#include <quarn/Logging.h>
#include <quarn/MSManager.h>
#include <quarn/MqttClient.h>
#include <quarn/PluginManager.h>
#include <quarn/ThreadPool.h>
#include <quarn/WebApiBasic.h>

#include <Poco/AutoPtr.h>
#include <Poco/File.h>
#include <Poco/Path.h>
#include <Poco/Logger.h>
#include <Poco/NullChannel.h>
#include <Poco/TemporaryFile.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

const char* const guids[] = {"probe-a", "probe-b"};
std::size_t inputs = 0;

void report(const qrn::WebApiBasic::Handler& route, const std::string& guid, const std::string& port)
{
    qrn::test::FakeRequest request("GET", "/index/api/all/report");
    route(request, request.response_, {{"ip", "127.0.0.1"}, {"port", port}, {"type", "1"}, {"guid", guid}});
}

// A marker sent after the fuzz input must come through: the dispatcher is
// alive and delivers in order.
void checkDelivery()
{
    static int marker = 0;
    const std::string text = "{\"to\":[\"probe-a\"],\"marker\":" + std::to_string(++marker) + "}";
    qrn::probe::sender("probe-a")(text);
    if (!qrn::probe::waitForDetail("probe-a", "onMessage", text, std::chrono::seconds(20)))
        std::abort();
    qrn::probe::clearEvents(); // the journal must not grow for the whole run
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    Poco::Logger& logger = Poco::Logger::get(qrn::logName());
    logger.setChannel(Poco::AutoPtr<Poco::Channel>(new Poco::NullChannel));
    logger.setLevel(Poco::Message::PRIO_TRACE);

    static Poco::TemporaryFile home;
    Poco::File(home.path() + "/microservices").createDirectories();
    Poco::File(home.path() + "/plugins").createDirectories();
    // Under their built names, which carry the platform's prefix and suffix.
    Poco::File(QUARN_LIB_ProbeA).copyTo(home.path() + "/plugins/" + Poco::Path(QUARN_LIB_ProbeA).getFileName());
    Poco::File(QUARN_LIB_ProbeB).copyTo(home.path() + "/plugins/" + Poco::Path(QUARN_LIB_ProbeB).getFileName());
    qrn::setCurrentPath(home.path());

    // A message may ask a probe to block at its gate; keep the gate open so
    // that no input can stall the dispatcher.
    qrn::probe::gateOpenAll();
    qrn::PluginInstallApi(qrn::WebApiBasic::instance(), std::make_shared<qrn::MqttClient>());
    qrn::PluginLoadAll();
    qrn::MSManager::instance().start("127.0.0.1", 0);
    const auto route = qrn::WebApiBasic::instance()->find("/index/api/all/report");
    if (!route)
        std::abort();
    report(route, guids[0], "2001");
    report(route, guids[1], "2002");
    for (const char* guid : guids)
        if (!qrn::probe::waitFor(guid, "start", 1, std::chrono::seconds(20)))
            std::abort();
    // The dispatcher must be joined before the process-wide objects go.
    std::atexit([] {
        qrn::PluginUnLoadAll();
        qrn::ThreadPool::defaultPool().stop();
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto send = qrn::probe::sender(guids[size % 2]);
    if (!send)
        std::abort();
    send(text);
    if (++inputs % 256 == 0)
        checkDelivery();
    return 0;
}
