// The plugin host under load, in one run:
//
// - messages per second delivered from one and from four producer threads,
//   ~150-byte texts sent through the message intake (the function a plugin
//   gets through setMessageCallback) to a counting plugin, next to the rate
//   at which Poco::JSON::Parser alone parses the same texts on one thread;
// - memory under a flood: resident size before and after a flood sent while
//   the dispatcher is held, and after a free-running flood; what is still
//   delivered after the held flood shows the bound of the queue;
// - the time from sending a report's HTTP request to the plugin's start(),
//   median and 99th percentile.
//
//   pluginhost_bench [--messages N] [--reports N] [--rounds R] [--strict]
//                    [--producer-core C] [--dispatcher-core D]
//
// --producer-core binds the single producer (and the parse-only thread) to
// core C, --dispatcher-core the host's dispatcher thread to core D; give
// both the same core to see them share one. The four producers stay free
// within the process's cores (run it under taskset to bound those).
//
// Defaults: 200000 messages a run, 1000 reports, 7 rounds (medians are
// reported; rates are compared within each round). The host logs at level
// "information", formatted with the host's line pattern, to /dev/null.
// Exit code: 0, or with --strict 1 when a target is missed; 2 on a usage or
// run error.
#include "CounterState.h"

#include <quarn/Folders.h>
#include <quarn/Logging.h>
#include <quarn/MSManager.h>
#include <quarn/MqttClient.h>
#include <quarn/PluginManager.h>
#include <quarn/ThreadPool.h>
#include <quarn/WebApiBasic.h>

#include <Poco/AutoPtr.h>
#include <Poco/File.h>
#include <Poco/FormattingChannel.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Logger.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/PatternFormatter.h>
#include <Poco/StreamChannel.h>
#include <Poco/StreamCopier.h>
#include <Poco/TemporaryFile.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
const std::string counterGuid = "bench-counter";

struct Options
{
    std::size_t messages = 200000;
    std::size_t reports = 1000;
    int rounds = 7;
    bool strict = false;
    int producerCore = -1;
    int dispatcherCore = -1;
};

Options parse(int argc, char** argv)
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
        if (arg == "--messages")
            o.messages = std::stoul(value());
        else if (arg == "--reports")
            o.reports = std::stoul(value());
        else if (arg == "--rounds")
            o.rounds = std::stoi(value());
        else if (arg == "--strict")
            o.strict = true;
        else if (arg == "--producer-core")
            o.producerCore = std::stoi(value());
        else if (arg == "--dispatcher-core")
            o.dispatcherCore = std::stoi(value());
        else
            throw std::invalid_argument("unknown option " + arg);
    }
    if (o.messages < 4 || o.reports < 1 || o.rounds < 1)
        throw std::invalid_argument("--messages needs at least 4, --reports and --rounds at least 1");
    return o;
}

long residentKiB()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, 6, "VmRSS:") == 0)
            return std::stol(line.substr(6));
    return -1;
}

// Texts of 150 bytes addressed to the counter, distinct by their number.
std::vector<std::string> makeTexts(std::size_t count)
{
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < count; ++i)
    {
        const std::string head = "{\"to\":[\"" + counterGuid + "\"],\"seq\":" + std::to_string(i) + ",\"payload\":\"";
        const std::string tail = "\"}";
        texts.push_back(head + std::string(150 - head.size() - tail.size(), 'x') + tail);
    }
    return texts;
}

qrn::bench::CounterState& state()
{
    return qrn::bench::counterState();
}

std::function<void(std::string)> intake()
{
    std::lock_guard<std::mutex> lock(state().mutex);
    return state().send;
}

// Every message sent before has been delivered or discarded once the marker
// sent now has arrived: the queue is first in, first out.
void drain(const std::function<void(std::string)>& send)
{
    static int n = 0;
    const std::uint64_t before = state().markers;
    send(qrn::bench::markerPrefix + std::to_string(++n) + ",\"to\":[\"" + counterGuid + "\"]}");
    std::unique_lock<std::mutex> lock(state().mutex);
    if (!state().changed.wait_for(lock, std::chrono::seconds(60), [&] { return state().markers > before; }))
        throw std::runtime_error("marker not delivered within 60 s");
}

