// Fuzz target: report parameters into the registered report route, without
// a socket. Input: name=value pairs separated by '&', taken raw (no
// decoding), as the server would hand them over after decoding.
#include "FakeHttp.h"

#include <quarn/Folders.h>
#include <quarn/Logging.h>
#include <quarn/MSManager.h>
#include <quarn/WebApiBasic.h>

#include <Poco/AutoPtr.h>
#include <Poco/File.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Logger.h>
#include <Poco/NullChannel.h>
#include <Poco/Path.h>
#include <Poco/TemporaryFile.h>

#include <cstdint>
#include <cstdlib>
#include <unordered_map>

namespace {

qrn::WebApiBasic::Handler route;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Every line is formatted (the level admits all) and thrown away.
    Poco::Logger& logger = Poco::Logger::get(qrn::logName());
    logger.setChannel(Poco::AutoPtr<Poco::Channel>(new Poco::NullChannel));
    logger.setLevel(Poco::Message::PRIO_TRACE);

    static Poco::TemporaryFile home; // removed at exit
    Poco::File(home.path() + "/microservices").createDirectories();
    qrn::setCurrentPath(home.path());
    qrn::MSManager::instance().start("127.0.0.1", 0); // empty folder: registers the route only
    route = qrn::WebApiBasic::instance()->find("/index/api/all/report");
    if (!route)
        std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    std::unordered_map<std::string, std::string> params;
    std::size_t pos = 0;
    while (pos <= input.size())
    {
        const auto amp = input.find('&', pos);
        const std::string pair = input.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
        const auto eq = pair.find('=');
        if (eq != std::string::npos)
            params[pair.substr(0, eq)] = pair.substr(eq + 1);
        if (amp == std::string::npos)
            break;
        pos = amp + 1;
    }

    qrn::test::FakeRequest request("GET", "/index/api/all/report?fuzz");
    route(request, request.response_, params);

    // Exactly one reply, valid JSON, with code 0 or -1; an accepted report
    // is on record.
    if (request.response_.sends != 1)
        std::abort();
    Poco::JSON::Parser parser;
    const auto reply = parser.parse(request.response_.body.str()).extract<Poco::JSON::Object::Ptr>();
    const int code = reply->getValue<int>("code");
    if (code != 0 && code != -1)
        std::abort();
    if (code == 0 && qrn::MSManager::instance().getMSProperty(params.at("guid")).isNull())
        std::abort();
    return 0;
}
