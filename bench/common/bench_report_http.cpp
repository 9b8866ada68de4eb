// Requests per second of the report route, next to a bare POCO HTTP server
// with the same connection settings that answers the same JSON text.
//
// Both servers run in this process, on loopback ports of their own; wrk is
// run against each in turn (warm-up, then the measured run), for as many
// rounds as asked, and the mean rates and their ratio are printed. The report
// route runs the whole way of a real report: routing, parameter parsing, the
// "report recieved" line, the checks, the table update, the pool job that
// posts the MSNotification, and the reply.
//
//   bench_report_http [--duration S] [--connections N] [--threads T]
//                     [--rounds R] [--log-level L] [--log-file PATH]
//                     [--log-times local|UTC] [--wrk PATH] [--serve]
//
// Defaults: 10 s, 64 connections, 4 wrk threads, 1 round, log level
// "information" (the host's default) written with the host's line pattern
// and local times, through the host's line channel, to /dev/null. --serve
// only starts the servers, prints their URLs and serves until stdin closes
// (for probing or profiling by hand).
//
// Exit code: 0 when the report route reaches the target share of the bare
// server's rate, 1 when it does not, 2 on a usage or run error.
#include <quarn/Folders.h>
#include <quarn/Logging.h>
#include <quarn/MSManager.h>
#include <quarn/ThreadPool.h>
#include <quarn/WebApiBasic.h>

#include <Poco/AutoPtr.h>
#include <Poco/File.h>
#include <Poco/FormattingChannel.h>
#include <Poco/Logger.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/PatternFormatter.h>

#include "LineChannel.h"
#include "LogFormatter.h"
#include <Poco/Pipe.h>
#include <Poco/PipeStream.h>
#include <Poco/Process.h>
#include <Poco/StreamCopier.h>
#include <Poco/TemporaryFile.h>
#include <Poco/ThreadPool.h>

#include <sys/resource.h>

#include <cstdlib>
#include <cstdio>
#include <iomanip>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// The share of the bare server's rate that the report route must reach.
constexpr double targetRatio = 0.9;

const char* const reportQuery = "/index/api/all/report?ip=127.0.0.1&port=9000&type=1&guid=bench";
const char* const replyBody = "{\"code\":0,\"msg\":\"success\"}";

// The connection settings of WebApiBasic::start, repeated here so that the
// bare server differs from the host's only in what runs per request.
constexpr long keepAliveSeconds = 5;
constexpr long socketTimeoutSeconds = 10;
constexpr int maxKeepAliveRequests = 10000;
constexpr int maxQueued = 1024;
constexpr int listenBacklog = 256;

struct Options
{
    int duration = 10;
    int connections = 64;
    int threads = 4;
    int rounds = 1;
    std::string logLevel = "information";
    std::string logFile = "/dev/null";
    std::string logTimes = "local";
    std::string wrk = "wrk";
    bool serve = false;
};

Options parseOptions(int argc, char** argv)
{
    Options o;
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                throw std::invalid_argument(arg + " needs a value");
            return argv[++i];
        };
        auto positive = [&]() {
            const int v = std::atoi(value().c_str());
            if (v <= 0)
                throw std::invalid_argument(arg + " needs a positive number");
            return v;
        };
        if (arg == "--duration")
            o.duration = positive();
        else if (arg == "--connections")
            o.connections = positive();
        else if (arg == "--threads")
            o.threads = positive();
        else if (arg == "--rounds")
            o.rounds = positive();
        else if (arg == "--log-level")
            o.logLevel = value();
        else if (arg == "--log-file")
            o.logFile = value();
        else if (arg == "--log-times")
            o.logTimes = value();
        else if (arg == "--wrk")
            o.wrk = value();
        else if (arg == "--serve")
            o.serve = true;
        else
            throw std::invalid_argument("unknown argument '" + arg + "'");
    }
    return o;
}

