// health_ms: a stand-in microservice for the lease and probe tests. It
// listens on a loopback port of its own and reports that port to the host
// at QUARN_REPORT_URL (with QUARN_REPORT_TOKEN when it has one), as a
// microservice does. What it does is read from its environment, which its
// settings file gives it:
//   HEALTH_MS_GUID   the guid it reports (default: "health-ms")
//   HEALTH_MS_GATE   a file: it reports every 200 ms while the file exists;
//                    without it, it reports once and never again
//   HEALTH_MS_SERVE  "hang" (the default): accepts nothing and answers
//                    nothing, as a hung program; "http": answers every
//                    request "200 OK"
// It runs until it is ended.
#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Net/HTMLForm.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/URI.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>

namespace {

std::string env(const char* name, const std::string& otherwise = "")
{
    const char* value = std::getenv(name);
    return value && *value ? std::string(value) : otherwise;
}

void report(const Poco::URI& url, const std::string& guid, unsigned short port)
{
    try
    {
        Poco::Net::HTTPClientSession session(url.getHost(), url.getPort());
        session.setTimeout(Poco::Timespan(5, 0));
        Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_POST, url.getPathAndQuery(),
                                       Poco::Net::HTTPMessage::HTTP_1_1);
        Poco::Net::HTMLForm form;
        form.set("ip", "127.0.0.1");
        form.set("port", std::to_string(port));
        form.set("type", "1");
        form.set("guid", guid);
        const std::string token = env("QUARN_REPORT_TOKEN");
        if (!token.empty())
            form.set("token", token);
        form.prepareSubmit(request);
        form.write(session.sendRequest(request));
        Poco::Net::HTTPResponse response;
        std::istream& in = session.receiveResponse(response);
        const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        std::cerr << "health_ms: reported " << guid << ", HTTP " << response.getStatus() << ": " << text << std::endl;
    }
    catch (const Poco::Exception& e)
    {
        std::cerr << "health_ms: report failed: " << e.displayText() << std::endl;
    }
}

// Answers every request on `socket` with "200 OK", one at a time.
void serveHttp(Poco::Net::ServerSocket& socket)
{
    for (;;)
    {
        try
        {
            Poco::Net::StreamSocket client = socket.acceptConnection();
            client.setReceiveTimeout(Poco::Timespan(2, 0));
            std::string in;
            char buffer[512];
            while (in.find("\r\n\r\n") == std::string::npos && in.size() < 8192)
            {
                const int n = client.receiveBytes(buffer, sizeof buffer);
                if (n <= 0)
                    break;
                in.append(buffer, static_cast<std::size_t>(n));
            }
            const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
            client.sendBytes(reply.data(), static_cast<int>(reply.size()));
            client.close();
        }
        catch (const Poco::Exception&)
        {
            // One client that went wrong; the next is served.
        }
    }
}

} // namespace

int main()
{
    const std::string url = env("QUARN_REPORT_URL");
    if (url.empty())
    {
        std::cerr << "health_ms: QUARN_REPORT_URL is not set" << std::endl;
        return 2;
    }
    const std::string guid = env("HEALTH_MS_GUID", "health-ms");
    const std::string gate = env("HEALTH_MS_GATE");
    Poco::Net::ServerSocket socket(Poco::Net::SocketAddress("127.0.0.1", 0));
    const unsigned short port = socket.address().port();
    std::thread server;
    if (env("HEALTH_MS_SERVE", "hang") == "http")
        server = std::thread([&socket] { serveHttp(socket); });
    const Poco::URI target(url);
    if (gate.empty())
    {
        report(target, guid, port);
    }
    else
    {
        for (;;)
        {
            if (Poco::File(gate).exists())
                report(target, guid, port);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    }
    for (;;)
        std::this_thread::sleep_for(std::chrono::seconds(1));
}
