// mqtt_bench: the host's MQTT client against a running broker. 100-byte
// payloads at QoS 0 on one connection that both publishes and subscribes:
//   - messages a second: N published as fast as the client takes them,
//     counted as they come back through the broker;
//   - round trip: one message at a time, from publish() to its handler,
//     p50 and p99.
//
//   mqtt_bench --port P [--messages N] [--round-trips R]
//
// run_mqtt_bench.sh starts mosquitto and runs this beside mosquitto_pub and
// mosquitto_sub on the same broker.
#include <quarn/Logging.h>
#include <quarn/MqttClient.h>

#include <Poco/Exception.h>
#include <Poco/Logger.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <iomanip>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Counter
{
    std::mutex mutex;
    std::condition_variable changed;
    std::uint64_t seen = 0;
    void add()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            ++seen;
        }
        changed.notify_all();
    }
    std::uint64_t get()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return seen;
    }
    // Waits until `n` were seen, or nothing new came for `quiet`.
    std::uint64_t waitFor(std::uint64_t n, std::chrono::milliseconds quiet)
    {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;)
        {
            const std::uint64_t before = seen;
            if (seen >= n || !changed.wait_for(lock, quiet, [&] { return seen >= n || seen != before; }))
                return seen;
        }
    }
};

} // namespace

int main(int argc, char** argv)
{
    unsigned short port = 0;
    std::size_t messages = 100000, roundTrips = 2000;
    for (int i = 1; i + 1 < argc; i += 2)
    {
        const std::string arg = argv[i];
        if (arg == "--port")
            port = static_cast<unsigned short>(std::stoul(argv[i + 1]));
        else if (arg == "--messages")
            messages = std::stoul(argv[i + 1]);
        else if (arg == "--round-trips")
            roundTrips = std::stoul(argv[i + 1]);
    }
    if (port == 0)
    {
        std::cerr << "usage: mqtt_bench --port P [--messages N] [--round-trips R]\n";
        return 2;
    }
    Poco::Logger::get(qrn::logName()).setLevel("warning");
    qrn::MqttClient client;
    qrn::MqttSettings settings;
    settings.url = "tcp://127.0.0.1:" + std::to_string(port);
    client.connect(settings);
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!client.connected() && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!client.connected())
    {
        std::cerr << "mqtt_bench: not connected to " << settings.url << "\n";
        return 2;
    }
    const std::string payload(100, 'x');

    Counter flood;
    qrn::MqttSubscription floodSub =
        client.subscribe("bench/flood", [&](const std::string&, const std::string&) { flood.add(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // the broker takes the subscription
    const auto t0 = Clock::now();
    // A refusal means the client holds as many unsent messages as it may:
    // the message is offered again once the loop has written some.
    std::uint64_t refused = 0;
    for (std::size_t i = 0; i < messages; ++i)
    {
        for (;;)
        {
            try
            {
                client.publish("bench/flood", payload);
                break;
            }
            catch (const Poco::IOException&)
            {
                ++refused;
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
        }
    }
    const std::uint64_t got = flood.waitFor(messages, std::chrono::seconds(2));
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();

    Counter echo;
    std::mutex at;
    Clock::time_point arrived;
    qrn::MqttSubscription echoSub = client.subscribe("bench/echo", [&](const std::string&, const std::string&) {
        {
            std::lock_guard<std::mutex> lock(at);
            arrived = Clock::now();
        }
        echo.add();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::vector<double> us;
    for (std::size_t i = 0; i < roundTrips; ++i)
    {
        const std::uint64_t before = echo.get();
        const auto sent = Clock::now();
        client.publish("bench/echo", payload);
        if (echo.waitFor(before + 1, std::chrono::seconds(2)) <= before)
            continue;
        std::lock_guard<std::mutex> lock(at);
        us.push_back(std::chrono::duration<double, std::micro>(arrived - sent).count());
    }
    std::sort(us.begin(), us.end());
    std::cout << std::fixed << std::setprecision(0);
    std::cout << "host client: " << got << " of " << messages << " messages back in " << std::setprecision(2) << seconds
              << " s = " << std::setprecision(0) << got / seconds << " msg/s (" << refused
              << " times the client held as many unsent as it may)\n";
    if (!us.empty())
        std::cout << "host client round trip: p50 " << us[us.size() / 2] << " us, p99 "
                  << us[std::min(us.size() - 1, us.size() * 99 / 100)] << " us (" << us.size() << " of " << roundTrips
                  << ")\n";
    return 0;
}
