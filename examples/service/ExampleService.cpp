// An example microservice: what a program in quarn-host's "microservices"
// folder does. It is launched without arguments and takes its guid from its
// own file name, so one binary installed under two names ("example-ping",
// "example-pong") makes two microservices. It serves a small HTTP API of its
// own on a free loopback port (GET /status), reports that address to the host
// at QUARN_REPORT_URL (retrying with a back-off until the host accepts it),
// with the token of QUARN_REPORT_TOKEN when the host gave one, and runs until
// SIGTERM or SIGINT.
#include <Poco/Exception.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Net/HTMLForm.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Path.h>
#include <Poco/URI.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>

namespace {

// What the service reports about itself. The host pairs the guid with the
// plugin of the same guid; the type number is carried but not interpreted.
const char* const kAddress = "127.0.0.1";
const int kType = 1;

std::string guid;
const auto startTime = std::chrono::steady_clock::now();
std::atomic<long long> requestCount{0};
volatile std::sig_atomic_t stopSignal = 0;

extern "C" void onStopSignal(int sig)
{
    stopSignal = sig;
}

// One line on stderr, which the service shares with the host and the other
// microservices: written in one piece so lines do not interleave.
void say(const std::string& text)
{
    const std::string line = guid + ": " + text + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    // Windows' C runtime buffers stderr when it is not a console; the lines
    // must reach the host's log as they happen.
    std::fflush(stderr);
}

long long uptimeMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - startTime).count();
}

// GET /status answers {"guid":..., "uptimeMs":..., "requests":...}; every
// other path is 404.
class RequestHandler : public Poco::Net::HTTPRequestHandler
{
public:
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override
    {
        const long long served = ++requestCount;
        Poco::JSON::Object body;
        if (Poco::URI(request.getURI()).getPath() == "/status")
        {
            body.set("guid", guid);
            body.set("uptimeMs", uptimeMs());
            body.set("requests", served);
        }
        else
        {
            response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_NOT_FOUND);
            body.set("error", "not found");
        }
        std::ostringstream text;
        body.stringify(text);
        response.setContentType("application/json");
        response.setContentLength(static_cast<std::streamsize>(text.str().size()));
        response.send() << text.str();
    }
};

class HandlerFactory : public Poco::Net::HTTPRequestHandlerFactory
{
public:
    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override
    {
        return new RequestHandler;
    }
};

// One report: a POST form with ip, port, type and guid, and the token when
// the host set one (a host run with --report-token refuses reports without
// it). In the body rather than the URL: a body is not logged. Returns true
// when the host answers code 0; otherwise says why and returns false.
bool report(const Poco::URI& url, unsigned short port)
{
    try
    {
        Poco::Net::HTTPClientSession session(url.getHost(), url.getPort());
        session.setTimeout(Poco::Timespan(2, 0));
        Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_POST, url.getPathAndQuery(),
                                       Poco::Net::HTTPMessage::HTTP_1_1);
        Poco::Net::HTMLForm form;
        form.set("ip", kAddress);
        form.set("port", std::to_string(port));
        form.set("type", std::to_string(kType));
        form.set("guid", guid);
        const char* token = std::getenv("QUARN_REPORT_TOKEN");
        if (token && *token)
            form.set("token", token);
        form.prepareSubmit(request);
        form.write(session.sendRequest(request));

        Poco::Net::HTTPResponse response;
        std::istream& in = session.receiveResponse(response);
        const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        Poco::JSON::Object::Ptr reply = Poco::JSON::Parser().parse(text).extract<Poco::JSON::Object::Ptr>();
        if (reply && reply->optValue<int>("code", -1) == 0)
            return true;
        say("report refused (HTTP " + std::to_string(response.getStatus()) + "): " + text);
    }
    catch (const Poco::Exception& e)
    {
        say("report failed: " + e.displayText());
    }
    return false;
}

} // namespace

int main(int argc, char** argv)
{
    // The host launches the program by its full path, which is argv[0].
    const Poco::Path self(argc > 0 && argv[0] ? argv[0] : "quarn-example-service");
#ifdef _WIN32
    guid = self.getBaseName(); // without ".exe"
#else
    guid = self.getFileName();
#endif

    const char* reportUrl = std::getenv("QUARN_REPORT_URL");
    if (!reportUrl || !*reportUrl)
    {
        say("QUARN_REPORT_URL is not set; this program is a microservice and is meant to be launched by "
            "quarn-host from its \"microservices\" folder");
        return 2;
    }
    Poco::URI url;
    try
    {
        url = Poco::URI(reportUrl);
    }
    catch (const Poco::Exception& e)
    {
        say("QUARN_REPORT_URL is not a URL: " + e.displayText());
        return 2;
    }
    if (url.getScheme() != "http" || url.getHost().empty())
    {
        say("QUARN_REPORT_URL must be an http:// URL, not " + std::string(reportUrl));
        return 2;
    }

    std::signal(SIGINT, onStopSignal);
    std::signal(SIGTERM, onStopSignal);
#ifdef SIGPIPE
    std::signal(SIGPIPE, SIG_IGN);
#endif

    try
    {
        Poco::Net::ServerSocket socket(Poco::Net::SocketAddress(kAddress, 0));
        Poco::Net::HTTPServerParams::Ptr params = new Poco::Net::HTTPServerParams;
        params->setMaxThreads(4);
        Poco::Net::HTTPServer server(new HandlerFactory, socket, params);
        server.start();
        const unsigned short port = socket.address().port();
        say("serving http://" + std::string(kAddress) + ":" + std::to_string(port) + "/status");

        // Report until the host accepts, waiting 100 ms after the first
        // failure and doubling the wait up to 2 s. The waits are cut short by
        // a stop signal.
        using Clock = std::chrono::steady_clock;
        auto backOff = std::chrono::milliseconds(100);
        bool reported = false;
        Clock::time_point nextTry = Clock::now();
        while (!stopSignal)
        {
            if (!reported && Clock::now() >= nextTry)
            {
                reported = report(url, port);
                if (reported)
                    say("reported " + std::string(kAddress) + ":" + std::to_string(port) + " to " + url.toString());
                else
                {
                    nextTry = Clock::now() + backOff;
                    backOff = std::min(backOff * 2, std::chrono::milliseconds(2000));
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        say("signal " + std::to_string(stopSignal) + " received, stopping");
        server.stopAll(true);
    }
    catch (const Poco::Exception& e)
    {
        say("cannot run: " + e.displayText());
        return 1;
    }
    return 0;
}