// On a thread of its own, like a producer, so that both use the same kind of
// allocator arena. Each text gets a new parser, as at the intake.
double parseOnlyRate(const std::vector<std::string>& texts, std::size_t count, int core)
{
    std::size_t arrays = 0;
    double seconds = 0;
    std::thread([&] {
        if (core >= 0)
            qrn::bench::pinCallingThread(core);
        const auto t0 = Clock::now();
        for (std::size_t i = 0; i < count; ++i)
        {
            Poco::JSON::Parser parser;
            const Poco::Dynamic::Var v = parser.parse(texts[i % texts.size()]);
            arrays += v.extract<Poco::JSON::Object::Ptr>()->getArray("to") ? 1 : 0;
        }
        seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    }).join();
    if (arrays != count)
        throw std::runtime_error("parse-only run lost texts");
    return static_cast<double>(count) / seconds;
}

struct DeliveryRun
{
    double sentPerSecond = 0;
    double deliveredPerSecond = 0;
    std::uint64_t discarded = 0;
};

DeliveryRun deliver(const std::vector<std::string>& texts, std::size_t count, int producers, int core = -1)
{
    const auto send = intake();
    const std::uint64_t before = state().delivered;
    const auto t0 = Clock::now();
    std::vector<std::thread> threads;
    const std::size_t each = count / static_cast<std::size_t>(producers);
    for (int p = 0; p < producers; ++p)
        threads.emplace_back([&, p] {
            if (core >= 0)
                qrn::bench::pinCallingThread(core);
            const std::size_t offset = static_cast<std::size_t>(p) * 7919;
            for (std::size_t i = 0; i < each; ++i)
                send(texts[(offset + i) % texts.size()]);
        });
    for (std::thread& t : threads)
        t.join();
    const auto sent = Clock::now();
    drain(send);
    const auto done = Clock::now();
    const std::uint64_t delivered = state().delivered - before - 1;
    const std::uint64_t total = each * static_cast<std::size_t>(producers);
    DeliveryRun r;
    r.sentPerSecond = static_cast<double>(total) / std::chrono::duration<double>(sent - t0).count();
    r.deliveredPerSecond = static_cast<double>(delivered) / std::chrono::duration<double>(done - t0).count();
    r.discarded = total - delivered;
    return r;
}

template <typename T>
T median(std::vector<T> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void reportOnce(Poco::Net::HTTPClientSession& session, unsigned short port)
{
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET,
                                   "/index/api/all/report?ip=127.0.0.1&port=" + std::to_string(port) +
                                       "&type=1&guid=" + counterGuid,
                                   Poco::Net::HTTPMessage::HTTP_1_1);
    session.sendRequest(request);
    Poco::Net::HTTPResponse response;
    std::istream& in = session.receiveResponse(response);
    std::ostringstream body;
    Poco::StreamCopier::copyStream(in, body);
    if (body.str().find("\"code\":0") == std::string::npos)
        throw std::runtime_error("report refused: " + body.str());
}

// Sends a report and waits for the start it causes; returns the time from
// just before the request to the plugin's start(), in microseconds.
double reportToStart(Poco::Net::HTTPClientSession& session, unsigned short port)
{
    const std::uint64_t before = state().starts;
    const auto t0 = Clock::now();
    reportOnce(session, port);
    std::unique_lock<std::mutex> lock(state().mutex);
    if (!state().changed.wait_for(lock, std::chrono::seconds(10), [&] { return state().starts > before; }))
        throw std::runtime_error("report did not start the plugin within 10 s");
    const auto started = Clock::time_point(std::chrono::nanoseconds(state().lastStartNs.load()));
    return std::chrono::duration<double, std::micro>(started - t0).count();
}

void setUpLogging()
{
    Poco::AutoPtr<Poco::PatternFormatter> pattern(new Poco::PatternFormatter("%Y-%m-%d %H:%M:%S.%i %p %O:%u %t"));
    static std::ofstream devNull("/dev/null");
    Poco::AutoPtr<Poco::StreamChannel> sink(new Poco::StreamChannel(devNull));
    Poco::AutoPtr<Poco::FormattingChannel> channel(new Poco::FormattingChannel(pattern, sink));
    Poco::Logger& logger = Poco::Logger::get(qrn::logName());
    logger.setChannel(channel);
    logger.setLevel("information");
}

