// The supervisor's report endpoint over real HTTP on loopback: the checks
// and replies of the route, the log lines, the microservice table as
// getMSProperty shows it, and the notifications that accepted reports post;
// the answers the HTTP server gives on its own; and the supervisor object
// and its table under concurrent use.
#include <quarn/Folders.h>
#include <quarn/MSManager.h>
#include <quarn/MSNotification.h>
#include <quarn/ThreadPool.h>
#include <quarn/WebApiBasic.h>

#include "HttpClient.h"
#include "base/LogText.h"
#include "LogCapture.h"
#include "MSManagerTestPeer.h"
#include "TempFolder.h"

#include <Poco/AutoPtr.h>
#include <Poco/Exception.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/NObserver.h>
#include <Poco/Notification.h>
#include <Poco/NotificationCenter.h>
#include <Poco/String.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;
using qrn::MSManagerTestPeer;
using qrn::test::LogCapture;
using qrn::test::LogLine;
using qrn::test::TempFolder;

// The path all reports are sent to. It is also part of the expected log lines, so a change of the
// route shows there as well.
const std::string route = "/index/api/all/report";

// The host set-up, once per test process: a home whose "microservices"
// folder is empty (so start() launches nothing), the HTTP server on an
// ephemeral loopback port, and the supervisor's report route on it. Also
// routes whose handlers throw. Made on first use, so that a test can be the
// first to call MSManager::instance().
class Server
{
public:
    // The order matters. The home folder must be set before the supervisor starts, because that is
    // where it finds "microservices", and the HTTP server must be listening before its port can be
    // read and handed to the supervisor.
    Server()
    {
        home_.mkdir("microservices");
        qrn::setCurrentPath(home_.path());
        auto api = qrn::WebApiBasic::instance();
        // Port 0 lets the system pick a free port, so test processes can run side by side. The
        // real number is known only after start(), hence port() on the next line.
        api->start("127.0.0.1", 0);
        port_ = api->port();
        qrn::MSManager::instance().start("127.0.0.1", port_);
        api->apiRegist("/test/throw/poco", [](Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse&,
                                              const qrn::RequestParams&) { throw pocoFailure(); });
        api->apiRegist("/test/throw/std", [](Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse&,
                                             const qrn::RequestParams&) { throw std::runtime_error("std failure"); });
        // A handler's own parsing failure is the handler's failure, not a
        // malformed request.
        api->apiRegist("/test/throw/syntax", [](Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse&,
                                                const qrn::RequestParams&) { throw syntaxFailure(); });
        // Throws a value that is not derived from any exception class, so a handler guard that
        // catches only std::exception would miss it.
        api->apiRegist("/test/throw/int", [](Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse&,
                                             const qrn::RequestParams&) { throw 7; });
        api->apiRegist("/test/throw/after-writing",
                       [](Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse& response,
                          const qrn::RequestParams&) {
                           // Leaves half a JSON object in the response before the throw. The
                           // client must still get a complete 500 reply, so what a handler has
                           // written may not be on its way before the handler returns.
                           response.send() << "{\"code\":0,\"msg\":\"half";
                           throw pocoFailure();
                       });
    }
    // Stops in the direction the work flows: first the HTTP server, so no new report comes in,
    // then the supervisor, then the pool that posts what was accepted. The home folder is a member
    // and is destroyed after this body, so it still exists during all three stops.
    ~Server()
    {
        qrn::WebApiBasic::instance()->stop();
        qrn::MSManager::instance().stop();
        qrn::ThreadPool::defaultPool().stop();
    }

    // Builds the exception both for the handler that throws it and for the test that expects its
    // displayText() in the log, so the two cannot drift apart.
    static Poco::IllegalStateException pocoFailure() { return Poco::IllegalStateException("handler failure"); }
    static Poco::SyntaxException syntaxFailure() { return Poco::SyntaxException("not a number", "x"); }
    unsigned short port() const { return port_; }

private:
    TempFolder home_;
    unsigned short port_ = 0;
};

// A function-local static is constructed by the first caller and once only, even if several
// threads arrive together. It is destroyed at process exit, and so the server is shared by all
// tests that run in one process.
Server& server()
{
    static Server s;
    return s;
}

// Asks for the server first, so that the supervisor is started and its route registered before a
// test uses it. Tests that only need the set-up call this and ignore the result.
qrn::MSManager& manager()
{
    server();
    return qrn::MSManager::instance();
}

// Every MSNotification posted on the common center while it lives.
class Recorder
{
public:
    // A copy of the values rather than a pointer to the notification, so the checks can run later
    // on another thread than the one that posted it.
    struct Seen
    {
        bool isMSNotification; // the dynamic type, not only the name
        std::string ip;
        unsigned short port;
        std::string guid;
    };

    // The observer is added in the body, when all members exist. Notifications may arrive from
    // pool threads as soon as addObserver() is done, and they use the mutex and the list.
    Recorder() : observer_(*this, &Recorder::onNotification)
    {
        Poco::NotificationCenter::defaultCenter().addObserver(observer_);
    }
    // Unregisters before the members go. Poco disables a removed observer, so no later
    // notification is delivered to the destroyed object.
    ~Recorder() { Poco::NotificationCenter::defaultCenter().removeObserver(observer_); }

    // Returns a copy taken under the lock, because pool threads may append to the list while a
    // test looks at it.
    std::vector<Seen> all() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_;
    }
    // Filters the copy that all() returns and takes no lock itself. Locking here around the call
    // to all() would deadlock, as the mutex is not recursive.
    std::vector<Seen> forGuid(const std::string& guid) const
    {
        std::vector<Seen> out;
        for (const Seen& s : all())
            if (s.guid == guid)
                out.push_back(s);
        return out;
    }
    std::size_t size() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_.size();
    }
    // Waits until at least `n` notifications with this guid have been seen since the recorder was
    // made, not since the call. One that came before the call counts, so there is no gap between
    // sending a report and waiting for it. To wait for a further one, pass the earlier count plus
    // one. Returns false when the deadline passes.
    bool waitForGuid(const std::string& guid, std::size_t n, std::chrono::milliseconds deadline = 30s) const
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, deadline, [&] {
            std::size_t count = 0;
            for (const Seen& s : seen_)
                count += s.guid == guid;
            return count >= n;
        });
    }

private:
    // Runs on the thread that posts the notification. The observer is registered for the base
    // class, so other notifications on the common center arrive here too and are passed over by
    // name.
    void onNotification(const Poco::AutoPtr<Poco::Notification>& n)
    {
        if (n->name() != "MSNotification")
            return;
        // The name alone does not prove the type. A notification of that name but another class
        // gives a null pointer here, and is recorded with `isMSNotification` false and empty
        // values, so that a test can fail on it rather than miss it.
        const auto* ms = dynamic_cast<const qrn::MSNotification*>(n.get());
        std::lock_guard<std::mutex> lock(mutex_);
        seen_.push_back({ms != nullptr, ms ? ms->getIp() : "", ms ? ms->getPort() : static_cast<unsigned short>(0),
                         ms ? ms->getGuid() : ""});
        changed_.notify_all();
    }

    Poco::NObserver<Recorder, Poco::Notification> observer_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Seen> seen_;
};

// Returns once every job handed to the default pool before the call has
// finished: one blocking job per worker, released only when all of them run
// at the same time, so no worker can still be inside an earlier job.
void drainPool()
{
    qrn::ThreadPool& pool = qrn::ThreadPool::defaultPool();
    // Counts how many of the blocking jobs have begun. Each worker waits here until the count
    // reaches the number of workers.
    struct Barrier
    {
        std::mutex mutex;
        std::condition_variable changed;
        std::size_t arrived = 0;
    };
    // Shared ownership, because the jobs may still be waking up and reading the barrier when this
    // function returns.
    auto barrier = std::make_shared<Barrier>();
    const std::size_t workers = pool.threadCount();
    // With four workers, four jobs are queued. A worker that holds one of them cannot take a
    // second, so the count reaches four only when all four workers have left whatever they were
    // doing before.
    for (std::size_t i = 0; i < workers; ++i)
        pool.start([barrier, workers] {
            std::unique_lock<std::mutex> lock(barrier->mutex);
            ++barrier->arrived;
            barrier->changed.notify_all();
            // The time limit keeps a worker from being blocked for good if some other worker never
            // gets here.
            barrier->changed.wait_for(lock, 30s, [&] { return barrier->arrived >= workers; });
        });
    std::unique_lock<std::mutex> lock(barrier->mutex);
    // The calling thread only watches and does not count as an arrival. A failed ASSERT returns
    // from this function alone; the calling test is marked failed but goes on with its next line.
    ASSERT_TRUE(barrier->changed.wait_for(lock, 30s, [&] { return barrier->arrived >= workers; }))
        << "the thread pool did not drain within 30 s";
}

// Returns once every report job has run, those that a job queued again
// for reports that came while it posted included: the pool runs what it
// holds to the end, then takes new jobs as before.
void settlePool()
{
    // Stronger than drainPool(), which waits only for jobs queued before it: a job that queues
    // another one while it runs is waited for as well. Tests that check that nothing more was
    // posted, or which post came last, use this one.
    qrn::ThreadPool::defaultPool().stop();
}

struct JsonReply
{
    int code = 0;
    std::string msg;
};

// Throws for a body that is not a JSON object with both `code` and `msg`, so a reply of the wrong
// shape fails the test and is not read as code 0. Threads that call it need a catch of their own.
JsonReply parseReply(const std::string& body)
{
    Poco::JSON::Parser parser;
    const auto object = parser.parse(body).extract<Poco::JSON::Object::Ptr>();
    if (!object || !object->has("code") || !object->has("msg"))
        throw std::runtime_error("not a status reply: " + body);
    return {object->getValue<int>("code"), object->getValue<std::string>("msg")};
}

using Fields = std::vector<std::pair<std::string, std::string>>;

// Joins the pairs in the order given, with names and values both percent-encoded: {a, x} and {b,
// y} become "a=x&b=y". An empty list gives an empty string. Nothing is sorted or dropped, so a row
// controls exactly what is sent.
std::string encode(const Fields& fields)
{
    std::string out;
    for (const auto& f : fields)
        out += (out.empty() ? "" : "&") + qrn::test::urlEncode(f.first) + "=" + qrn::test::urlEncode(f.second);
    return out;
}

// One way of sending a report: the parameters in the query of a GET, or in
// the form body of a POST.
struct Transport
{
    const char* name;
    bool post;

    // Sends `fields`; `uri` gets the request URI as sent.
    qrn::test::HttpReply send(const Fields& fields, std::string& uri) const
    {
        // In a POST the parameters are in the body, so the URI is the bare route. The report line
        // in the log shows the URI, and the tests therefore expect no parameters in it for this
        // transport.
        if (post)
        {
            uri = route;
            return qrn::test::httpPost(server().port(), route, encode(fields));
        }
        // Without fields no "?" is added, so the "no parameters" row sends the plain path.
        uri = fields.empty() ? route : route + "?" + encode(fields);
        return qrn::test::httpGet(server().port(), uri);
    }
};

// Tests that loop over this array send each row both ways, since a report must be treated the same
// wherever its parameters are.
const Transport transports[] = {{"GET with query", false}, {"POST with form body", true}};

// A report that must be accepted, and its notification seen.
void reportOk(const Recorder& recorder, const std::string& ip, unsigned short port, const std::string& guid)
{
    // Counted before sending, so that a guid that has reported earlier must produce a new
    // notification. Without it the wait below would be satisfied by an old one.
    const std::size_t before = recorder.forGuid(guid).size();
    const auto reply =
        qrn::test::httpGet(server().port(),
                           route + "?" +
                               encode({{"ip", ip}, {"port", std::to_string(port)}, {"type", "1"}, {"guid", guid}}));
    ASSERT_EQ(reply.status, 200);
    const JsonReply json = parseReply(reply.body);
    ASSERT_EQ(json.code, 0) << reply.body;
    ASSERT_TRUE(recorder.waitForGuid(guid, before + 1)) << "no notification for " << guid;
}

// Logged by the supervisor's own sources (the report route, the table),
// with the line number: never by a logging helper in between.
bool fromSupervisor(const LogLine& line)
{
    // Accepts both kinds of path separator, since the file name in a log line is written as the
    // compiler saw it. A name with "Guarded" in it is refused although its folder is right: the
    // line must name the place that logs, not a helper it goes through.
    const std::string& f = line.file;
    const bool supervisorFolder =
        f.find("/supervisor/") != std::string::npos || f.find("\\supervisor\\") != std::string::npos;
    return supervisorFolder && f.find("Guarded") == std::string::npos && line.line > 0;
}