// The host's logging set-up (its line channel and, for local times, its
// formatter: time, priority, file:line, text), to a file instead of stderr.
// The file is never closed: lines logged while static objects are destroyed
// at exit still have somewhere to go.
void setUpLogging(const Options& o)
{
    std::FILE* file = std::fopen(o.logFile.c_str(), "a");
    if (!file)
        throw std::runtime_error("cannot open log file " + o.logFile);
    // Local times: the host's own formatter; UTC: POCO's, for comparison.
    Poco::AutoPtr<Poco::Formatter> pattern;
    if (o.logTimes == "local")
        pattern = new qrn::LogFormatter;
    else
    {
        pattern = new Poco::PatternFormatter("%Y-%m-%d %H:%M:%S.%i %p %O:%u %t");
        pattern->setProperty("times", o.logTimes);
    }
    Poco::AutoPtr<qrn::LineChannel> lines(new qrn::LineChannel(file));
    Poco::AutoPtr<Poco::FormattingChannel> channel(new Poco::FormattingChannel(pattern, lines));
    Poco::Logger& logger = Poco::Logger::get(qrn::logName());
    logger.setChannel(channel);
    logger.setLevel(o.logLevel);
}

class FixedReply : public Poco::Net::HTTPRequestHandler
{
public:
    void handleRequest(Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse& response) override
    {
        const std::string body = replyBody;
        response.setContentLength(static_cast<std::streamsize>(body.size()));
        response.send() << body;
    }
};

class FixedReplyFactory : public Poco::Net::HTTPRequestHandlerFactory
{
public:
    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override
    {
        return new FixedReply;
    }
};

// A plain POCO server: same parameters, same thread pool size, no routing,
// no parameters, no logging, no table and no notification.
class BareServer
{
public:
    BareServer() : threads_(2, qrn::WebApiBasic::maxThreads + 1)
    {
        Poco::Net::ServerSocket socket;
        socket.bind(Poco::Net::SocketAddress("127.0.0.1", 0), true);
        socket.listen(listenBacklog);
        auto* params = new Poco::Net::HTTPServerParams;
        params->setKeepAlive(true);
        params->setKeepAliveTimeout(Poco::Timespan(keepAliveSeconds, 0));
        params->setMaxKeepAliveRequests(maxKeepAliveRequests);
        params->setTimeout(Poco::Timespan(socketTimeoutSeconds, 0));
        params->setMaxThreads(qrn::WebApiBasic::maxThreads);
        params->setMaxQueued(maxQueued);
        server_ = std::make_unique<Poco::Net::HTTPServer>(new FixedReplyFactory, threads_, socket, params);
        server_->start();
        port_ = socket.address().port();
    }
    ~BareServer()
    {
        server_->stopAll(true);
        server_.reset();
        threads_.joinAll();
    }
    unsigned short port() const { return port_; }

private:
    Poco::ThreadPool threads_;
    std::unique_ptr<Poco::Net::HTTPServer> server_;
    unsigned short port_ = 0;
};

// CPU time (user and system) this process has used so far, in seconds.
double processCpuSeconds()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct Measurement
{
    double requestsPerSecond = 0;
    // Server CPU time per request: less sensitive than the rate to what
    // else runs on the machine.
    double cpuMicrosPerRequest = 0;
};

struct WrkResult
{
    double requestsPerSecond = 0;
    double requests = 0;
    std::string output;
    bool errors = false;
};

WrkResult runWrk(const Options& o, const std::string& url, int seconds)
{
    std::vector<std::string> args = {"-t" + std::to_string(o.threads), "-c" + std::to_string(o.connections),
                                     "-d" + std::to_string(seconds) + "s", url};
    Poco::Pipe out;
    Poco::ProcessHandle handle = Poco::Process::launch(o.wrk, args, nullptr, &out, &out);
    Poco::PipeInputStream in(out);
    std::ostringstream text;
    Poco::StreamCopier::copyStream(in, text);
    const int rc = handle.wait();
    WrkResult r;
    r.output = text.str();
    if (rc != 0)
        throw std::runtime_error("wrk exited with " + std::to_string(rc) + ":\n" + r.output);
    std::istringstream lines(r.output);
    std::string line;
    bool found = false;
    while (std::getline(lines, line))
    {
        const std::string key = "Requests/sec:";
        if (line.compare(0, key.size(), key) == 0)
        {
            r.requestsPerSecond = std::stod(line.substr(key.size()));
            found = true;
        }
        // "  997444 requests in 5.10s, 119.86MB read"
        const auto at = line.find(" requests in ");
        if (at != std::string::npos)
            r.requests = std::stod(line.substr(0, at));
        // wrk prints these only when something went wrong.
        if (line.find("Non-2xx or 3xx responses") != std::string::npos ||
            line.find("Socket errors") != std::string::npos)
            r.errors = true;
    }
    if (!found)
        throw std::runtime_error("no Requests/sec in wrk output:\n" + r.output);
    return r;
}