int run(const Options& o)
{
    setUpLogging();
    const std::string home = Poco::TemporaryFile::tempName();
    Poco::File(home + "/microservices").createDirectories();
    Poco::File(home + "/plugins").createDirectories();
    Poco::File(QUARN_BENCH_COUNTER_PLUGIN).copyTo(home + "/plugins/libQuarnPluginBenchCounter.so");
    struct Cleanup
    {
        std::string path;
        ~Cleanup()
        {
            try
            {
                Poco::File(path).remove(true);
            }
            catch (...)
            {
            }
        }
    } cleanup{home};
    qrn::setCurrentPath(home);

    auto api = qrn::WebApiBasic::instance();
    api->start("127.0.0.1", 0);
    qrn::MSManager::instance().start("127.0.0.1", api->port());
    qrn::PluginInstallApi(api, std::make_shared<qrn::MqttClient>());
    qrn::PluginLoadAll();

    Poco::Net::HTTPClientSession session("127.0.0.1", api->port());
    session.setKeepAlive(true);
    reportToStart(session, 5000);
    const auto send = intake();
    if (!send)
        throw std::runtime_error("the counter plugin got no message intake");

    const std::vector<std::string> texts = makeTexts(1024);
    std::cout << std::fixed << std::setprecision(0);
    std::cout << "message texts: " << texts[0].size() << " bytes, " << o.messages << " a run, median of " << o.rounds
              << " rounds\n";

    if (o.dispatcherCore >= 0)
    {
        send(qrn::bench::pinPrefix + std::to_string(o.dispatcherCore) + ",\"to\":[\"" + counterGuid + "\"]}");
        std::unique_lock<std::mutex> lock(state().mutex);
        if (!state().changed.wait_for(lock, std::chrono::seconds(10), [] { return state().pinned != 0; }) ||
            state().pinned < 0)
            throw std::runtime_error("the dispatcher could not be bound to core " + std::to_string(o.dispatcherCore));
    }
    bool producerPinnable = true;
    if (o.producerCore >= 0)
        std::thread([&] { producerPinnable = qrn::bench::pinCallingThread(o.producerCore); }).join();
    if (!producerPinnable)
        throw std::runtime_error("no thread can be bound to core " + std::to_string(o.producerCore));
    std::cout << "producer core: " << (o.producerCore >= 0 ? std::to_string(o.producerCore) : "any")
              << ", dispatcher core: " << (o.dispatcherCore >= 0 ? std::to_string(o.dispatcherCore) : "any") << "\n";

    // Warm-up, so that the first round does not pay for first touches.
    deliver(texts, o.messages / 10, 1, o.producerCore);
    parseOnlyRate(texts, o.messages / 10, o.producerCore);

    // Each round measures the parse-only rate and both delivery rates back
    // to back, and the ratios are taken within the round: on a shared
    // machine the rates drift between rounds far more than within one.
    std::vector<double> parse, one, four, oneSent, fourSent, oneRatio, fourRatio;
    std::vector<std::uint64_t> oneDiscarded, fourDiscarded;
    for (int r = 0; r < o.rounds; ++r)
    {
        parse.push_back(parseOnlyRate(texts, o.messages, o.producerCore));
        const DeliveryRun a = deliver(texts, o.messages, 1, o.producerCore);
        one.push_back(a.deliveredPerSecond);
        oneSent.push_back(a.sentPerSecond);
        oneDiscarded.push_back(a.discarded);
        const DeliveryRun b = deliver(texts, o.messages, 4);
        four.push_back(b.deliveredPerSecond);
        fourSent.push_back(b.sentPerSecond);
        fourDiscarded.push_back(b.discarded);
        oneRatio.push_back(a.deliveredPerSecond / parse.back());
        fourRatio.push_back(b.deliveredPerSecond / parse.back());
    }
    const double parseRate = median(parse);
    const double ratio = median(oneRatio);
    std::cout << "parse only, 1 thread:       " << std::setw(10) << parseRate << " texts/s\n";
    std::cout << "delivered, 1 producer:      " << std::setw(10) << median(one) << " msg/s  (sent " << median(oneSent)
              << "/s, discarded " << median(oneDiscarded) << ")  = " << std::setprecision(2) << ratio
              << " of parse only\n"
              << std::setprecision(0);
    std::cout << "delivered, 4 producers:     " << std::setw(10) << median(four) << " msg/s  (sent " << median(fourSent)
              << "/s, discarded " << median(fourDiscarded) << ")  = " << std::setprecision(2) << median(fourRatio)
              << " of parse only\n"
              << std::setprecision(0);

    // Held flood: the dispatcher sits in the counter's onMessage while four
    // producers send; afterwards only what the queue kept is delivered.
    const long rssBefore = residentKiB();
    const std::uint64_t beforeHold = state().delivered;
    send(qrn::bench::holdPrefix + "1,\"to\":[\"" + counterGuid + "\"]}");
    {
        std::unique_lock<std::mutex> lock(state().mutex);
        if (!state().changed.wait_for(lock, std::chrono::seconds(10), [] { return state().held.load(); }))
            throw std::runtime_error("dispatcher not held");
    }
    // One producer, timed: the cost of the intake alone, nothing delivered.
    const std::size_t flood = o.messages * 5;
    double intakeRate = 0;
    std::thread([&] {
        const auto t0 = Clock::now();
        for (std::size_t i = 0; i < flood; ++i)
            send(texts[i % texts.size()]);
        intakeRate = static_cast<double>(flood) / std::chrono::duration<double>(Clock::now() - t0).count();
    }).join();
    const long rssHeld = residentKiB();
    {
        std::lock_guard<std::mutex> lock(state().mutex);
        state().release = true;
    }
    state().changed.notify_all();
    drain(send);
    // The hold message and the marker are not part of the flood.
    const std::uint64_t keptOfFlood = state().delivered - beforeHold - 2;
    const long rssAfterHeld = residentKiB();

    // Free-running flood from four producers.
    deliver(texts, flood, 4);
    const long rssAfterFree = residentKiB();
    std::cout << "intake only, dispatcher held, 1 producer: " << intakeRate << " msg/s = " << std::setprecision(2)
              << intakeRate / parseRate << " of parse only\n"
              << std::setprecision(0);
    std::cout << "held flood of " << flood << ": delivered after release " << keptOfFlood
              << " (queue bound 51); RSS KiB before " << rssBefore << ", held " << rssHeld << ", after " << rssAfterHeld
              << ", after a free flood of " << flood << " " << rssAfterFree << "\n";

    // Report to start, on a fresh keep-alive connection: the server has
    // closed the first one, idle since the start.
    Poco::Net::HTTPClientSession reportSession("127.0.0.1", api->port());
    reportSession.setKeepAlive(true);
    std::vector<double> latencies;
    for (std::size_t i = 0; i < o.reports; ++i)
        latencies.push_back(reportToStart(reportSession, static_cast<unsigned short>(5001 + i % 60000)));
    std::sort(latencies.begin(), latencies.end());
    const double p50 = latencies[latencies.size() / 2];
    const double p99 = latencies[std::min(latencies.size() - 1, (latencies.size() * 99 + 99) / 100 - 1)];
    std::cout << std::setprecision(0) << "report to start, " << o.reports << " reports: median " << p50 << " us, p99 "
              << p99 << " us, max " << latencies.back() << " us\n";

    qrn::PluginUnLoadAll();
    qrn::MSManager::instance().stop();
    api->stop();
    qrn::ThreadPool::defaultPool().stop();

    const bool rateOk = ratio >= 0.8;
    // The share four producers lost when the bus was first measured on two
    // cores (114,377 of 168,015), the bound for any run since.
    const double fourLost = static_cast<double>(median(fourDiscarded)) / static_cast<double>(o.messages);
    const bool fourOk = fourLost <= 0.68;
    const bool boundOk = keptOfFlood <= 51;
    const bool memoryOk = rssAfterHeld - rssBefore < 8 * 1024 && rssAfterFree - rssBefore < 8 * 1024;
    const bool latencyOk = p99 < 2000;
    std::cout << "targets: 1 producer >= 0.8 of parse only: " << (rateOk ? "met" : "MISSED")
              << "; 4 producers discard <= 68 % (" << std::setprecision(1) << fourLost * 100 << std::setprecision(0)
              << " %): " << (fourOk ? "met" : "MISSED") << "; queue <= 51: " << (boundOk ? "met" : "MISSED")
              << "; memory flat (< 8 MiB growth): " << (memoryOk ? "met" : "MISSED")
              << "; report-to-start p99 < 2 ms: " << (latencyOk ? "met" : "MISSED") << "\n";
    return (o.strict && !(rateOk && fourOk && boundOk && memoryOk && latencyOk)) ? 1 : 0;
}

} // namespace

int main(int argc, char** argv)
{
    Options o;
    try
    {
        o = parse(argc, argv);
    }
    catch (const std::exception& e)
    {
        std::cerr << "pluginhost_bench: " << e.what() << "\n";
        return 2;
    }
    try
    {
        return run(o);
    }
    catch (const std::exception& e)
    {
        std::cerr << "pluginhost_bench: " << e.what() << "\n";
        return 2;
    }
}