// --- the supervisor object ------------------------------------------------

// First in the file: when it runs alone (as CTest runs it), these threads
// make the first calls of instance() in the process.
TEST(MSManagerInstance, ManyThreadsGetTheOneSupervisor)
{
    constexpr int threads = 16;
    // Two slots for each thread, 32 in all. Thread `i` writes only slots 2i and 2i+1, so no lock
    // is needed. The null start value makes a slot that was never filled show up as a second
    // distinct pointer.
    std::vector<const qrn::MSManager*> seen(threads * 2, nullptr);
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i)
        pool.emplace_back([&, i] {
            ready.fetch_add(1);
            // All threads wait here until the last one has started, so that their first calls of
            // instance() fall together. Without the gate the first thread could be done before the
            // next one exists.
            while (!go.load())
                std::this_thread::yield();
            seen[2 * i] = &qrn::MSManager::instance();
            seen[2 * i + 1] = &qrn::MSManager::instance();
        });
    while (ready.load() < threads)
        std::this_thread::yield();
    go = true;
    // The joins come before the slots are read; they are what makes the writes of the threads
    // visible here.
    for (auto& t : pool)
        t.join();
    const std::set<const qrn::MSManager*> distinct(seen.begin(), seen.end());
    EXPECT_EQ(distinct.size(), 1u) << "more than one supervisor was handed out";
    // This is the main thread's first call in the test. manager() is avoided on purpose of the
    // check, since it would call instance() before the threads do.
    EXPECT_EQ(*distinct.begin(), &qrn::MSManager::instance());
    EXPECT_NE(*distinct.begin(), nullptr);
}

// --- the report table -------------------------------------------------------

TEST(ReportEndpoint, FailureTableAndNumberReadingHoldOverHttp)
{
    // "{guid}" stands for a guid of the row's own; other values are sent as
    // they are (percent-encoded on the wire).
    const std::string G = "{guid}";
    // One request and all that must follow from it. An empty `errorLine` means that no error may
    // be logged, and an empty `recorded` means that neither the table nor the notifications may
    // change.
    struct Row
    {
        const char* name;
        Fields fields;
        int code;
        std::string msg;
        std::string errorLine;                                          // the one error line expected, if any
        std::optional<std::pair<std::string, unsigned short>> recorded; // accepted: what is kept and posted
    };
    const auto ok = [](std::string ip, unsigned short port) {
        return std::optional<std::pair<std::string, unsigned short>>({std::move(ip), port});
    };
    // Builds a report that is good except for the port and type texts, so that a rejected row can
    // be blamed on those two alone.
    const auto report = [&](std::string port, std::string type) {
        return Fields{{"ip", "10.1.2.3"}, {"port", std::move(port)}, {"type", std::move(type)}, {"guid", G}};
    };
    const std::nullopt_t rejected = std::nullopt;
    // The port rows pin how a number is read: blanks in front are skipped, then digits up to the
    // first other character, so "80abc" gives 80 and "0x50" gives 0. A minus wraps within 16 bits:
    // 65536 - 1 is 65535 and 65536 - 65535 is 1, while "-65536" is out of range. Presence of all
    // four parameters is checked before any number is read, and the port before the type.
    const std::vector<Row> rows = {
        // Presence, in the order ip, port, type, guid; nothing logged.
        {"no parameters", {}, -1, "parameter ip must specified", "", rejected},
        {"only ip", {{"ip", "10.1.2.3"}}, -1, "parameter port must specified", "", rejected},
        {"ip and port", {{"ip", "10.1.2.3"}, {"port", "80"}}, -1, "parameter type must specified", "", rejected},
        {"no guid",
         {{"ip", "10.1.2.3"}, {"port", "80"}, {"type", "1"}},
         -1,
         "parameter guid must specified",
         "",
         rejected},
        {"no ip, the rest present",
         {{"port", "80"}, {"type", "1"}, {"guid", G}},
         -1,
         "parameter ip must specified",
         "",
         rejected},
        {"no ip, everything else wrong",
         {{"port", "x"}, {"type", "y"}},
         -1,
         "parameter ip must specified",
         "",
         rejected},
        {"no type, port not a number",
         {{"ip", "10.1.2.3"}, {"port", "abc"}, {"guid", G}},
         -1,
         "parameter type must specified",
         "",
         rejected},
        {"no guid, port not a number",
         {{"ip", "10.1.2.3"}, {"port", "abc"}, {"type", "1"}},
         -1,
         "parameter guid must specified",
         "",
         rejected},
        {"names are case-sensitive",
         {{"IP", "10.1.2.3"}, {"port", "80"}, {"type", "1"}, {"guid", G}},
         -1,
         "parameter ip must specified",
         "",
         rejected},
        // Port reading.
        {"port 80", report("80", "1"), 0, "success", "", ok("10.1.2.3", 80)},
        {"port with leading space", report(" 80", "1"), 0, "success", "", ok("10.1.2.3", 80)},
        {"port with leading tab and newline", report("\t\n8080", "1"), 0, "success", "", ok("10.1.2.3", 8080)},
        {"port followed by letters", report("80abc", "1"), 0, "success", "", ok("10.1.2.3", 80)},
        {"port followed by a space and more", report("81 82", "1"), 0, "success", "", ok("10.1.2.3", 81)},
        {"port in hex notation reads 0", report("0x50", "1"), 0, "success", "", ok("10.1.2.3", 0)},
        {"port 0", report("0", "1"), 0, "success", "", ok("10.1.2.3", 0)},
        {"port with plus sign", report("+443", "1"), 0, "success", "", ok("10.1.2.3", 443)},
        {"port 65535", report("65535", "1"), 0, "success", "", ok("10.1.2.3", 65535)},
        {"port 65536", report("65536", "1"), -1, "port number invalid", "port number invalid: 65536", rejected},
        {"port far too large", report("99999999999999999999", "1"), -1, "port number invalid",
         "port number invalid: 99999999999999999999", rejected},
        {"port -1", report("-1", "1"), 0, "success", "", ok("10.1.2.3", 65535)},
        {"port -65535", report("-65535", "1"), 0, "success", "", ok("10.1.2.3", 1)},
        {"port -65536", report("-65536", "1"), -1, "port number invalid", "port number invalid: -65536", rejected},
        {"port of letters", report("abc", "1"), -1, "port number invalid", "port number invalid: abc", rejected},
        {"port empty", report("", "1"), -1, "port number invalid", "port number invalid: ", rejected},
        {"port only blanks", report("   ", "1"), -1, "port number invalid", "port number invalid:    ", rejected},
        {"port lone minus", report("-", "1"), -1, "port number invalid", "port number invalid: -", rejected},
        {"port lone plus", report("+", "1"), -1, "port number invalid", "port number invalid: +", rejected},
        // Type reading.
        {"type -5", report("80", "-5"), 0, "success", "", ok("10.1.2.3", 80)},
        {"type highest int", report("80", "2147483647"), 0, "success", "", ok("10.1.2.3", 80)},
        {"type lowest int", report("80", "-2147483648"), 0, "success", "", ok("10.1.2.3", 80)},
        {"type followed by letters", report("80", "12abc"), 0, "success", "", ok("10.1.2.3", 80)},
        {"type above int", report("80", "2147483648"), -1, "type number invalid", "type number invalid: 2147483648",
         rejected},
        {"type below int", report("80", "-2147483649"), -1, "type number invalid", "type number invalid: -2147483649",
         rejected},
        {"type starting with a letter", report("80", "x1"), -1, "type number invalid", "type number invalid: x1",
         rejected},
        {"type empty", report("80", ""), -1, "type number invalid", "type number invalid: ", rejected},
        {"port and type both letters", report("abc", "xyz"), -1, "port number invalid", "port number invalid: abc",
         rejected},
        {"port too large and type letters", report("70000", "xyz"), -1, "port number invalid",
         "port number invalid: 70000", rejected},
        // ip and guid texts are not validated.
        {"empty ip", {{"ip", ""}, {"port", "9000"}, {"type", "1"}, {"guid", G}}, 0, "success", "", ok("", 9000)},
        {"ip of any text",
         {{"ip", "fe80::1%eth0 & more"}, {"port", "9000"}, {"type", "1"}, {"guid", G}},
         0,
         "success",
         "",
         ok("fe80::1%eth0 & more", 9000)},
        {"other parameters ignored",
         {{"ip", "10.9.9.9"}, {"port", "7000"}, {"type", "2"}, {"guid", G}, {"extra", "x"}, {"port2", "bad"}},
         0,
         "success",
         "",
         ok("10.9.9.9", 7000)},
    };

    LogCapture log;
    Recorder recorder;
    qrn::MSManager& m = manager();
    int n = 0;
    for (const Transport& transport : transports)
        for (const Row& row : rows)
        {
            SCOPED_TRACE(std::string(transport.name) + ": " + row.name);
            // The counter runs on across both transports, so no guid is used twice in this test.
            // Each accepted row can then expect exactly one new record and one notification.
            const std::string guid = std::string(transport.post ? "post-" : "get-") + std::to_string(++n);
            Fields fields = row.fields;
            bool hasGuid = false;
            // Replaces the placeholder by comparing whole values. Rows that leave the guid out
            // send none, and `hasGuid` stays false for them.
            for (auto& f : fields)
                if (f.second == G)
                {
                    f.second = guid;
                    hasGuid = true;
                }
            // Taken for each row, because the table and the recorder are not emptied in between.
            // The checks below compare differences, not totals.
            const std::size_t tableBefore = MSManagerTestPeer::propertyCount(m);
            const std::size_t postedBefore = recorder.size();
            // Drops the lines of the row before, among them the "not exist" line that the lookup
            // at the end of a rejected row causes.
            log.clear();

            std::string uri;
            const qrn::test::HttpReply reply = transport.send(fields, uri);

            // The reply: always 200, the outcome in the JSON text.
            EXPECT_EQ(reply.status, 200);
            const JsonReply json = parseReply(reply.body);
            EXPECT_EQ(json.code, row.code) << reply.body;
            EXPECT_EQ(json.msg, row.msg) << reply.body;

            // The log: the information line with the URI for every request,
            // and the error line of a bad number; nothing else.
            const auto lines = log.lines();
            // A missing parameter is answered without an error line, so only rows with a bad
            // number expect a second line. The exact total also catches an unexpected line of any
            // other kind.
            std::size_t expectedLines = row.errorLine.empty() ? 1 : 2;
            EXPECT_EQ(lines.size(), expectedLines) << log.dump();
            const auto received = log.find("report recieved: ", Poco::Message::PRIO_INFORMATION);
            ASSERT_EQ(received.size(), 1u) << log.dump();
            EXPECT_EQ(received[0].text, "report recieved: " + uri);
            EXPECT_TRUE(fromSupervisor(received[0])) << received[0].file << ":" << received[0].line;
            if (!row.errorLine.empty())
            {
                const auto errors = log.find(row.errorLine, Poco::Message::PRIO_ERROR);
                ASSERT_EQ(errors.size(), 1u) << log.dump();
                EXPECT_EQ(errors[0].text, row.errorLine);
                EXPECT_TRUE(fromSupervisor(errors[0])) << errors[0].file << ":" << errors[0].line;
            }

            // The notification, and the table as getMSProperty shows it.
            if (row.recorded)
            {
                // Guards the table itself: an accepted row without the guid placeholder could not
                // be matched to its notification.
                ASSERT_TRUE(hasGuid);
                ASSERT_TRUE(recorder.waitForGuid(guid, 1)) << "no notification posted";
                // The wait above proves that one notification came. Draining the pool lets a
                // possible second one from the same report arrive before the total is compared.
                drainPool();
                EXPECT_EQ(recorder.size(), postedBefore + 1);
                const auto posted = recorder.forGuid(guid);
                ASSERT_EQ(posted.size(), 1u);
                // Checks the class as well as the name, because observers registered for
                // MSNotification receive only objects of that type.
                EXPECT_TRUE(posted[0].isMSNotification);
                EXPECT_EQ(posted[0].ip, row.recorded->first);
                EXPECT_EQ(posted[0].port, row.recorded->second);

                EXPECT_EQ(MSManagerTestPeer::propertyCount(m), tableBefore + 1);
                const Poco::SharedPtr<qrn::MSProperty> record = m.getMSProperty(guid);
                ASSERT_FALSE(record.isNull());
                // address() gives ip and port together as one pair. Both are compared with what
                // the row says is kept, so "-1" must be stored as 65535, the same value that was
                // posted.
                EXPECT_EQ(record->address(), *row.recorded);
            }
            else
            {
                // A notification posted by mistake would come from a pool thread after the reply.
                // Without draining first, the comparison could run too early and pass.
                drainPool();
                EXPECT_EQ(recorder.size(), postedBefore) << "a rejected report posted a notification";
                EXPECT_EQ(MSManagerTestPeer::propertyCount(m), tableBefore);
                if (hasGuid)
                {
                    EXPECT_TRUE(m.getMSProperty(guid).isNull());
                }
            }
        }
}