Measurement measure(const Options& o, const std::string& name, const std::string& url)
{
    runWrk(o, url, 1); // warm-up: threads created, connections and caches warm
    // Only the server under test is busy meanwhile; the other one idles.
    const double cpuBefore = processCpuSeconds();
    const WrkResult r = runWrk(o, url, o.duration);
    const double cpu = processCpuSeconds() - cpuBefore;
    std::cout << "--- " << name << ": " << url << "\n" << r.output;
    if (r.errors)
        throw std::runtime_error(name + ": wrk saw failed requests or socket errors");
    Measurement m;
    m.requestsPerSecond = r.requestsPerSecond;
    m.cpuMicrosPerRequest = r.requests > 0 ? cpu * 1e6 / r.requests : 0;
    std::cout << std::fixed << std::setprecision(2) << "server CPU per request: " << m.cpuMicrosPerRequest << " us\n";
    return m;
}

} // namespace

int main(int argc, char** argv)
{
    try
    {
        const Options o = parseOptions(argc, argv);
        setUpLogging(o);

        // A home with an empty "microservices" folder: the supervisor
        // registers the route and launches nothing.
        const std::string home = Poco::TemporaryFile::tempName();
        Poco::File(home + "/microservices").createDirectories();
        qrn::setCurrentPath(home);

        std::shared_ptr<qrn::WebApiBasic> api = qrn::WebApiBasic::instance();
        api->start("127.0.0.1", 0);
        qrn::MSManager::instance().start("127.0.0.1", api->port());
        BareServer bare;

        const std::string reportUrl = "http://127.0.0.1:" + std::to_string(api->port()) + reportQuery;
        const std::string bareUrl = "http://127.0.0.1:" + std::to_string(bare.port()) + reportQuery;

        int status = 0;
        if (o.serve)
        {
            std::cout << "report: " << reportUrl << "\nbare:   " << bareUrl << "\nserving until stdin closes"
                      << std::endl;
            std::string ignored;
            while (std::getline(std::cin, ignored))
            {
            }
        }
        else
        {
            std::cout << "wrk -t" << o.threads << " -c" << o.connections << " -d" << o.duration << "s, " << o.rounds
                      << " round(s), log level " << o.logLevel << " (" << o.logTimes << " times) to " << o.logFile
                      << "\n";
            double bareSum = 0, reportSum = 0, bareCpu = 0, reportCpu = 0;
            for (int round = 1; round <= o.rounds; ++round)
            {
                const Measurement b = measure(o, "bare POCO server", bareUrl);
                const Measurement r = measure(o, "report route", reportUrl);
                std::cout << std::fixed << std::setprecision(2) << "round " << round << ": bare " << b.requestsPerSecond
                          << " req/s (" << b.cpuMicrosPerRequest << " us CPU), report " << r.requestsPerSecond
                          << " req/s (" << r.cpuMicrosPerRequest << " us CPU), ratio " << std::setprecision(3)
                          << r.requestsPerSecond / b.requestsPerSecond << "\n";
                bareSum += b.requestsPerSecond;
                reportSum += r.requestsPerSecond;
                bareCpu += b.cpuMicrosPerRequest;
                reportCpu += r.cpuMicrosPerRequest;
            }
            const double ratio = reportSum / bareSum;
            std::cout << std::fixed << std::setprecision(2) << "bare POCO server: " << bareSum / o.rounds << " req/s, "
                      << bareCpu / o.rounds << " us CPU per request\nreport route:     " << reportSum / o.rounds
                      << " req/s, " << reportCpu / o.rounds
                      << " us CPU per request\nratio:            " << std::setprecision(3) << ratio << " (target "
                      << targetRatio << ": " << (ratio >= targetRatio ? "met" : "missed") << ")" << std::endl;
            status = ratio >= targetRatio ? 0 : 1;
        }

        api->stop();
        qrn::MSManager::instance().stop();
        qrn::ThreadPool::defaultPool().stop();
        Poco::File(home).remove(true);
        return status;
    }
    catch (const Poco::Exception& e)
    {
        std::cerr << "bench_report_http: " << e.displayText() << "\n";
    }
    catch (const std::exception& e)
    {
        std::cerr << "bench_report_http: " << e.what() << "\n";
    }
    return 2;
}
