// Reports from strangers, as fast as they can send them: the client half of
// run_report_flood.sh, which runs quarn-host and measures its log.
//
//   bench_report_flood --port P [--seconds 10] [--connections 8] [--guids 4000] [--token TEXT]
//
// Each connection is kept alive and sends reports in a loop, for guids
// taken in turn from --guids distinct ones (no plugin has them); with
// --token each report carries that token. Prints the reports sent and the
// replies by message.
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Options
{
    unsigned short port = 0;
    int seconds = 10;
    int connections = 8;
    int guids = 4000;
    std::string token;
};

// Reads the arguments as name-value pairs on top of the defaults in Options. An unknown name or a
// value std::stoi can't convert ends in an exception, which main catches as std::exception.
Options parse(int argc, char** argv)
{
    Options o;
    for (int i = 1; i + 1 < argc; i += 2)
    {
        const std::string name = argv[i];
        const std::string value = argv[i + 1];
        if (name == "--port")
            o.port = static_cast<unsigned short>(std::stoi(value));
        else if (name == "--seconds")
            o.seconds = std::stoi(value);
        else if (name == "--connections")
            o.connections = std::stoi(value);
        else if (name == "--guids")
            o.guids = std::stoi(value);
        else if (name == "--token")
            o.token = value;
        else
            throw std::invalid_argument("unknown option " + name);
    }
    // Port 0 doubles as "not given", which makes --port mandatory. The other checks protect the
    // send loop: guids is the divisor in k % options.guids, and connections is both the thread
    // count and the stride of k.
    if (o.port == 0 || o.seconds <= 0 || o.connections <= 0 || o.guids <= 0)
        throw std::invalid_argument("usage: bench_report_flood --port P [--seconds S] [--connections C] "
                                    "[--guids G] [--token TEXT]");
    return o;
}

// The "msg" of a status reply, or the whole body when there is none.
std::string messageOf(const std::string& body)
{
    const std::string key = "\"msg\":\"";
    const auto at = body.find(key);
    if (at == std::string::npos)
        return body;
    // For {"code":0,"msg":"success"} the key is found at 10 and the closing quote at 24, so 7
    // characters from 17 on are returned. With no closing quote the length comes out huge and
    // substr stops at the end of the body.
    const auto end = body.find('"', at + key.size());
    return body.substr(at + key.size(), end - at - key.size());
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    try
    {
        options = parse(argc, argv);
    }
    catch (const std::exception& e)
    {
        std::cerr << e.what() << "\n";
        return 2;
    }
    // One deadline for all threads, tested only between requests, so a request already under way
    // can run past it.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(options.seconds);
    std::mutex mutex;
    std::map<std::string, long long> replies;
    std::atomic<long long> failures{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < options.connections; ++c)
        threads.emplace_back([&, c] {
            // Counted per thread without a lock and merged once at the end, so that connections
            // don't wait for each other while sending.
            std::map<std::string, long long> mine;
            Poco::Net::HTTPClientSession session("127.0.0.1", options.port);
            session.setKeepAlive(true);
            session.setTimeout(Poco::Timespan(10, 0));
            // Connections interleave their guids: with 8 of them, connection 3 takes k = 3, 11, 19
            // and so on, and at 4003 the remainder by 4000 brings it back to stranger-3.
            for (long long k = c; std::chrono::steady_clock::now() < end; k += options.connections)
            {
                std::string uri = "/index/api/all/report?ip=127.0.0.1&port=5001&type=1&guid=stranger-" +
                                  std::to_string(k % options.guids);
                if (!options.token.empty())
                    uri += "&token=" + options.token;
                try
                {
                    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, uri,
                                                   Poco::Net::HTTPMessage::HTTP_1_1);
                    request.setKeepAlive(true);
                    session.sendRequest(request);
                    Poco::Net::HTTPResponse response;
                    std::istream& in = session.receiveResponse(response);
                    // Reads the body to its end, which the session needs before the next request
                    // can use the same connection.
                    const std::string body(std::istreambuf_iterator<char>(in), {});
                    ++mine[messageOf(body)];
                }
                catch (const std::exception&)
                {
                    ++failures;
                    // Drops the connection after an error, so the next sendRequest opens a new
                    // one. The failed report isn't repeated, as k moves on.
                    session.reset();
                }
            }
            std::lock_guard<std::mutex> lock(mutex);
            for (const auto& entry : mine)
                replies[entry.first] += entry.second;
        });
    for (std::thread& t : threads)
        t.join();
    // The threads are joined by now, so replies is read without the lock. Failed requests are not
    // in this sum.
    long long sent = 0;
    for (const auto& entry : replies)
        sent += entry.second;
    std::cout << "reports answered: " << sent << " in " << options.seconds << " s over " << options.connections
              << " connections (" << options.guids << " guids" << (options.token.empty() ? "" : ", with a token")
              << "); failed requests: " << failures.load() << "\n";
    for (const auto& entry : replies)
        std::cout << "  " << entry.second << " \"" << entry.first << "\"\n";
    return 0;
}