// An empty guid is a present parameter, unlike a missing one, so the report is accepted and kept
// under the empty key.
TEST(ReportEndpoint, EmptyGuidIsAGuidLikeAnyOther)
{
    LogCapture log;
    Recorder recorder;
    qrn::MSManager& m = manager();
    for (const Transport& transport : transports)
    {
        SCOPED_TRACE(transport.name);
        // The record may exist already, from the first transport or from another test in the same
        // process. The expected growth of the table is therefore 0 or 1, depending on what is
        // found here.
        const bool existed = MSManagerTestPeer::hasProperty(m, "");
        const std::size_t tableBefore = MSManagerTestPeer::propertyCount(m);
        const std::size_t postedBefore = recorder.forGuid("").size();
        // The ip differs by transport, so the second pass must really update the record and cannot
        // pass on the values left by the first.
        const std::string ip = transport.post ? "192.168.0.2" : "192.168.0.1";
        std::string uri;
        const auto reply = transport.send({{"ip", ip}, {"port", "5000"}, {"type", "0"}, {"guid", ""}}, uri);
        EXPECT_EQ(parseReply(reply.body).code, 0) << reply.body;
        ASSERT_TRUE(recorder.waitForGuid("", postedBefore + 1));
        EXPECT_EQ(MSManagerTestPeer::propertyCount(m), tableBefore + (existed ? 0 : 1));
        const auto record = m.getMSProperty("");
        ASSERT_FALSE(record.isNull());
        EXPECT_EQ(record->address(), std::make_pair(ip, static_cast<unsigned short>(5000)));
        EXPECT_EQ(recorder.forGuid("").back().ip, ip);
    }
}

TEST(ReportEndpoint, SecondReportUpdatesTheSameRecordAndPostsAgain)
{
    LogCapture log;
    Recorder recorder;
    qrn::MSManager& m = manager();
    const std::string guid = "twice";
    struct Row
    {
        const char* name;
        std::string ip;
        unsigned short port;
    };
    const std::vector<Row> rows = {
        {"first report", "10.0.0.1", 1111},
        {"new address", "10.0.0.2", 2222},
        {"same address again", "10.0.0.2", 2222},
        {"port 0", "10.0.0.3", 0},
    };
    // Holds the record from the first report through the whole test, as a plugin would. Later
    // reports have to show through this same pointer.
    Poco::SharedPtr<qrn::MSProperty> first;
    std::size_t tableAfterFirst = 0;
    for (std::size_t i = 0; i < rows.size(); ++i)
    {
        const Row& row = rows[i];
        SCOPED_TRACE(row.name);
        // Waits for the notification before returning, so the next report never meets one that is
        // still queued. That is why four reports give four notifications here, where a quick burst
        // would be folded together.
        reportOk(recorder, row.ip, row.port, guid);
        const auto record = m.getMSProperty(guid);
        ASSERT_FALSE(record.isNull());
        if (i == 0)
        {
            first = record;
            tableAfterFirst = MSManagerTestPeer::propertyCount(m);
        }
        // Compares the object's address. A new record with equal contents would pass a comparison
        // of values but leave earlier holders with the old address.
        EXPECT_EQ(record.get(), first.get()) << "the record was replaced, not updated";
        EXPECT_EQ(first->address(), std::make_pair(row.ip, row.port)) << "an earlier holder sees old values";
        EXPECT_EQ(first->getIp(), row.ip);
        EXPECT_EQ(first->getPort(), row.port);
        EXPECT_EQ(MSManagerTestPeer::propertyCount(m), tableAfterFirst);
        drainPool();
        const auto posted = recorder.forGuid(guid);
        // After report `i`, counted from 0, there must be i + 1 notifications. The third row
        // repeats the values of the second and still has to be posted.
        ASSERT_EQ(posted.size(), i + 1) << "every accepted report posts a notification";
        EXPECT_EQ(posted.back().ip, row.ip);
        EXPECT_EQ(posted.back().port, row.port);
    }
}

TEST(ReportEndpoint, ParametersAreDecodedAndTheBodyWinsOverTheQuery)
{
    LogCapture log;
    Recorder recorder;
    qrn::MSManager& m = manager();
    struct Row
    {
        const char* name;
        // Written out as it goes on the wire and not passed through encode(), because the escapes
        // themselves are under test.
        std::string query; // sent as it is after '?'
        std::string body;  // a form body; a POST when not empty
        std::string guid;
        std::pair<std::string, unsigned short> recorded;
    };
    // "%38%30" decodes to "80", and "+" to a space, while "%2B" gives a real plus. Where a name
    // comes twice, the later value counts: query before body, and left before right within the
    // query. In the "body wins" row, port 1111 from the query gives way to 2222.
    const std::vector<Row> rows = {
        {"plus reads as a space", "ip=10.0.0.1&port=80&type=1&guid=plus+guid", "", "plus guid", {"10.0.0.1", 80}},
        {"percent escapes",
         "ip=%31%30.0.0.%32&port=%38%30&type=1&guid=pct%2Bguid%26",
         "",
         "pct+guid&",
         {"10.0.0.2", 80}},
        {"UTF-8 guid", "ip=h&port=1&type=1&guid=%C3%A9t%C3%A9", "", "\xC3\xA9t\xC3\xA9", {"h", 1}},
        {"body wins over query",
         "ip=10.0.0.3&port=1111&type=1&guid=body-wins",
         "port=2222",
         "body-wins",
         {"10.0.0.3", 2222}},
        {"query and body together", "ip=10.0.0.4&guid=split", "port=3333&type=1", "split", {"10.0.0.4", 3333}},
        {"last repeated value wins",
         "ip=1&ip=10.0.0.5&port=1&port=4444&type=1&guid=repeat",
         "",
         "repeat",
         {"10.0.0.5", 4444}},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        const std::string uri = route + "?" + row.query;
        const auto reply = row.body.empty() ? qrn::test::httpGet(server().port(), uri)
                                            : qrn::test::httpPost(server().port(), uri, row.body);
        EXPECT_EQ(parseReply(reply.body).code, 0) << reply.body;
        // The log shows the URI as it was sent, escapes included. The capture is not cleared
        // between rows; each row's URI is different, so the count of one still holds.
        EXPECT_EQ(log.count("report recieved: " + uri, Poco::Message::PRIO_INFORMATION), 1u) << log.dump();
        ASSERT_TRUE(recorder.waitForGuid(row.guid, 1));
        const auto record = m.getMSProperty(row.guid);
        ASSERT_FALSE(record.isNull());
        EXPECT_EQ(record->address(), row.recorded);
        EXPECT_EQ(recorder.forGuid(row.guid).back().port, row.recorded.second);
    }
}

TEST(ReportEndpoint, BelowInformationLevelOnlyTheReportLineGoes)
{
    struct Row
    {
        const char* name;
        std::string portText;
        int code;
        std::string errorLine;
    };
    const std::vector<Row> rows = {
        {"accepted", "80", 0, ""},
        {"bad port", "abc", -1, "port number invalid: abc"},
    };
    // Called before the first capture, so that lines logged while the server and supervisor start
    // are not counted.
    manager();
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        // Raises the threshold above information for one row at a time. The report line must then
        // be left out, while the error line of a bad port still goes through.
        LogCapture log(Poco::Message::PRIO_WARNING);
        const auto reply = qrn::test::httpGet(
            server().port(),
            route + "?" + encode({{"ip", "1.1.1.1"}, {"port", row.portText}, {"type", "1"}, {"guid", "quiet"}}));
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(parseReply(reply.body).code, row.code) << reply.body;
        EXPECT_EQ(log.count("report recieved"), 0u) << log.dump();
        // Exact totals, so no other line may take the place of the suppressed one.
        EXPECT_EQ(log.lines().size(), row.errorLine.empty() ? 0u : 1u) << log.dump();
        if (!row.errorLine.empty())
        {
            EXPECT_EQ(log.count(row.errorLine, Poco::Message::PRIO_ERROR), 1u) << log.dump();
        }
    }
}

// --- getMSProperty ----------------------------------------------------------

TEST(GetMSProperty, AnswersOnlyForTheExactGuidAndLogsEachMiss)
{
    Recorder recorder;
    qrn::MSManager& m = manager();
    // Mixed case and digits, so that a lookup that ignores case would wrongly find the variants
    // below.
    const std::string guid = "Edge-Guid-42";
    {
        LogCapture quiet;
        reportOk(recorder, "10.4.4.4", 4444, guid);
    }
    // The reference all successful lookups are compared with. Holding it also keeps the record
    // alive during the test.
    const Poco::SharedPtr<qrn::MSProperty> reported = m.getMSProperty(guid);
    ASSERT_FALSE(reported.isNull());

    struct Row
    {
        const char* name;
        std::string query;
        bool found;
    };
    // Near misses of the one reported guid. The last row adds a NUL byte: a lookup that went
    // through a C string would stop before it and find the record, so the key has to be compared
    // with its full length.
    const std::vector<Row> rows = {
        {"reported guid", guid, true},
        {"never reported", "never-reported-guid", false},
        {"letter case differs", "edge-guid-42", false},
        {"all capitals", "EDGE-GUID-42", false},
        {"trailing space", guid + " ", false},
        {"leading space", " " + guid, false},
        {"a prefix of it", guid.substr(0, guid.size() - 1), false},
        {"with a NUL after it", guid + std::string(1, '\0'), false},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        const std::size_t tableBefore = MSManagerTestPeer::propertyCount(m);
        LogCapture log;
        // Repeating the call shows that a hit returns the same record each time and that a miss
        // logs a line each time, three calls giving three lines.
        constexpr int calls = 3;
        for (int i = 0; i < calls; ++i)
        {
            const auto got = m.getMSProperty(row.query);
            if (row.found)
            {
                EXPECT_EQ(got.get(), reported.get()) << "not the same record on every call";
            }
            else
            {
                EXPECT_TRUE(got.isNull());
            }
        }
        const std::string line = "guid '" + row.query + "' not exist";
        if (row.found)
        {
            // A successful lookup has to stay silent, because plugins may ask often.
            EXPECT_TRUE(log.lines().empty()) << log.dump();
        }
        else
        {
            const auto lines = log.lines();
            ASSERT_EQ(lines.size(), static_cast<std::size_t>(calls)) << log.dump();
            for (const auto& l : lines)
            {
                EXPECT_EQ(l.text, line);
                EXPECT_EQ(l.priority, Poco::Message::PRIO_ERROR);
                EXPECT_TRUE(fromSupervisor(l)) << l.file << ":" << l.line;
            }
        }
        // A lookup through something like std::map's operator[] would create an empty record for
        // an unknown guid. The count and the check of the key on the next line would both show it.
        EXPECT_EQ(MSManagerTestPeer::propertyCount(m), tableBefore) << "a lookup changed the table";
        EXPECT_EQ(MSManagerTestPeer::hasProperty(m, row.query), row.found) << "a lookup changed the table";
    }
    EXPECT_EQ(reported->address(), std::make_pair(std::string("10.4.4.4"), static_cast<unsigned short>(4444)));
}

TEST(GetMSProperty, ConcurrentReportsNeverShowAHalfWrittenAddress)
{
    LogCapture log;
    Recorder recorder;
    qrn::MSManager& m = manager();
    const std::string guid = "torn-pair";
    const std::pair<std::string, unsigned short> pairs[] = {{"10.0.0.1", 1111}, {"10.0.0.2", 2222}};
    // Recorded before the threads start, so the readers find the guid from their first lookup on.
    // The check for "not exist" lines further down depends on it.
    reportOk(recorder, pairs[0].first, pairs[0].second, guid);
    const Poco::SharedPtr<qrn::MSProperty> held = m.getMSProperty(guid);
    ASSERT_FALSE(held.isNull());

    // Four writers with 150 reports each send 600 reports in all, on top of the one above.
    constexpr int writers = 4, reportsEach = 150, readers = 4;
    std::atomic<int> writersLeft{writers};
    std::atomic<int> failedReports{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w)
        threads.emplace_back([&, w] {
            for (int i = 0; i < reportsEach; ++i)
            {
                // Neighbouring writers send opposite pairs at the same step: at i = 0 writer 0
                // sends the first pair and writer 1 the second. The record therefore keeps
                // changing while it is read.
                const auto& p = pairs[(w + i) % 2];
                // An exception that left the thread function would end the whole process. Here it
                // counts as a failed report, and the writer goes on, so `writersLeft` still gets
                // down to zero.
                try
                {
                    const auto reply =
                        qrn::test::httpGet(server().port(), route + "?" +
                                                                encode({{"ip", p.first},
                                                                        {"port", std::to_string(p.second)},
                                                                        {"type", "1"},
                                                                        {"guid", guid}}));
                    failedReports += parseReply(reply.body).code != 0;
                }
                catch (const std::exception&)
                {
                    ++failedReports;
                }
            }
            --writersLeft;
        });
    // Each reader has its own slot in the three vectors, so the counters need no lock. They are
    // read only after the joins.
    std::vector<long> reads(readers, 0), torn(readers, 0), otherObject(readers, 0);
    for (int r = 0; r < readers; ++r)
        threads.emplace_back([&, r] {
            const auto valid = [&](const std::pair<std::string, unsigned short>& a) {
                return a == pairs[0] || a == pairs[1];
            };
            // An upper limit for the loop, so that a writer that hangs cannot keep the readers
            // running without end.
            const auto until = std::chrono::steady_clock::now() + 120s;
            // At least one pass after the writers are done; bounded in time.
            bool last = false;
            while (!last && std::chrono::steady_clock::now() < until)
            {
                // Read before the lookups of this pass, not after. When it sees zero, the pass
                // that follows is certain to look at the record after the last report was
                // answered.
                last = writersLeft.load() == 0;
                const auto p = m.getMSProperty(guid);
                otherObject[r] += p.get() != held.get();
                // Checks the address through the fresh lookup and through the old pointer. Each
                // bad read adds one, since false counts as 0 and true as 1.
                torn[r] += !valid(p->address()) + !valid(held->address());
                const std::string ip = held->getIp();
                // The ip on its own is a string that another thread may be replacing; a
                // half-copied text would match neither of the two.
                torn[r] += ip != pairs[0].first && ip != pairs[1].first;
                ++reads[r];
            }
        });
    for (auto& t : threads)
        t.join();

    EXPECT_EQ(failedReports.load(), 0);
    for (int r = 0; r < readers; ++r)
    {
        SCOPED_TRACE("reader " + std::to_string(r));
        // Without at least one read, the zero counts of torn addresses would prove nothing.
        EXPECT_GT(reads[r], 0);
        EXPECT_EQ(torn[r], 0) << "an address that was never reported was read";
        EXPECT_EQ(otherObject[r], 0);
    }
    // The guid was in the table all the time, so no lookup may have missed it, not even briefly
    // during an update.
    EXPECT_EQ(log.count("not exist"), 0u);
    // Reports that came while the guid's notification was queued or being
    // posted were folded into the next one: at most one notification per
    // report, each with a whole pair, the last with the pair recorded last.
    settlePool();
    const auto posted = recorder.forGuid(guid);
    // The lower limit is the notification of the first report plus at least one for the 600 that
    // followed. The upper limit on the next line is 601, one for each report.
    EXPECT_GE(posted.size(), 2u);
    EXPECT_LE(posted.size(), static_cast<std::size_t>(1 + writers * reportsEach));
    std::size_t wholePairs = 0;
    for (const auto& p : posted)
        wholePairs += std::make_pair(p.ip, p.port) == pairs[0] || std::make_pair(p.ip, p.port) == pairs[1];
    EXPECT_EQ(wholePairs, posted.size());
    ASSERT_FALSE(posted.empty());
    // Folding may skip values in between but never the last ones: whoever listens must end up with
    // the address that the table holds.
    EXPECT_EQ(std::make_pair(posted.back().ip, posted.back().port), held->address());
}

// --- what one reporter can make the host hold -------------------------------

// Reports over one kept-alive connection, as a microservice reporting in a
// loop sends them.
class KeptAlive
{
public:
    // The timeout makes a server that stops answering fail the test with an exception after 30 s
    // instead of blocking it.
    KeptAlive() : session_("127.0.0.1", server().port())
    {
        session_.setKeepAlive(true);
        session_.setTimeout(Poco::Timespan(30, 0));
    }

    JsonReply report(const Fields& fields)
    {
        Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, route + "?" + encode(fields),
                                       Poco::Net::HTTPMessage::HTTP_1_1);
        request.setKeepAlive(true);
        session_.sendRequest(request);
        Poco::Net::HTTPResponse response;
        std::istream& in = session_.receiveResponse(response);
        // Reads the body to its end before returning. The next request uses the same connection,
        // and unread bytes of this reply would be in its way.
        return parseReply(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
    }

private:
    Poco::Net::HTTPClientSession session_;
};

// A well-formed report with a fixed type. The texts are encoded later by report() or encode(), so
// they may hold any byte.
Fields reportOf(const std::string& ip, unsigned short port, const std::string& guid)
{
    return {{"ip", ip}, {"port", std::to_string(port)}, {"type", "1"}, {"guid", guid}};
}

// Uses the steady clock, because limits on the number of log lines are computed from the result
// and a change of the system time must not affect them.
double secondsSince(std::chrono::steady_clock::time_point begin)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
}

TEST(ReportBounds, GuidAndIpBeyondTheirBoundsAreRefusedAndNothingIsKept)
{
    // Pads or cuts the stem to exactly `n` bytes: "bounds-64-" has 10, so 54 times 'g' follow. The
    // stem keeps the guids of the rows apart.
    const auto sized = [](std::string stem, std::size_t n) {
        stem.resize(n, 'g');
        return stem;
    };
    struct Row
    {
        const char* name;
        std::string ip;
        std::string guid;
        std::string msg;
        std::string errorLine; // empty: accepted
    };
    // Lengths are tested at 64, the last one accepted, and at 65. Offsets in the messages count
    // from 0, so the NUL after the ten bytes of "bounds-nul" is at offset 10. That guid is built
    // with an explicit length, as a C string would end at the NUL. The ip starting with 0x1F is
    // written as two literals, because the digits after it would otherwise be read as part of the
    // hex escape.
    const std::vector<Row> rows = {
        {"guid of 64 bytes", "10.0.0.1", sized("bounds-64-", 64), "success", ""},
        {"guid of 65 bytes", "10.0.0.1", sized("bounds-65-", 65), "parameter guid too long",
         "parameter guid too long: 65 bytes, at most 64"},
        {"guid of 4000 bytes", "10.0.0.1", sized("bounds-4000-", 4000), "parameter guid too long",
         "parameter guid too long: 4000 bytes, at most 64"},
        {"ip of 64 bytes", sized("fe80::1%", 64), "bounds-ip-64", "success", ""},
        {"ip of 65 bytes", sized("fe80::1%", 65), "bounds-ip-65", "parameter ip too long",
         "parameter ip too long: 65 bytes, at most 64"},
        {"ip and guid both too long: ip first", sized("", 65), sized("bounds-both-", 65), "parameter ip too long",
         "parameter ip too long: 65 bytes, at most 64"},
        {"NUL in guid", "10.0.0.1", std::string("bounds-nul\0x", 12), "parameter guid invalid",
         "parameter guid invalid: control byte 0x00 at offset 10"},
        {"tab in guid", "10.0.0.1", "bounds\ttab", "parameter guid invalid",
         "parameter guid invalid: control byte 0x09 at offset 6"},
        {"DEL in guid", "10.0.0.1", "bounds-del\x7f", "parameter guid invalid",
         "parameter guid invalid: control byte 0x7F at offset 10"},
        {"line feed in ip", "10.0.0.1\n", "bounds-lf", "parameter ip invalid",
         "parameter ip invalid: control byte 0x0A at offset 8"},
        {"0x1F in ip",
         "\x1f"
         "10.0.0.1",
         "bounds-us", "parameter ip invalid", "parameter ip invalid: control byte 0x1F at offset 0"},
        {"bytes above 0x7F in guid", "10.0.0.1", "bounds-\xc3\xa9\xff", "success", ""},
        {"space in guid", "10.0.0.1", "bounds space", "success", ""},
        {"empty guid", "10.0.0.9", "", "success", ""},
        {"empty ip", "", "bounds-empty-ip", "success", ""},
    };

    Recorder recorder;
    qrn::MSManager& m = manager();
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        LogCapture log;
        // The empty guid may have been recorded by another test before, and then its row updates a
        // record and adds none.
        const bool existed = MSManagerTestPeer::hasProperty(m, row.guid);
        const std::size_t tableBefore = MSManagerTestPeer::propertyCount(m);
        const std::size_t postedBefore = recorder.forGuid(row.guid).size();
        // The total over all guids. A refused report must not be posted at all, not even under a
        // shortened guid, which a count by guid would miss.
        const std::size_t allPostedBefore = recorder.size();

        const auto reply = qrn::test::httpGet(server().port(), route + "?" + encode(reportOf(row.ip, 7001, row.guid)));
        EXPECT_EQ(reply.status, 200);
        const JsonReply json = parseReply(reply.body);
        EXPECT_EQ(json.msg, row.msg) << reply.body;
        if (row.errorLine.empty())
        {
            EXPECT_EQ(json.code, 0);
            ASSERT_TRUE(recorder.waitForGuid(row.guid, postedBefore + 1)) << "no notification posted";
            EXPECT_EQ(recorder.forGuid(row.guid).back().ip, row.ip);
            EXPECT_EQ(MSManagerTestPeer::propertyCount(m), tableBefore + (existed ? 0 : 1));
            const auto record = m.getMSProperty(row.guid);
            ASSERT_FALSE(record.isNull());
            EXPECT_EQ(record->address(), std::make_pair(row.ip, static_cast<unsigned short>(7001)));
            // An empty search text matches any line, so this asks for error lines of every kind.
            EXPECT_TRUE(log.find("", Poco::Message::PRIO_ERROR).empty()) << log.dump();
        }
        else
        {
            EXPECT_EQ(json.code, -1);
            const auto errors = log.find("", Poco::Message::PRIO_ERROR);
            // One line only, even when both ip and guid are too long: the first check that fails
            // ends the handling of the report.
            ASSERT_EQ(errors.size(), 1u) << log.dump();
            EXPECT_EQ(errors[0].text, row.errorLine);
            EXPECT_TRUE(fromSupervisor(errors[0])) << errors[0].file;
            // Lets the pool finish first, so that a notification posted by mistake is there to be
            // counted.
            settlePool();
            EXPECT_EQ(recorder.size(), allPostedBefore) << "a refused report posted a notification";
            EXPECT_EQ(MSManagerTestPeer::propertyCount(m), tableBefore);
            // Asks the test peer, not getMSProperty(), so the check itself adds no "not exist"
            // line to the log.
            EXPECT_FALSE(MSManagerTestPeer::hasProperty(m, row.guid));
        }
    }
}

// Up to the cap over one connection, then twice as many new guids again:
// each accepted, the table never past its cap, the guids that reported
// least recently forgotten, while a guid that keeps reporting and a record
// someone holds stay. Only when no record may go is a new guid refused, with
// error lines at most about one a second however many come.
TEST(ReportBounds, PastItsCapTheTableForgetsTheGuidThatReportedLeastRecently)
{
    Recorder recorder;
    qrn::MSManager& m = manager();
    const std::size_t cap = qrn::MSManager::maxMicroservices;
    // Pins the number, because the expected log lines further down spell out 4096.
    EXPECT_EQ(cap, 4096u);

    LogCapture log(Poco::Message::PRIO_ERROR); // the report lines would only slow it down
    // One connection for the many thousands of reports; a new connection for each would take much
    // longer.
    KeptAlive client;
    // Reported once, then held as a plugin holds the record it was given.
    ASSERT_EQ(client.report(reportOf("10.5.5.1", 5001, "cap-held")).code, 0);
    // Holding this pointer is what protects the record. The guid does not report again during the
    // flood, so by age alone it would be among the first to go.
    const Poco::SharedPtr<qrn::MSProperty> held = m.getMSProperty("cap-held");
    ASSERT_FALSE(held.isNull());
    // A microservice without a plugin that reports every 500 reports of
    // the others.
    const auto regularReports = [&](std::size_t i) {
        // Nobody holds this record. It stays only because each report makes it recent again, and
        // with 500 others in between it never becomes the oldest of 4096.
        if (i % 500 == 0)
        {
            ASSERT_EQ(client.report(reportOf("10.5.5.2", 5002, "cap-regular")).code, 0);
        }
    };

    std::size_t junk = 0;
    std::size_t largest = 0;
    const auto begin = std::chrono::steady_clock::now();
    // Runs to 3 * 4096 = 12288 new guids. From about the first 4096 on, each one accepted must
    // push another out.
    for (; junk < 3 * cap; ++junk)
    {
        regularReports(junk);
        const JsonReply json = client.report(reportOf("10.5.5.5", 5005, "cap-" + std::to_string(junk)));
        ASSERT_EQ(json.code, 0) << junk << ": " << json.msg;
        // Measured after each report, since a table that passes its cap for a while and is trimmed
        // later would look right at the end.
        largest = std::max(largest, MSManagerTestPeer::propertyCount(m));
    }
    const double took = secondsSince(begin);
    settlePool();
    EXPECT_LE(largest, cap);
    EXPECT_EQ(MSManagerTestPeer::propertyCount(m), cap);
    EXPECT_TRUE(MSManagerTestPeer::hasProperty(m, "cap-held"));
    EXPECT_TRUE(MSManagerTestPeer::hasProperty(m, "cap-regular"));
    EXPECT_FALSE(MSManagerTestPeer::hasProperty(m, "cap-0"));
    // The held and the regular guid take 2 of the 4096 places, which leaves 4094 for the newest of
    // the numbered ones. The oldest of those is 12288 - 4094 = 8194, which is 2 * cap + 2, so 8192
    // must be gone and 8194 must still be there.
    EXPECT_FALSE(MSManagerTestPeer::hasProperty(m, "cap-" + std::to_string(2 * cap)));
    EXPECT_TRUE(MSManagerTestPeer::hasProperty(m, "cap-" + std::to_string(3 * cap - 1)));
    EXPECT_TRUE(MSManagerTestPeer::hasProperty(m, "cap-" + std::to_string(2 * cap + 2)));
    // Making room is normal work and may not log an error.
    EXPECT_TRUE(log.lines().empty()) << log.dump();
    std::cout << "[ figures  ] " << junk << " new guids over one connection in " << took << " s, each accepted; "
              << "the table at most " << largest << " records" << std::endl;

    // The held record is still the table's: a report updates it in place.
    const std::size_t heldPosted = recorder.forGuid("cap-held").size();
    EXPECT_EQ(client.report(reportOf("10.5.5.7", 5007, "cap-held")).code, 0);
    ASSERT_TRUE(recorder.waitForGuid("cap-held", heldPosted + 1));
    // Read through the pointer taken before the flood. It would still show port 5001 if the record
    // had been dropped and made anew.
    EXPECT_EQ(held->address(), std::make_pair(std::string("10.5.5.7"), static_cast<unsigned short>(5007)));
    // A forgotten guid that reports again is accepted with a new record.
    EXPECT_EQ(client.report(reportOf("10.5.5.8", 5008, "cap-0")).code, 0);
    // Two in total: one from the flood, when the guid was new, and one from this second report.
    ASSERT_TRUE(recorder.waitForGuid("cap-0", 2));
    EXPECT_EQ(m.getMSProperty("cap-0")->address(),
              std::make_pair(std::string("10.5.5.8"), static_cast<unsigned short>(5008)));
    EXPECT_EQ(MSManagerTestPeer::propertyCount(m), cap);

    // Every record held: none may go, so a new guid is refused.
    std::vector<Poco::SharedPtr<qrn::MSProperty>> holders;
    // Takes a reference to each record in the table. From then on none of them may be dropped,
    // which is the one condition under which a new guid is refused.
    for (const qrn::MSReportStatus& st : m.reportStatus())
        holders.push_back(m.getMSProperty(st.guid));
    // If a record were missing here, it could still be dropped, and the refusals below would not
    // come.
    ASSERT_EQ(holders.size(), cap);
    settlePool();
    const std::size_t postedFull = recorder.size();
    constexpr int refusals = 300;
    const auto refuseBegin = std::chrono::steady_clock::now();
    for (int i = 0; i < refusals; ++i)
    {
        const JsonReply json = client.report(reportOf("10.5.5.6", 5006, "cap-new-" + std::to_string(i)));
        // Refused with a reply of its own and not with a dropped connection; the same client sends
        // all 300.
        ASSERT_EQ(json.code, -1);
        ASSERT_EQ(json.msg, "too many microservices");
    }
    const double refused = secondsSince(refuseBegin);
    settlePool();
    EXPECT_EQ(MSManagerTestPeer::propertyCount(m), cap);
    EXPECT_FALSE(MSManagerTestPeer::hasProperty(m, "cap-new-0"));
    EXPECT_EQ(recorder.size(), postedFull) << "a refused report posted a notification";
    // 300 refusals may not write 300 lines. The limit below is two lines plus one for each full
    // second: 2 if the loop took 0.4 s, 5 if it took 3.7 s. The first line has to carry no count,
    // as nothing was held back before it.
    const auto lines = log.find("too many microservices", Poco::Message::PRIO_ERROR);
    ASSERT_GE(lines.size(), 1u) << log.dump();
    EXPECT_EQ(lines[0].text, "too many microservices: 4096 recorded, report of a new guid refused");
    EXPECT_LE(lines.size(), 2 + static_cast<std::size_t>(refused)) << log.dump();
    // Every error logged in this test must be one of these lines; the flood before and the
    // accepted reports added none.
    EXPECT_EQ(lines.size(), log.lines().size()) << log.dump();
    // A recorded guid is accepted all the same.
    EXPECT_EQ(client.report(reportOf("10.5.5.9", 5009, "cap-regular")).code, 0);

    // Let go of them: the next new guid makes room again.
    holders.clear();
    EXPECT_EQ(client.report(reportOf("10.5.5.6", 5006, "cap-new-0")).code, 0);
    EXPECT_EQ(MSManagerTestPeer::propertyCount(m), cap);
}

// While the pool that posts reports is held up (a plugin's start that takes
// long holds it so), new guids make room in the table but their reports
// queue: past the cap of records, a report of a guid with none queued is
// refused, one that has one queued is folded into it. Once the pool runs
// again, every accepted report is posted.
TEST(ReportBounds, ReportsWaitingForAHeldUpPoolAreBounded)
{
    Recorder recorder;
    manager();
    const std::size_t cap = qrn::MSManager::maxMicroservices;
    qrn::ThreadPool& pool = qrn::ThreadPool::defaultPool();
    // `holding` tells the test that the workers are blocked, and `open` tells the workers to go
    // on. One condition variable serves both directions, so each change wakes all.
    struct Gate
    {
        std::mutex mutex;
        std::condition_variable changed;
        std::size_t holding = 0;
        bool open = false;
    };
    // Shared with the jobs, which may outlive the test function if it ends early.
    auto gate = std::make_shared<Gate>();
    const auto release = [gate] {
        std::lock_guard<std::mutex> lock(gate->mutex);
        gate->open = true;
        gate->changed.notify_all();
    };
    // Opens the gate on each way out of the test, including a failed ASSERT. The workers would
    // otherwise stay blocked until their own time limit, with the tests after this one waiting for
    // them. Opening twice does no harm.
    struct Release
    {
        std::function<void()> release;
        ~Release() { release(); }
    } releaseAtEnd{release};
    // As many blocking jobs as workers, so that none is left to post a report.
    for (std::size_t i = 0; i < pool.threadCount(); ++i)
        pool.start([gate] {
            std::unique_lock<std::mutex> lock(gate->mutex);
            ++gate->holding;
            gate->changed.notify_all();
            // The 60 s are a limit for the part below as well: the reports have to be sent before
            // the workers give up waiting, or notifications start to go out too early.
            gate->changed.wait_for(lock, 60s, [&] { return gate->open; });
        });
    {
        std::unique_lock<std::mutex> lock(gate->mutex);
        // The reports may be sent only when all workers are known to be blocked; a free one would
        // post some and keep the queue from filling.
        ASSERT_TRUE(gate->changed.wait_for(lock, 30s, [&] { return gate->holding == pool.threadCount(); }));
    }

    LogCapture log(Poco::Message::PRIO_ERROR);
    KeptAlive client;
    // Fills the queue exactly: 4096 different guids, each accepted with a notification still to
    // come.
    for (std::size_t i = 0; i < cap; ++i)
        ASSERT_EQ(client.report(reportOf("10.7.7.7", 7007, "waiting-" + std::to_string(i))).code, 0) << i;
    for (int i = 0; i < 100; ++i)
    {
        const JsonReply json = client.report(reportOf("10.7.7.8", 7008, "waiting-new-" + std::to_string(i)));
        // The limit is on guids with a queued report, not on records: the table could make room
        // for these, but the queue has no place left.
        ASSERT_EQ(json.code, -1);
        ASSERT_EQ(json.msg, "too many reports waiting");
    }
    // Queued already: its new values replace the waiting ones.
    EXPECT_EQ(client.report(reportOf("10.7.7.9", 7009, "waiting-0")).code, 0);
    // Proves that the pool was really held up and that no report was posted directly from the HTTP
    // thread.
    EXPECT_EQ(recorder.size(), 0u);
    const auto lines = log.find("too many reports waiting", Poco::Message::PRIO_ERROR);
    ASSERT_GE(lines.size(), 1u) << log.dump();
    EXPECT_EQ(lines[0].text,
              "too many reports waiting: 4096 guids wait to be posted, report of a guid without a plugin refused");

    release();
    settlePool();
    // One notification for each accepted guid. The second report of "waiting-0" adds none, and the
    // 100 refused ones must not appear.
    EXPECT_EQ(recorder.size(), cap);
    ASSERT_EQ(recorder.forGuid("waiting-0").size(), 1u);
    // Port 7009 is from the second report. The first one said 7007, so the queued entry was
    // updated before it was posted.
    EXPECT_EQ(recorder.forGuid("waiting-0")[0].port, 7009);
    EXPECT_TRUE(recorder.forGuid("waiting-new-0").empty());
    // Posted: new guids are taken again.
    EXPECT_EQ(client.report(reportOf("10.7.7.8", 7008, "waiting-new-0")).code, 0);
    ASSERT_TRUE(recorder.waitForGuid("waiting-new-0", 1));
}

TEST(ReportLog, RequestTextIsCutTo256BytesInTheLinesOfTheRoute)
{
    // The form of a cut text: its first 256 bytes, then a note with the full size, so 1000 bytes
    // become 256 and "...(cut, 1000 bytes)", 276 in all. The tests below use it only for texts
    // longer than 256 bytes.
    const auto cut = [](const std::string& text) {
        return text.substr(0, 256) + "...(cut, " + std::to_string(text.size()) + " bytes)";
    };
    const auto uriOf = [](const std::string& query) { return route + "?" + query; };
    const std::string good = "ip=10.3.3.3&port=3003&type=1";
    // A URI of exactly 256 bytes: the filler makes up the rest.
    std::string exact = uriOf(good + "&guid=cut-exact&filler=");
    // Fills up to the limit exactly. The part before the filler must be shorter than 256 bytes, or
    // the subtraction would wrap.
    exact += std::string(256 - exact.size(), 'f');
    const std::string filler = uriOf(good + "&guid=cut-filler&filler=" + std::string(15000, 'f'));
    // The lengths come in pairs, 256 and 1000, so that both sides of the limit are tried with the
    // same kind of text.
    const std::string longPort(1000, 'p'), port256(256, 'p'), longType(1000, 't');
    const std::string portUri = uriOf("ip=10.3.3.3&port=" + longPort + "&type=1&guid=cut-port");
    const std::string port256Uri = uriOf("ip=10.3.3.3&port=" + port256 + "&type=1&guid=cut-port");
    const std::string typeUri = uriOf("ip=10.3.3.3&port=3003&type=" + longType + "&guid=cut-type");
    struct Row
    {
        const char* name;
        std::string uri;
        // The list is compared as a whole, so an extra line, a missing one or a changed order
        // fails. With a bad number, the line with the URI comes first and the error second, and
        // each text is cut on its own.
        std::vector<std::string> lines; // every line logged, in order
    };
    const std::vector<Row> rows = {
        {"URI of 256 bytes, whole", exact, {"report recieved: " + exact}},
        {"15,000-byte parameter beside a good report", filler, {"report recieved: " + cut(filler)}},
        {"port text of 1000 bytes",
         portUri,
         {"report recieved: " + cut(portUri), "port number invalid: " + cut(longPort)}},
        {"port text of 256 bytes, whole",
         port256Uri,
         {"report recieved: " + cut(port256Uri), "port number invalid: " + port256}},
        {"type text of 1000 bytes",
         typeUri,
         {"report recieved: " + cut(typeUri), "type number invalid: " + cut(longType)}},
    };
    ASSERT_EQ(exact.size(), 256u);
    qrn::MSManager& m = manager();
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        LogCapture log;
        const auto reply = qrn::test::httpGet(server().port(), row.uri);
        EXPECT_EQ(reply.status, 200);
        std::vector<std::string> texts;
        for (const LogLine& line : log.lines())
            texts.push_back(line.text);
        EXPECT_EQ(texts, row.lines);
        // A limit that does not depend on cut(): a prefix of about 20 bytes, 256 of text and the
        // note stay under 300, so 400 leaves some room.
        for (const std::string& text : texts)
            EXPECT_LT(text.size(), 400u);
    }

    // The guid of a lookup that finds nothing.
    struct Miss
    {
        std::string guid;
        std::string line;
    };
    const std::string longGuid(1000, 'q'), guid256(256, 'q');
    // Lookups take a guid of any length, even though reports refuse more than 64 bytes. The line
    // for a miss therefore has to be cut as well.
    for (const Miss& miss :
         {Miss{longGuid, "guid '" + cut(longGuid) + "' not exist"}, Miss{guid256, "guid '" + guid256 + "' not exist"}})
    {
        // Shows the size and not the guid, whose 1000 equal letters would tell nothing.
        SCOPED_TRACE(miss.guid.size());
        LogCapture log;
        EXPECT_TRUE(m.getMSProperty(miss.guid).isNull());
        const auto lines = log.lines();
        ASSERT_EQ(lines.size(), 1u) << log.dump();
        EXPECT_EQ(lines[0].text, miss.line);
    }
}

// Refusals a reporter can cause at will, in a flood over one connection:
// each one answered, the first lines of each second logged as they always
// were, the rest held back and counted in the next line that goes out.
TEST(ReportLog, FloodOfOneKindOfRefusalIsHeldBackWithACount)
{
    // The request and the expected line are functions of the report's number, so each refusal has
    // a text of its own and it can be told which of them were logged.
    struct Row
    {
        const char* name;
        std::function<Fields(int)> report;    // the i-th report of the flood
        std::string msg;                      // the reply to each
        std::function<std::string(int)> line; // the line of the i-th report
    };
    const auto n = [](int i) { return std::to_string(i); };
    const std::string longGuid(65, 'g');
    // Each row is a different kind of refusal. The first report of each flood has to be logged,
    // which shows that one kind being held back does not silence another.
    const std::vector<Row> rows = {
        {"port not a number",
         [n](int i) {
             return Fields{{"ip", "10.4.4.4"}, {"port", "p" + n(i)}, {"type", "1"}, {"guid", "g"}};
         },
         "port number invalid", [n](int i) { return "port number invalid: p" + n(i); }},
        {"type not a number",
         [n](int i) {
             return Fields{{"ip", "10.4.4.4"}, {"port", "4004"}, {"type", "t" + n(i)}, {"guid", "g"}};
         },
         "type number invalid", [n](int i) { return "type number invalid: t" + n(i); }},
        {"guid too long", [&](int) { return reportOf("10.4.4.4", 4004, longGuid); }, "parameter guid too long",
         [](int) { return std::string("parameter guid too long: 65 bytes, at most 64"); }},
    };
    manager();
    constexpr int flood = 600;
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        LogCapture log;
        KeptAlive client;
        const auto begin = std::chrono::steady_clock::now();
        // The reply must be the same for all 600; holding back concerns the log lines, not the
        // answers.
        for (int i = 0; i < flood; ++i)
            ASSERT_EQ(client.report(row.report(i)).msg, row.msg);
        const double took = secondsSince(begin);
        const auto lines = log.find("", Poco::Message::PRIO_ERROR);
        ASSERT_FALSE(lines.empty());
        // A period of 1 s begins at a line let through: within `took` at
        // most this many began, each with its burst.
        EXPECT_LE(lines.size(), (1 + static_cast<std::size_t>(took)) * qrn::reportLineBurst);
        // The first lines are compared with the first reports of the flood, in order and without a
        // count at their end, so within the burst nothing is skipped.
        for (std::size_t i = 0; i < std::min<std::size_t>(lines.size(), qrn::reportLineBurst); ++i)
            EXPECT_EQ(lines[i].text, row.line(static_cast<int>(i)));

        // Longer than the period of 1 s, so the next refusal begins a new period and its line is
        // certain to go out.
        std::this_thread::sleep_for(1100ms); // past the period: the next line goes out
        ASSERT_EQ(client.report(row.report(flood)).msg, row.msg);
        const auto after = log.find("", Poco::Message::PRIO_ERROR);
        // Exactly one more line than before: the refusal just sent. The held-back ones are not
        // logged one by one afterwards.
        ASSERT_EQ(after.size(), lines.size() + 1) << log.dump();
        static const std::regex counted(".*; ([0-9]+) more refused since the last such line");
        std::size_t events = 0;
        // Goes over the lines of the flood only and leaves out the last one. Each accounts for one
        // refusal, plus the number in its ending if it has one.
        for (std::size_t i = 0; i < lines.size(); ++i)
        {
            std::smatch match;
            events += 1 + (std::regex_match(after[i].text, match, counted) ? std::stoul(match[1].str()) : 0);
        }
        // What the flood held back since its last line goes out with the
        // next one; a flood slower than the period (a busy machine) may
        // have held back nothing since.
        const std::size_t held = static_cast<std::size_t>(flood) - events;
        if (held > 0)
            EXPECT_EQ(row.line(flood) + "; " + std::to_string(held) + " more refused since the last such line",
                      after.back().text);
        else
            EXPECT_EQ(row.line(flood), after.back().text);
        std::cout << "[ figures  ] " << row.name << ": " << flood << " refusals in " << took << " s, " << lines.size()
                  << " error line(s)" << std::endl;
    }
}

// --- reports that come faster than their plugin restarts --------------------

// Stands in for the plugin host: one restart per notification of `guid`,
// one at a time, each taking a couple of milliseconds.
class SlowRestarts
{
public:
    // One finished restart: which port it was for, and when it ended.
    struct Restart
    {
        unsigned short port;
        std::chrono::steady_clock::time_point at;
    };

    explicit SlowRestarts(std::string guid) : guid_(std::move(guid)), observer_(*this, &SlowRestarts::on)
    {
        Poco::NotificationCenter::defaultCenter().addObserver(observer_);
    }
    ~SlowRestarts() { Poco::NotificationCenter::defaultCenter().removeObserver(observer_); }

    /// The first restart with `port`, once seen within `deadline`.
    std::optional<Restart> waitForPort(unsigned short port, std::chrono::milliseconds deadline) const
    {
        std::unique_lock<std::mutex> lock(mutex_);
        std::optional<Restart> found;
        // The result of the wait is not used, because `found` tells the same: it stays empty if
        // the deadline passes. The whole list is searched on each wake-up, so a restart seen
        // before the call is found too.
        changed_.wait_for(lock, deadline, [&] {
            for (const Restart& r : seen_)
                if (r.port == port)
                {
                    found = r;
                    return true;
                }
            return false;
        });
        return found;
    }
    std::vector<Restart> all() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_;
    }

private:
    // Runs on the posting thread and keeps it busy for the length of the restart, which is what
    // makes later reports of the guid pile up or be folded.
    void on(const Poco::AutoPtr<qrn::MSNotification>& notification)
    {
        if (notification->getGuid() != guid_)
            return;
        // Lets one restart run at a time. It is a separate mutex so that it can be held during the
        // sleep, while waitForPort() and all() still get at the list.
        std::lock_guard<std::mutex> restart(restartMutex_);
        std::this_thread::sleep_for(2ms);
        std::lock_guard<std::mutex> lock(mutex_);
        // The time is taken after the sleep, so it marks the end of the restart. One that was
        // already running when the last report was answered thus counts as coming after it.
        seen_.push_back({notification->getPort(), std::chrono::steady_clock::now()});
        changed_.notify_all();
    }

    const std::string guid_;
    Poco::NObserver<SlowRestarts, qrn::MSNotification> observer_;
    std::mutex restartMutex_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Restart> seen_;
};

// 20,000 reports for one guid from 8 kept-alive connections, against
// restarts of 2 ms each: posting one restart per report would leave some
// 40 s of them queued. The last report, sent after the burst, is posted
// next to the restart already running, and no restart comes after it.
TEST(ReportCoalescing, ABurstForOneGuidEndsWithItsLastReportAtOnce)
{
    qrn::MSManager& m = manager();
    LogCapture quiet(Poco::Message::PRIO_ERROR);
    const std::string guid = "burst";
    SlowRestarts restarts(guid);
    // 8 times 2500 makes the 20,000 reports. At 2 ms each, one restart for each of them would take
    // 40 s.
    constexpr int connections = 8, each = 2500;
    // Outside the range the connections use, 20000 to 20007, so the restart of the last report can
    // be told from all others.
    constexpr unsigned short lastPort = 30000;
    std::atomic<int> failures{0};
    const auto begin = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < connections; ++c)
        threads.emplace_back([&, c] {
            // As in any thread function, an exception must not get out. It ends this connection's
            // reports and makes the check after the joins fail.
            try
            {
                KeptAlive client;
                const Fields fields = reportOf("127.0.0.1", static_cast<unsigned short>(20000 + c), guid);
                for (int k = 0; k < each; ++k)
                    failures += client.report(fields).code != 0;
            }
            catch (const std::exception&)
            {
                ++failures;
            }
        });
    for (auto& t : threads)
        t.join();
    const double answered = secondsSince(begin);
    ASSERT_EQ(failures.load(), 0);

    KeptAlive client;
    // Sent when all other replies have come, so it is the newest report beyond doubt and its
    // values must be the ones that remain.
    ASSERT_EQ(client.report(reportOf("127.0.0.1", lastPort, guid)).code, 0);
    // Taken after the reply. The last report's own restart may even be finished by then, in which
    // case the lag comes out slightly negative.
    const auto success = std::chrono::steady_clock::now();
    const auto last = restarts.waitForPort(lastPort, 120s);
    ASSERT_TRUE(last) << "the last report was never posted";
    const double lag = std::chrono::duration<double>(last->at - success).count();
    // Waits for anything still queued, so that a late restart with older values would be in the
    // list when it is checked.
    settlePool();
    const auto all = restarts.all();
    std::cout << "[ figures  ] " << connections * each << " reports for one guid over " << connections
              << " connections answered in " << answered << " s; " << all.size()
              << " restarts of 2 ms; the last report restarted " << lag << " s after its reply" << std::endl;
    // After its reply, only the restart already running and the one with its
    // values: restarts queued per report would come by the thousand.
    const auto after = std::count_if(all.begin(), all.end(), [&](const auto& r) { return r.at >= success; });
    // Two are allowed: the restart that was running when the last report came, and the one for
    // that report. A queue with one entry for each report would leave thousands here.
    EXPECT_LE(after, 2) << "restarts still queued when the last report was answered";
    ASSERT_FALSE(all.empty());
    // Order matters more than number: if an older port were posted last, the plugin would be left
    // running against an outdated address.
    EXPECT_EQ(all.back().port, lastPort) << "a restart with older values came after the last report's";
    EXPECT_LE(all.size(), static_cast<std::size_t>(connections * each + 1));
    EXPECT_EQ(m.getMSProperty(guid)->address(), std::make_pair(std::string("127.0.0.1"), lastPort));
}

// --- the report token -------------------------------------------------------

// The refusal line, alone or with the count of the refusals held back
// since the last one.
bool isTokenRefusal(const std::string& text)
{
    const std::string line = "token invalid, report refused";
    // The count never begins with 0, so a line that claims "0 more refused" does not match. With
    // nothing held back, the plain line is expected.
    const std::string counted = "; ([1-9][0-9]*) more refused since the last such line";
    // The whole text has to match, so a line that had the token or part of the request added to it
    // would fail.
    return text == line || std::regex_match(text, std::regex(line + counted));
}

TEST(ReportToken, OnceSetOnlyReportsWithItAreAcceptedAndItIsNeverLogged)
{
    const std::string token = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
    // Placeholders that keep the rows readable and let the expected log text be written with the
    // guid left open.
    const std::string T = "{token}", G = "{guid}";
    struct Row
    {
        const char* name;
        bool set;          // the token set for this row
        std::string query; // after '?'; {token} and {guid} stand for theirs
        std::string body;  // a form body; a POST when not empty
        std::string msg;   // "success": accepted
        // The query as the report line shows it, {guid} standing for it;
        // empty for a report refused for its token, which is refused
        // before any line of it but the refusal is logged.
        std::string logged;
    };
    const std::string report = "ip=10.2.2.2&port=2002&type=1&guid=" + G;
    // The wrong tokens differ in small ways: the last of 64 characters, a prefix, one character
    // more, the letter case. An incomplete comparison would accept one of them. With a token set,
    // it is checked before the parameters: a report with neither token nor ip is refused for the
    // token, and only the right one gets as far as the missing ip.
    const std::vector<Row> rows = {
        {"no token set, none sent", false, report, "", "success", report},
        {"no token set, one sent", false, report + "&token=anything", "", "success", report + "&token=***"},
        {"no token set, one sent in other letters", false, report + "&Token=" + T, "", "success",
         report + "&Token=***"},
        {"missing", true, report, "", "token invalid", ""},
        {"empty", true, report + "&token=", "", "token invalid", ""},
        {"last character differs", true, report + "&token=" + token.substr(0, 63) + "9", "", "token invalid", ""},
        {"a prefix of it", true, report + "&token=" + token.substr(0, 32), "", "token invalid", ""},
        {"one character more", true, report + "&token=" + T + "0", "", "token invalid", ""},
        {"in capitals", true, report + "&token=" + Poco::toUpper(token), "", "token invalid", ""},
        {"under another name", true, report + "&Token=" + T, "", "token invalid", ""},
        {"missing, and no ip either", true, "port=2002&type=1&guid=" + G, "", "token invalid", ""},
        {"right, in the query", true, "token=" + T + "&" + report, "", "success", "token=***&" + report},
        {"right, with the name percent-encoded", true, report + "&%74ok%65n=" + T, "", "success",
         report + "&%74ok%65n=***"},
        {"right, in the form body", true, report, "token=" + T, "success", report},
        {"right, and no ip", true, "token=" + T + "&port=2002&type=1&guid=" + G, "", "parameter ip must specified",
         "token=***&port=2002&type=1&guid=" + G},
    };
    // Replaces all occurrences of both placeholders. Each loop searches from the start again and
    // ends because neither the token nor a guid contains the placeholder it stands for.
    const auto fill = [&](std::string text, const std::string& guid) {
        for (std::size_t at; (at = text.find(T)) != std::string::npos;)
            text.replace(at, T.size(), token);
        for (std::size_t at; (at = text.find(G)) != std::string::npos;)
            text.replace(at, G.size(), guid);
        return text;
    };

    Recorder recorder;
    qrn::MSManager& m = manager();
    // The supervisor is shared by all tests of the process. A failed ASSERT that left the token
    // set would make their reports fail too, so the destructor takes it away on any way out.
    struct Unset
    {
        qrn::MSManager& m;
        ~Unset() { m.setReportToken(""); }
    } unset{m};
    LogCapture log;
    int n = 0;
    // Tells the first refusal from later ones, because only the first is sure to be logged.
    std::size_t refusedRows = 0;
    const auto begin = std::chrono::steady_clock::now();
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        // Set or cleared for each row, which also shows that a change takes effect with the next
        // request.
        m.setReportToken(row.set ? token : "");
        const std::string guid = "token-" + std::to_string(++n);
        const std::string uri = route + "?" + fill(row.query, guid);
        // The capture is kept over all rows, since the last check of the test reads everything
        // logged. The lines of a row are those from this index on.
        const std::size_t before = log.lines().size();
        const std::size_t postedBefore = recorder.size();
        const auto reply = row.body.empty() ? qrn::test::httpGet(server().port(), uri)
                                            : qrn::test::httpPost(server().port(), uri, fill(row.body, guid));
        const JsonReply json = parseReply(reply.body);
        EXPECT_EQ(json.msg, row.msg) << reply.body;
        EXPECT_EQ(json.code, row.msg == "success" ? 0 : -1);
        const auto lines = log.lines();
        if (row.logged.empty())
        {
            // Nothing of the report itself: the refusal, the first one of
            // the process as it is, the next ones held back for a second
            // and then counted in the next such line.
            std::vector<std::string> texts;
            for (std::size_t i = before; i < lines.size(); ++i)
                texts.push_back(lines[i].text);
            if (refusedRows == 0)
                EXPECT_EQ(texts, std::vector<std::string>{"token invalid, report refused"});
            else
                EXPECT_LE(texts.size(), 1u) << log.dump();
            for (const std::string& text : texts)
                EXPECT_TRUE(isTokenRefusal(text)) << text;
        }
        else
        {
            ASSERT_GT(lines.size(), before);
            // The value is shown as "***" also when the name is written with an escape or in other
            // letters. A token in the form body is not part of the URI and leaves no trace in the
            // line.
            EXPECT_EQ(lines[before].text, "report recieved: " + route + "?" + fill(row.logged, guid));
        }
        if (row.msg == "success")
        {
            ASSERT_TRUE(recorder.waitForGuid(guid, 1));
            EXPECT_TRUE(MSManagerTestPeer::hasProperty(m, guid));
        }
        else
        {
            // Rows refused for another reason, such as the missing ip, are not counted, as they do
            // not log the token line.
            refusedRows += row.msg == "token invalid";
            settlePool();
            EXPECT_EQ(recorder.size(), postedBefore) << "a refused report posted a notification";
            EXPECT_FALSE(MSManagerTestPeer::hasProperty(m, guid));
        }
    }

    // A flood of reports without the token: each refused, its lines
    // throttled to about one a second, and none of them logged as a report.
    m.setReportToken(token);
    // Requests without the token may not write a report line. The number before the flood is
    // compared with the number after it.
    const std::size_t reportLinesBefore = log.count("report recieved");
    KeptAlive client;
    constexpr int flood = 300;
    for (int i = 0; i < flood; ++i)
        ASSERT_EQ(client.report(reportOf("10.2.2.3", 2003, "token-flood")).msg, "token invalid");
    // Measured from the start of the rows, not of the flood, because the refusal lines counted
    // below include those of the rows.
    const double refusing = secondsSince(begin);
    EXPECT_EQ(log.count("report recieved"), reportLinesBefore) << log.dump();
    const auto refusals = log.find("token invalid", Poco::Message::PRIO_ERROR);
    ASSERT_GE(refusals.size(), 1u) << log.dump();
    EXPECT_EQ(refusals[0].text, "token invalid, report refused");
    // 300 refusals and those of the rows may give two lines plus one for each full second.
    EXPECT_LE(refusals.size(), 2 + static_cast<std::size_t>(refusing)) << log.dump();
    for (const LogLine& line : refusals)
        EXPECT_TRUE(isTokenRefusal(line.text)) << line.text;
    EXPECT_FALSE(MSManagerTestPeer::hasProperty(m, "token-flood"));
    std::cout << "[ figures  ] " << refusedRows + flood << " reports refused for their token in " << refusing
              << " s with " << refusals.size() << " error line(s)" << std::endl;

    // Unset again: a report without a token is accepted.
    m.setReportToken("");
    reportOk(recorder, "10.2.2.4", 2004, "token-unset");

    // Looks for the first 16 characters, not the whole, so that a cut or shortened token is found
    // as well. It covers all lines of the test, of any priority.
    for (const LogLine& line : log.lines())
        EXPECT_EQ(line.text.find(token.substr(0, 16)), std::string::npos) << "the token reached the log: " << line.text;
}

// --- what the HTTP server answers on its own ------------------------------

// Sends `raw` and reads the answer until the server closes.
std::string rawRequest(const std::string& raw)
{
    return qrn::test::rawExchange(server().port(), raw, 10000);
}

// Returns 0 when there is no HTTP answer, such as an empty text from a connection closed at once.
// The callers then fail on the comparison, since they expect 200 or a 4xx status.
int statusOf(const std::string& response)
{
    // "HTTP/1.1 404 Not Found"
    if (response.compare(0, 5, "HTTP/") != 0 || response.size() < 12)
        return 0;
    // "HTTP/1.1 " is nine characters long, so the three digits start at offset 9, and an answer
    // needs at least 12 characters to hold them.
    return std::stoi(response.substr(9, 3));
}

// The body begins four bytes after the start of the blank line that ends the headers. Without that
// line the result is empty, and parseReply() then throws.
std::string bodyOf(const std::string& response)
{
    const auto end = response.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : response.substr(end + 4);
}

TEST(HttpServer, AnswersWhatItCannotServeAndKeepsServing)
{
    // A request the server answers itself and serves on keeps its
    // connection, so it asks to close; a refusal must close by itself, so
    // those ask for nothing (keepOpen).
    const auto requestLine = [](const std::string& method, const std::string& target) {
        return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    };
    const auto keepOpen = [](const std::string& method, const std::string& target) {
        return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    };
    // params(3, "p") gives "p0=v&p1=v&p2=v". The names differ, so no parameter replaces another
    // and the number sent is the number counted.
    const auto params = [](int n, const std::string& prefix) {
        std::string out;
        for (int i = 0; i < n; ++i)
            out += (i ? "&" : "") + prefix + std::to_string(i) + "=v";
        return out;
    };
    const std::string goodQuery = "ip=1.2.3.4&port=80&type=1&guid=g";
    const std::string formBody = "Content-Type: application/x-www-form-urlencoded\r\n";
    // Declares the real length of the body. Rows that need a false length or chunks write their
    // headers themselves.
    const auto withBody = [&](const std::string& target, const std::string& body) {
        return requestLine("POST", target) + formBody + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
               body;
    };
    std::string noise;
    // Each byte lies between 0x80 and 0xFF: i = 4 gives 148 % 128 = 20, so 0x94. There is no
    // blank, CR or LF among them. The sequence is fixed, so a failure can be repeated.
    for (int i = 0; i < 200; ++i)
        noise += static_cast<char>(0x80 + (i * 37) % 0x80); // no blank in it: never a request line
    // 120 fields on top of Host and Connection, more than the 100 allowed. The blank line that
    // ends the head is left out here and added by the rows.
    std::string manyHeaders = requestLine("GET", route + "?" + goodQuery);
    for (int i = 0; i < 120; ++i)
        manyHeaders += "X-Field-" + std::to_string(i) + ": v\r\n";

    // 20 chunks of 0x1000 = 4096 bytes make 81,920 bytes, above the limit of 65,536. No length is
    // declared, so the server can find this out only while it reads.
    std::string chunked;
    for (int i = 0; i < 20; ++i)
        chunked += "1000\r\n" + std::string(0x1000, 'a') + "\r\n";
    chunked += "0\r\n\r\n";
    const std::string bigBody(64 * 1024 + 1, 'a');

    struct Row
    {
        const char* name;
        std::string raw;
        int status;          // 0: any 4xx
        // Where this is empty, only the status is checked. Those requests are turned down before
        // the host's own reply comes into play, or, as with HEAD, have no body to read.
        std::string msg;     // the JSON msg when the host answers itself; empty: no JSON asked for
        // An empty text does not mean that nothing is logged; it only means that no line is
        // checked.
        std::string logLine; // an error line of the host expected, if any
        bool closes = false; // the server must close the connection by itself
    };
    // The limits are tried one above: 65,537 bytes of body, 16,385 of a value, 101 parameters, the
    // last also split as 60 in the query and 41 in the body. The declared terabyte must be refused
    // from its header alone, as no body follows. In the head of nine fields each passes its own
    // limit, and only the sum of some 72,000 bytes is too much.
    const std::vector<Row> rows = {
        {"unknown route", requestLine("GET", "/index/api/all/unknown") + "\r\n", 404,
         "route not found: /index/api/all/unknown", ""},
        {"route in other letter case", requestLine("GET", "/index/api/all/REPORT?" + goodQuery) + "\r\n", 404,
         "route not found: /index/api/all/REPORT", ""},
        {"route with trailing slash", requestLine("GET", route + "/?" + goodQuery) + "\r\n", 404,
         "route not found: " + route + "/", ""},
        {"root", requestLine("GET", "/") + "\r\n", 404, "route not found: /", ""},
        {"DELETE", requestLine("DELETE", route + "?" + goodQuery) + "\r\n", 405, "method not allowed", ""},
        {"PUT", requestLine("PUT", route) + "Content-Length: 0\r\n\r\n", 405, "method not allowed", ""},
        {"HEAD", requestLine("HEAD", route + "?" + goodQuery) + "\r\n", 405, "", ""},
        {"declared body beyond 64 KiB", requestLine("POST", route) + formBody + "Content-Length: 65537\r\n\r\n", 413,
         "request body too large", "request on '" + route + "' refused: request body too large"},
        {"101 parameters in the query", requestLine("GET", route + "?" + params(101, "p")) + "\r\n", 400,
         "too many parameters", "request on '" + route + "' refused: too many parameters"},
        // The same kind of refusal as the row before, within its period: the
        // line is held back and only counted.
        {"101 parameters in query and body", withBody(route + "?" + params(60, "q"), params(41, "b")), 400,
         "too many parameters", ""},
        {"value beyond 16 KiB", withBody(route, goodQuery + "&x=" + std::string(16 * 1024 + 1, 'v')), 400,
         "parameter value too long", "request on '" + route + "' refused: parameter value too long"},
        {"bad percent-encoding", requestLine("GET", route + "?ip=%zz&port=1&type=1&guid=g") + "\r\n", 400,
         "malformed request", "request on '" + route + "' refused: "},
        {"garbage text", "THIS-IS-NOT-HTTP-THIS-IS-NOT-HTTP-THIS-IS-NOT-HTTP\r\n\r\n", 400, "", ""},
        {"binary noise", noise + "\r\n\r\n", 400, "", ""},
        {"header name beyond bound",
         requestLine("GET", route + "?" + goodQuery) + std::string(300, 'N') + ": v\r\n\r\n", 400, "", ""},
        {"request line beyond 16 KiB", requestLine("GET", route + "?x=" + std::string(17 * 1024, 'a')) + "\r\n", 0, "",
         ""},
        {"more than 100 header fields", manyHeaders + "\r\n", 400, "", ""},
        {"a head of 9 fields of 8,000 bytes, each within its bound",
         keepOpen("GET", route + "?" + goodQuery) +
             [] {
                 std::string fields;
                 for (int i = 0; i < 9; ++i)
                     fields += "X-Large-" + std::to_string(i) + ": " + std::string(8000, 'v') + "\r\n";
                 return fields;
             }() +
             "\r\n",
         431, "request header fields too large", "refused: request header fields too large", true},
        // Refusals, each of which must also end its connection.
        {"URI of 17,000 bytes", keepOpen("GET", route + "?ip=" + std::string(17000, 'a')) + "\r\n", 400, "", "", true},
        {"method of 40 letters", keepOpen(std::string(40, 'G'), "/") + "\r\n", 400, "", "", true},
        {"header value of 9,000 bytes", keepOpen("GET", "/") + "X-Big: " + std::string(9000, 'v') + "\r\n\r\n", 400, "",
         "", true},
        {"header name of 300 bytes, kept open", keepOpen("GET", "/") + std::string(300, 'n') + ": 1\r\n\r\n", 400, "",
         "", true},
        {"101 header fields, kept open",
         keepOpen("GET", "/") + manyHeaders.substr(manyHeaders.find("X-Field-0")) + "\r\n", 400, "", "", true},
        {"101 parameters, kept open", keepOpen("GET", route + "?" + params(101, "p")) + "\r\n", 400,
         "too many parameters", "", true},
        {"broken percent-encoding, kept open", keepOpen("GET", route + "?ip=%zz") + "\r\n", 400, "malformed request",
         "", true},
        {"form value of 16 KiB + 1, kept open",
         keepOpen("POST", route) + formBody +
             "Content-Length: " + std::to_string(std::string("ip=" + std::string(16 * 1024 + 1, 'a')).size()) +
             "\r\n\r\nip=" + std::string(16 * 1024 + 1, 'a'),
         400, "parameter value too long", "", true},
        {"body of 64 KiB + 1",
         keepOpen("POST", route) + formBody + "Content-Length: " + std::to_string(bigBody.size()) + "\r\n\r\n" +
             bigBody,
         413, "request body too large", "", true},
        {"declared length of a terabyte, nothing sent",
         keepOpen("POST", route) + formBody + "Content-Length: 1000000000000\r\n\r\n", 413, "request body too large",
         "", true},
        {"body of 80 KiB in chunks",
         keepOpen("POST", route) + formBody + "Transfer-Encoding: chunked\r\n\r\n" + chunked, 413,
         "request body too large", "", true},
    };

    Recorder recorder;
    manager();
    int n = 0;
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        LogCapture log;
        bool closed = false;
        // Reads up to the close of the connection and reports in `closed` whether the server ended
        // it.
        const std::string response = qrn::test::rawExchange(server().port(), row.raw, 10000, &closed);
        const int status = statusOf(response);
        // Checked only for the requests that did not ask for it. Bytes of a refused request may
        // still be on the way, and on an open connection they would be read as the next request.
        if (row.closes)
        {
            EXPECT_TRUE(closed) << "a refused request ends its connection";
        }
        if (row.status == 0)
        {
            EXPECT_GE(status, 400) << response.substr(0, 200);
            EXPECT_LT(status, 500) << response.substr(0, 200);
        }
        else
        {
            EXPECT_EQ(status, row.status) << response.substr(0, 200);
        }
        if (!row.msg.empty())
        {
            const JsonReply json = parseReply(bodyOf(response));
            EXPECT_EQ(json.code, -1);
            EXPECT_EQ(json.msg, row.msg);
            EXPECT_NE(response.find("Content-Type: application/json"), std::string::npos);
        }
        if (row.status == 405)
        {
            // A 405 answer has to name the methods that are allowed, as HTTP requires.
            EXPECT_NE(response.find("Allow: GET, POST"), std::string::npos) << response;
        }
        if (!row.logLine.empty())
        {
            EXPECT_EQ(log.count(row.logLine, Poco::Message::PRIO_ERROR), 1u) << log.dump();
        }
        // The refusal must come before the route's handler, so not even the line that it writes
        // for each report may appear.
        EXPECT_EQ(log.count("report recieved"), 0u) << "the request reached the handler\n" << log.dump();

        // The server goes on serving.
        reportOk(recorder, "10.8.8.8", 8000, "after-" + std::to_string(++n));
    }
}

TEST(HttpServer, HandlerThatThrowsGets500AndACriticalLine)
{
    // The path selects a route of the set-up that throws, and `line` is the whole text expected in
    // the log, with the route and what was thrown.
    struct Row
    {
        const char* name;
        std::string path;
        std::string line;
    };
    const std::vector<Row> rows = {
        {"Poco exception", "/test/throw/poco",
         "exception in handler of '/test/throw/poco': " + Server::pocoFailure().displayText()},
        {"std exception", "/test/throw/std", "exception in handler of '/test/throw/std': std failure"},
        {"syntax exception of its own", "/test/throw/syntax",
         "exception in handler of '/test/throw/syntax': " + Server::syntaxFailure().displayText()},
        {"not an exception class", "/test/throw/int", "exception in handler of '/test/throw/int': unknown exception"},
        {"after writing part of a reply", "/test/throw/after-writing",
         "exception in handler of '/test/throw/after-writing': " + Server::pocoFailure().displayText()},
    };
    Recorder recorder;
    manager();
    int n = 0;
    // With both transports, since a POST has its body read before the handler runs and the failure
    // must be handled the same way.
    for (const Row& row : rows)
        for (const Transport& transport : transports)
        {
            SCOPED_TRACE(std::string(row.name) + ", " + transport.name);
            LogCapture log;
            const auto reply = transport.post ? qrn::test::httpPost(server().port(), row.path, "a=1")
                                              : qrn::test::httpGet(server().port(), row.path + "?a=1");
            // The syntax row matters most here: bad percent-encoding gives 400, and an exception
            // of the same family thrown by a handler must not be taken for it.
            EXPECT_EQ(reply.status, 500);
            const JsonReply json = parseReply(reply.body);
            EXPECT_EQ(json.code, -1);
            // The client gets a fixed text; what was thrown is written to the log only. In the
            // "after writing" row, the half-written object must be gone, or the body would not
            // parse.
            EXPECT_EQ(json.msg, "internal error");
            const auto lines = log.find(row.line, Poco::Message::PRIO_CRITICAL);
            ASSERT_EQ(lines.size(), 1u) << log.dump();
            EXPECT_EQ(lines[0].text, row.line);
            // The line has to name the source of the HTTP server, where the exception is caught,
            // as nothing is known of the place it was thrown.
            EXPECT_NE(lines[0].file.find("WebApiBasic.cpp"), std::string::npos);
            EXPECT_GT(lines[0].line, 0);

            // A report afterwards shows that the thread and the server survived the exception,
            // whatever its type.
            reportOk(recorder, "10.7.7.7", 7000, "after-throw-" + std::to_string(++n));
        }
}

TEST(HttpServer, KeepsTheConnectionForTheNextRequest)
{
    Recorder recorder;
    manager();
    // Three requests written at once on one connection; the last one asks
    // the server to close. Each must be answered, in order, with a length.
    struct Row
    {
        std::string target;
        int code;
        std::string msg;
    };
    // The middle request is a rejected one. It must be answered with its own error and leave the
    // connection open for the third.
    const std::vector<Row> rows = {
        {route + "?ip=1.1.1.1&port=1&type=1&guid=ka-1", 0, "success"},
        {route + "?ip=1.1.1.1&port=1&type=1", -1, "parameter guid must specified"},
        {route + "?ip=2.2.2.2&port=2&type=2&guid=ka-2", 0, "success"},
    };
    std::string raw;
    // All three are joined into one text and sent without waiting for answers. Only the last one
    // asks to close, which also ends the reading of the answers.
    for (std::size_t i = 0; i < rows.size(); ++i)
        raw += "GET " + rows[i].target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
               (i + 1 == rows.size() ? "Connection: close\r\n" : "") + "\r\n";
    const std::string response = rawRequest(raw);

    // Where the next answer is expected to begin; it moves on by the length that each answer
    // declares.
    std::size_t pos = 0;
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.target);
        const auto start = response.find("HTTP/1.1 ", pos);
        ASSERT_NE(start, std::string::npos) << "no answer:\n" << response;
        const auto headersEnd = response.find("\r\n\r\n", start);
        ASSERT_NE(headersEnd, std::string::npos);
        const std::string headers = response.substr(start, headersEnd - start);
        EXPECT_EQ(statusOf(headers), 200);
        const auto lengthAt = headers.find("Content-Length: ");
        ASSERT_NE(lengthAt, std::string::npos) << headers;
        // "Content-Length: " has 16 characters, so the number starts there, and stoul() stops at
        // the line end. The body is cut out by this length: a wrong one would break the parsing or
        // the search for the next answer.
        const std::size_t length = std::stoul(headers.substr(lengthAt + 16));
        const JsonReply json = parseReply(response.substr(headersEnd + 4, length));
        EXPECT_EQ(json.code, row.code);
        EXPECT_EQ(json.msg, row.msg);
        pos = headersEnd + 4 + length;
    }
    // The declared lengths must add up to all the bytes received, so nothing may follow the third
    // answer.
    EXPECT_EQ(pos, response.size()) << "more than the three answers";
    // The last accepted report was also carried out, not only answered, although its connection
    // was closed right after it.
    EXPECT_TRUE(recorder.waitForGuid("ka-2", 1));
}

} // namespace
