// Asio comes first: on Windows it includes winsock2.h before anything can
// include windows.h.
#include <asio.hpp>

#include "http/HttpServer.h"

#include "http/HttpExchange.h"
#include <quarn/JsonReply.h>
#include "http/ListenSocket.h"
#include "base/SystemLimits.h"
#include <quarn/Logging.h>
#include "base/ProcessExit.h"
#include "base/RareWarning.h"
#include "http/RefusalLog.h"
#include <quarn/ThreadPool.h>

#include <Poco/Exception.h>
#include <Poco/Logger.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SocketAddress.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <future>
#include <mutex>
#include <list>
#include <thread>
#include <vector>

namespace qrn {

namespace {

using Clock = std::chrono::steady_clock;
using asio::ip::tcp;

const std::string continueLine = "HTTP/1.1 100 Continue\r\n\r\n";

// How often the loop looks for connections past their time. The fronts of
// the time-ordered lists are all it looks at, so this costs next to nothing
// and bounds how late a timeout fires.
constexpr auto sweepPeriod = std::chrono::milliseconds(100);
// After a refusal the client may still be sending what was refused; it is
// read and dropped within these bounds, so that closing does not reset the
// connection before the client has read its answer.
constexpr auto drainTime = std::chrono::milliseconds(500);
constexpr std::size_t drainBytes = 256 * 1024;
// Bytes read at once. A reporter's whole request fits; the buffer is a
// connection's main cost besides its socket.
constexpr std::size_t readChunk = 4096;
constexpr int listenBacklog = 1024;
// Warnings about the cap or the file limit, at most one in this time; and
// after the first refusal of a kind, at most one line in this time counting
// the ones held back.
constexpr auto warningPeriod = std::chrono::seconds(10);
// A thread added to a loop whose handlers blocked ends after this long
// without being needed.
constexpr auto extraThreadLinger = std::chrono::seconds(30);
// Connections closed since the peak, and how long their count has not
// changed, before free memory is handed back.
constexpr std::size_t trimAfterClosed = 256;
constexpr auto trimWhenSteady = std::chrono::seconds(1);

Poco::Logger& logger()
{
    static Poco::Logger& instance = Poco::Logger::get(logName());
    return instance;
}

Poco::Net::SocketAddress pocoAddress(const tcp::endpoint& endpoint)
{
    return Poco::Net::SocketAddress(endpoint.data(), static_cast<poco_socklen_t>(endpoint.size()));
}

bool isOutOfFiles(const asio::error_code& ec)
{
    if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory)
        return true;
#if defined(_WIN32)
    // Wine's server reports its own limit as the system's "too many open
    // files", "not enough memory" or "insufficient resources".
    return ec.category() == asio::system_category() && (ec.value() == 4 || ec.value() == 8 || ec.value() == 1450);
#else
    return ec == std::errc::too_many_files_open_in_system;
#endif
}

// The words of the failures a caller of start() meets most, the same on
// every system (Wine has no text of its own for some of them).
std::string describe(const asio::error_code& ec)
{
    if (ec == asio::error::address_in_use)
        return "Address already in use";
    if (ec == asio::error::access_denied)
        return "Permission denied";
    if (ec == asio::error::address_family_not_supported)
        return "Address family not supported";
    return ec.message();
}

} // namespace

/// One event loop: a thread, its io_context, and the connections it holds,
/// in lists by phase ordered by the time they entered it.
struct EventLoop
{
    enum Phase
    {
        Idle,      // no byte of a request yet
        Receiving, // a request is arriving
        Handling,  // a handler has the whole request
        Writing,   // the reply is going out
        Draining,  // refused or done: reading and dropping what still comes
        Closed,
        phaseCount = Closed,
    };

    struct Session;
    using SessionPtr = std::shared_ptr<Session>;

    struct Session
    {
        Session(EventLoop& owner, tcp::socket s) : loop(owner), socket(std::move(s)), parser(owner.shared.limits) {}

        EventLoop& loop;
        tcp::socket socket;
        HttpRequestParser parser;
        Poco::Net::SocketAddress peer;
        Poco::Net::SocketAddress local;
        Phase phase = Closed;
        std::list<SessionPtr>::iterator place;
        Clock::time_point since;
        std::string out;
        std::size_t drained = 0;
        /// What the request still arriving holds, as counted in the loop's
        /// unfinished bytes.
        std::size_t held = 0;
        int served = 0;
        bool reading = false;
        bool closeAfterWrite = false;
        bool continueSent = false;
        std::array<char, readChunk> buffer;
    };

    /// What every loop of a server shares.
    struct Shared
    {
        Shared(RequestDispatch d, RunsOnLoop r, const HttpServerSettings& s, const HttpLimits& l,
               std::shared_ptr<RefusalLog> refused)
            : dispatch(std::move(d)), runsOnLoop(std::move(r)), settings(s), limits(l),
              params(new Poco::Net::HTTPServerParams),
              refusals(refused ? std::move(refused) : std::make_shared<RefusalLog>(logger(), warningPeriod)),
              routeThreads(s.routeThreads)
        {
            params->setKeepAlive(true);
            params->setKeepAliveTimeout(
                Poco::Timespan(std::chrono::duration_cast<std::chrono::microseconds>(s.idleTimeout).count()));
            params->setTimeout(
                Poco::Timespan(std::chrono::duration_cast<std::chrono::microseconds>(s.requestTimeout).count()));
            params->setMaxKeepAliveRequests(s.maxRequestsPerConnection);
        }

        RequestDispatch dispatch;
        RunsOnLoop runsOnLoop;
        const HttpServerSettings settings;
        const HttpLimits limits;
        Poco::Net::HTTPServerParams::Ptr params;
        std::atomic<std::size_t> open{0};
        std::atomic<std::size_t> cap{0};
        /// Each loop's share of the cap.
        std::atomic<std::size_t> capPerLoop{0};
        /// Open files kept free beside the connections; only ever raised.
        std::size_t reservedFiles = 0;
        /// Each loop's share of the bytes requests still arriving may hold.
        std::size_t unfinishedPerLoop = 0;
        /// One throttle per kind of line, for all the loops together.
        RareWarning shedAtCap{warningPeriod};
        RareWarning refusedAtCap{warningPeriod};
        RareWarning outOfFiles{warningPeriod};
        RareWarning overBudget{warningPeriod};
        RareWarning routesBusy{warningPeriod};
        /// The lines of refused requests, by kind.
        std::shared_ptr<RefusalLog> refusals;
        /// The handlers of the routes that may wait, apart from the loops.
        ThreadPool routeThreads;
        /// Requests handed to the route threads and not yet done with.
        std::atomic<std::size_t> routeRequests{0};
        /// Set at stop: requests still waiting for a route thread are dropped
        /// with their connections, not handled.
        std::atomic<bool> routesStopping{false};
    };

    explicit EventLoop(Shared& s) : shared(s) {}

    void run()
    {
        asio::post(strand, [this] { armSweep(); });
        std::lock_guard<std::mutex> lock(threadsMutex);
        startThreadLocked(false);
    }

    bool started()
    {
        std::lock_guard<std::mutex> lock(threadsMutex);
        return !threads.empty();
    }

    void startThreadLocked(bool extra)
    {
        ++threadsRunning;
        threads.emplace_back([this, extra] { runThread(extra); });
    }

    void runThread(bool extra)
    {
        for (;;)
        {
            try
            {
                if (!extra)
                {
                    io.run();
                    break;
                }
                io.run_for(std::chrono::seconds(1));
                if (io.stopped())
                    break;
                // It goes once it has not been needed for a while and the
                // loop keeps a free thread without it.
                if (Clock::now() - Clock::time_point(Clock::duration(lastGrowth.load())) > extraThreadLinger &&
                    inHandlers + 1 < threadsRunning)
                    break;
            }
            catch (const std::exception& e)
            {
                // Handlers catch what they can throw; this is the last line,
                // and the loop goes on (Asio lets run() be called again).
                poco_critical_f1(logger(), "HTTP server loop: %s", std::string(e.what()));
            }
            catch (...)
            {
                poco_critical(logger(), "HTTP server loop: an unknown exception");
            }
        }
        --threadsRunning;
        if (extra)
        {
            std::lock_guard<std::mutex> lock(threadsMutex);
            ended.push_back(std::this_thread::get_id());
        }
    }

    /// From the server's watch: when every thread of the loop has been in a
    /// handler with nothing starting or ending for the stall time, the
    /// loop's other connections are waiting on a handler that blocks, so the
    /// loop gets one more thread. Threads that ended are joined here.
    void watch(Clock::time_point now)
    {
        std::vector<std::thread> done;
        {
            std::lock_guard<std::mutex> lock(threadsMutex);
            for (auto id : ended)
            {
                const auto it = std::find_if(threads.begin(), threads.end(),
                                             [id](const std::thread& t) { return t.get_id() == id; });
                if (it != threads.end())
                {
                    done.push_back(std::move(*it));
                    threads.erase(it);
                }
            }
            ended.clear();
            const auto sinceEvent = now - Clock::time_point(Clock::duration(lastHandlerEvent.load()));
            if (!threads.empty() && !io.stopped() && inHandlers >= threadsRunning &&
                static_cast<std::size_t>(threadsRunning) < shared.settings.maxHandlerThreads &&
                sinceEvent >= shared.settings.handlerStall)
            {
                lastGrowth = now.time_since_epoch().count();
                startThreadLocked(true);
                poco_warning_f2(logger(),
                                "HTTP handlers are slow to return: none started or ended for %s ms, %d threads "
                                "now serve their connections",
                                std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(sinceEvent).count()),
                                threadsRunning.load());
            }
        }
        for (auto& t : done)
            t.join();
    }

    /// Closes every connection; returns once done.
    void closeAll()
    {
        std::promise<void> closed;
        asio::post(strand, [this, &closed] {
            stopping = true;
            sweepTimer.cancel();
            for (auto& list : lists)
                while (!list.empty())
                    close(*list.front());
            closed.set_value();
        });
        closed.get_future().wait();
    }

    /// Handlers that run finish; then the threads end.
    void end()
    {
        work.reset();
        io.stop();
        std::vector<std::thread> all;
        {
            std::lock_guard<std::mutex> lock(threadsMutex);
            all.swap(threads);
            ended.clear();
        }
        for (auto& t : all)
            t.join();
    }

    void detachAtExit()
    {
        // Windows' ExitProcess has ended the loop's threads already.
        for (auto& t : threads)
            t.detach();
    }

    // --- everything below runs on the loop's strand ----------------------

    void admit(tcp::socket socket)
    {
        if (stopping)
            return;
        if (count >= shared.capPerLoop && !shedOne(true))
        {
            if (const std::size_t n = shared.refusedAtCap.due())
                logger().warning("HTTP server: " + std::to_string(shared.open) +
                                 " connections open, each with a request in hand; a new one was closed (" +
                                 std::to_string(n) + " times)");
            asio::error_code ignored;
            socket.close(ignored);
            return;
        }
        asio::error_code ec;
        const tcp::endpoint peer = socket.remote_endpoint(ec);
        if (ec)
            return; // gone before it was served
        const tcp::endpoint local = socket.local_endpoint(ec);
        if (ec)
            return;
        socket.set_option(tcp::no_delay(true), ec);
        auto session = std::make_shared<Session>(*this, std::move(socket));
        session->peer = pocoAddress(peer);
        session->local = pocoAddress(local);
        ++count;
        ++shared.open;
        enter(*session, Idle, session);
        read(session);
    }

    /// Closes one connection to make room: the longest idle, else the one
    /// whose request has been arriving longest. False when every connection
    /// has a request in hand. `atCap` says the room is for a newcomer past
    /// the cap (and warns so); otherwise it is for descriptors, whose own
    /// warning has gone out.
    bool shedOne(bool atCap)
    {
        const Phase from = !lists[Idle].empty() ? Idle : !lists[Receiving].empty() ? Receiving : Closed;
        if (from == Closed)
            return false;
        if (const std::size_t n = atCap ? shared.shedAtCap.due() : 0)
            logger().warning("HTTP server: " + std::to_string(shared.open) + " connections open, at the cap of " +
                             std::to_string(shared.cap) + "; closed the " +
                             (from == Idle ? std::string("longest idle one") : std::string("slowest sender")) +
                             " to make room (" + std::to_string(n) + " times)");
        close(*lists[from].front());
        return true;
    }

    /// Moves a connection into `phase`, at the back of its list: a splice,
    /// so a request's few moves allocate nothing.
    void enter(Session& s, Phase phase, SessionPtr owner = nullptr)
    {
        s.since = Clock::now();
        if (s.phase == Closed)
        {
            lists[phase].push_back(std::move(owner));
            s.place = std::prev(lists[phase].end());
        }
        else
        {
            lists[phase].splice(lists[phase].end(), lists[s.phase], s.place);
        }
        s.phase = phase;
    }

    void close(Session& s)
    {
        if (s.phase == Closed)
            return;
        // The list held a reference; what runs still holds its own.
        SessionPtr keep = std::move(*s.place);
        lists[s.phase].erase(s.place);
        s.phase = Closed;
        asio::error_code ignored;
        s.socket.close(ignored);
        unfinished -= s.held;
        s.held = 0;
        --count;
        --shared.open;
    }

    /// Counts what the connection's request holds while it is arriving; a
    /// connection whose request is being handled or answered counts nothing
    /// (what came pipelined behind it is bounded by the reads it took).
    void account(Session& s)
    {
        const bool arriving = s.phase == Idle || s.phase == Receiving;
        const std::size_t held = arriving && s.parser.inRequest() ? s.parser.heldBytes() : 0;
        unfinished += held;
        unfinished -= s.held;
        s.held = held;
    }

    /// Past the loop's share of unfinished bytes, the connections whose
    /// requests have been arriving longest are closed until the rest fit.
    void keepUnfinishedInBudget()
    {
        while (unfinished > shared.unfinishedPerLoop && !lists[Receiving].empty())
        {
            if (const std::size_t n = shared.overBudget.due())
                logger().warning("HTTP server: requests still arriving hold " + std::to_string(unfinished) +
                                 " bytes, past the bound of " + std::to_string(shared.unfinishedPerLoop) +
                                 " for their loop; closed the one arriving longest (" + std::to_string(n) +
                                 " times)");
            close(*lists[Receiving].front());
        }
    }

    void read(const SessionPtr& s)
    {
        if (s->reading)
            return;
        s->reading = true;
        s->socket.async_read_some(asio::buffer(s->buffer),
                                  asio::bind_executor(strand, [this, s](const asio::error_code& ec, std::size_t n) {
                                      s->reading = false;
                                      onRead(s, ec, n);
                                  }));
    }

    void onRead(const SessionPtr& s, const asio::error_code& ec, std::size_t n)
    {
        if (s->phase == Closed)
            return;
        if (ec)
        {
            // POCO's debug macros are compiled out of release builds.
            if (s->phase == Receiving && logger().debug())
                logger().debug("connection closed in the middle of a request; nothing was done with it");
            close(*s);
            return;
        }
        if (s->phase == Draining || s->closeAfterWrite)
        {
            s->drained += n;
            if (s->drained >= drainBytes)
                close(*s);
            else
                read(s);
            return;
        }
        s->parser.feed(s->buffer.data(), n);
        serve(s);
    }

    /// Acts on what the parser holds: a whole request goes to a handler, an
    /// error is answered, otherwise more is read.
    void serve(const SessionPtr& s)
    {
        switch (s->parser.parse())
        {
        case HttpRequestParser::Result::Error:
            refuse(s, s->parser.errorStatus(), s->parser.errorMessage(), s->parser.errorReason());
            return;
        case HttpRequestParser::Result::Complete:
            handle(s, s->parser.take());
            account(*s);
            return;
        case HttpRequestParser::Result::NeedMore:
            break;
        }
        // The request's time runs from its first byte, so entering Receiving
        // once is all the bookkeeping a trickle gets.
        if (s->parser.inRequest() && s->phase == Idle)
            enter(*s, Receiving);
        account(*s);
        keepUnfinishedInBudget();
        if (s->phase == Closed)
            return;
        if (s->parser.awaitingBody() && s->parser.current().expectContinue && !s->continueSent)
        {
            s->continueSent = true;
            asio::async_write(s->socket, asio::buffer(continueLine),
                              asio::bind_executor(strand, [this, s](const asio::error_code& ec, std::size_t) {
                                  if (ec)
                                      close(*s);
                              }));
        }
        read(s);
    }

    void handle(const SessionPtr& s, ParsedRequest request)
    {
        const bool onLoop = shared.runsOnLoop(request.target);
        if (!onLoop && shared.routeRequests >= shared.settings.routeThreads + shared.settings.maxWaitingRequests)
        {
            if (const std::size_t n = shared.routesBusy.due())
                logger().warning("HTTP server: " + std::to_string(shared.routeRequests.load()) +
                                 " requests are handled or wait for a route thread; a new one was answered 503 (" +
                                 std::to_string(n) + " times)");
            refuse(s, 503, "server busy", nullptr);
            return;
        }
        ++s->served;
        const bool last = s->served >= shared.settings.maxRequestsPerConnection;
        const bool continueSent = s->continueSent;
        s->continueSent = false;
        enter(*s, Handling);
        if (!onLoop)
        {
            // A route that may wait runs on a route thread: it holds up no
            // loop, and past the pool's threads it waits for one in turn.
            ++shared.routeRequests;
            shared.routeThreads.start([this, s, request = std::move(request), last, continueSent]() mutable {
                if (!shared.routesStopping)
                    runHandler(s, std::move(request), last, continueSent);
                --shared.routeRequests;
            });
            return;
        }
        // Off the strand: the loop's thread runs the handler next, without a
        // hand-over to another thread; should it block, the watch gives the
        // loop another thread, which then carries on with the strand's work.
        asio::post(io, [this, s, request = std::move(request), last, continueSent]() mutable {
            ++inHandlers;
            lastHandlerEvent = Clock::now().time_since_epoch().count();
            runHandler(s, std::move(request), last, continueSent);
            --inHandlers;
            lastHandlerEvent = Clock::now().time_since_epoch().count();
        });
    }

    void runHandler(const SessionPtr& s, ParsedRequest request, bool last, bool continueSent)
    {
        try
        {
            exchange(s, std::move(request), last, continueSent);
        }
        catch (const std::exception& e)
        {
            poco_critical_f1(logger(), "HTTP request failed: %s", std::string(e.what()));
        }
        catch (...)
        {
            poco_critical(logger(), "HTTP request failed with an unknown exception");
        }
    }

    /// Off the strand: runs the handler and hands the reply's bytes back.
    void exchange(const SessionPtr& s, ParsedRequest parsed, bool last, bool continueSent)
    {
        const bool head = parsed.method == "HEAD";
        bool keepAlive = parsed.keepAlive && !last;
        std::string bytes;
        try
        {
            ServerResponse response;
            {
                ServerRequest request(std::move(parsed), s->peer, s->local, *shared.params, response);
                shared.dispatch(request, response);
            }
            // A handler (or the registry's own refusal) may ask to close.
            keepAlive = keepAlive && response.getKeepAlive();
            if (response.continueRequested() && !continueSent)
                bytes = continueLine;
            bytes += response.serialize(keepAlive, head);
        }
        catch (...)
        {
            // The dispatch answers whatever a handler throws; what is left
            // (memory running out) ends the connection rather than leave it
            // waiting for a reply that never comes.
            asio::post(strand, [this, s] { close(*s); });
            throw;
        }
        asio::post(strand, [this, s, bytes = std::move(bytes), keepAlive]() mutable {
            write(s, std::move(bytes), !keepAlive);
        });
    }

    void write(const SessionPtr& s, std::string bytes, bool thenClose)
    {
        if (s->phase == Closed)
            return;
        s->out = std::move(bytes);
        s->closeAfterWrite = thenClose;
        enter(*s, Writing);
        asio::async_write(s->socket, asio::buffer(s->out), asio::bind_executor(strand, [this, s](const asio::error_code& ec, std::size_t) {
            if (s->phase == Closed)
                return;
            std::string().swap(s->out);
            if (ec)
            {
                close(*s);
                return;
            }
            if (s->closeAfterWrite)
            {
                drain(s);
                return;
            }
            enter(*s, s->parser.inRequest() ? Receiving : Idle);
            // Requests that came pipelined behind this one are served next.
            serve(s);
        }));
    }

    /// The send side is shut, and what the client still sends is read and
    /// dropped until it closes or a bound is reached.
    void drain(const SessionPtr& s)
    {
        asio::error_code ignored;
        s->socket.shutdown(tcp::socket::shutdown_send, ignored);
        s->drained = 0;
        enter(*s, Draining);
        read(s);
    }

    /// Answers `status` with `message` and closes. `reason`, the message
    /// without the client's bytes, is the kind of refusal its line is counted
    /// by; none: no line (another one tells of it).
    void refuse(const SessionPtr& s, int status, const std::string& message, const char* reason)
    {
        // The same line as the route registry's own refusals, where the
        // request line was read: the path, cut to a bound, never the query.
        const std::string& target = s->parser.current().target;
        const bool logLine = reason != nullptr && shared.refusals->admit(status, reason);
        if (logLine && !target.empty())
        {
            std::string path = target.substr(0, std::min(target.find('?'), std::size_t(256)));
            poco_error_f2(logger(), "request on '%s' refused: %s", path, message);
        }
        else if (logLine)
        {
            poco_error_f1(logger(), "request refused: %s", message);
        }
        ServerResponse response;
        response.setStatusAndReason(static_cast<Poco::Net::HTTPResponse::HTTPStatus>(status));
        response.setContentType("application/json");
        response.send() << makeJsonDefault(-1, message);
        // Nothing more is parsed on this connection: what the refused request
        // held goes now, not when a client that does not read is dropped.
        s->parser = HttpRequestParser(shared.limits);
        account(*s);
        // A read may still be out; what it brings is dropped.
        write(s, response.serialize(false, false), true);
    }

    void armSweep()
    {
        sweepTimer.expires_after(sweepPeriod);
        sweepTimer.async_wait(asio::bind_executor(strand, [this](const asio::error_code& ec) {
            if (ec || stopping)
                return;
            sweep();
            armSweep();
        }));
    }

    void sweep()
    {
        const auto now = Clock::now();
        const auto& settings = shared.settings;
        const auto expired = [&](Phase phase, Clock::duration limit) {
            return !lists[phase].empty() && now - lists[phase].front()->since >= limit;
        };
        while (expired(Idle, settings.idleTimeout))
            close(*lists[Idle].front());
        while (expired(Receiving, settings.requestTimeout))
        {
            // A copy: answering moves the connection out of the list.
            const SessionPtr s = lists[Receiving].front();
            refuse(s, 408, "request not complete in time", "request not complete in time");
        }
        while (expired(Writing, settings.writeTimeout))
            close(*lists[Writing].front());
        while (expired(Draining, drainTime))
            close(*lists[Draining].front());
    }

    Shared& shared;
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    // Everything that touches the connections and their lists runs on this
    // strand; only the handlers run beside it.
    asio::strand<asio::io_context::executor_type> strand{asio::make_strand(io)};
    asio::steady_timer sweepTimer{io};
    std::mutex threadsMutex;
    std::vector<std::thread> threads;
    std::vector<std::thread::id> ended;
    std::atomic<int> threadsRunning{0};
    std::atomic<int> inHandlers{0};
    std::atomic<Clock::rep> lastHandlerEvent{0};
    std::atomic<Clock::rep> lastGrowth{0};
    std::array<std::list<SessionPtr>, phaseCount> lists;
    std::size_t count = 0;
    /// Bytes held by the requests of this loop's connections that are still
    /// arriving.
    std::size_t unfinished = 0;
    bool stopping = false;
};

/// The listening socket, on the first loop, deals the connections out to
/// the loops in turn.
struct HttpServer::Loop
{
    Loop(RequestDispatch d, RunsOnLoop r, const HttpServerSettings& s, const HttpLimits& l,
         std::shared_ptr<RefusalLog> refusals)
        : shared(std::move(d), std::move(r), s, l, std::move(refusals))
    {
    }

    static std::vector<std::unique_ptr<EventLoop>> makeLoops(EventLoop::Shared& shared)
    {
        const std::size_t n = shared.settings.eventLoops != 0
                                  ? shared.settings.eventLoops
                                  : std::clamp<std::size_t>(usableCores(), 1, 8);
        std::vector<std::unique_ptr<EventLoop>> loops;
        for (std::size_t i = 0; i < n; ++i)
            loops.push_back(std::make_unique<EventLoop>(shared));
        return loops;
    }

    void start(const std::string& address, unsigned short port)
    {
        // POCO resolves the address as the rest of the host does (names,
        // IPv6 literals) and gives the errors callers expect.
        const Poco::Net::SocketAddress where(address, port);
        tcp::endpoint endpoint;
        std::memcpy(endpoint.data(), where.addr(), where.length());
        endpoint.resize(where.length());
        try
        {
            acceptor.open(endpoint.protocol());
            if (detail::reuseListeningAddress)
                acceptor.set_option(tcp::acceptor::reuse_address(true));
            acceptor.bind(endpoint);
            acceptor.listen(listenBacklog);
        }
        catch (const asio::system_error& e)
        {
            throw Poco::Net::NetException("cannot listen on " + where.toString(), describe(e.code()));
        }
        boundPort = acceptor.local_endpoint().port();
        {
            std::lock_guard<std::mutex> lock(capMutex);
            shared.reservedFiles = std::max(shared.reservedFiles, shared.settings.reservedFiles);
            fitCapLocked();
        }
        shared.unfinishedPerLoop = shared.settings.maxUnfinishedBytes / loops.size();
        asio::post(acceptStrand, [this] { accept(); });
        for (auto& loop : loops)
            loop->run();
        watchThread = std::thread([this] { watch(); });
    }

    void stop()
    {
        if (!first().started())
            return;
        std::promise<void> closed;
        asio::post(acceptStrand, [this, &closed] {
            stopping = true;
            asio::error_code ignored;
            acceptor.close(ignored);
            retryTimer.cancel();
            closed.set_value();
        });
        closed.get_future().wait();
        // The watch goes on meanwhile: a loop whose threads are all held in
        // handlers gets one to close its connections.
        for (auto& loop : loops)
            loop->closeAll();
        // Route handlers that run finish; those still waiting are not run.
        shared.routesStopping = true;
        shared.routeThreads.stop();
        {
            std::lock_guard<std::mutex> lock(watchMutex);
            watchStopping = true;
        }
        watchWake.notify_all();
        watchThread.join();
        // Handlers that run finish; what they answer is dropped, as their
        // connections are closed.
        for (auto& loop : loops)
            loop->end();
        // What was held back is told before the server is gone.
        shared.refusals->flush(Clock::now(), true);
    }

    EventLoop& first() { return *loops.front(); }

    /// The cap from the settings, lowered to leave the reserved files free
    /// under the limit of open files.
    void fitCapLocked()
    {
        std::size_t cap = shared.settings.maxConnections;
        const std::size_t files = openFileLimit();
        if (files > shared.reservedFiles && files - shared.reservedFiles < cap)
        {
            cap = files - shared.reservedFiles;
            logger().information("HTTP server: at most " + std::to_string(cap) +
                                 " open connections, as the limit of open files is " + std::to_string(files) +
                                 " and " + std::to_string(shared.reservedFiles) + " are kept for the rest");
        }
        shared.cap = cap;
        shared.capPerLoop = std::max<std::size_t>(1, cap / loops.size());
    }

    void reserveFiles(std::size_t files)
    {
        std::lock_guard<std::mutex> lock(capMutex);
        if (files <= shared.reservedFiles)
            return;
        shared.reservedFiles = files;
        if (boundPort != 0)
            fitCapLocked();
    }

    void accept()
    {
        EventLoop& target = *loops[next++ % loops.size()];
        acceptor.async_accept(target.io, asio::bind_executor(acceptStrand, [this, &target](const asio::error_code& ec, tcp::socket socket) {
            if (ec == asio::error::operation_aborted || stopping)
                return;
            if (ec)
            {
                if (isOutOfFiles(ec))
                {
                    if (const std::size_t n = shared.outOfFiles.due())
                        logger().warning("HTTP server: cannot accept a connection (" + ec.message() + ", " +
                                         std::to_string(n) + " times); closing the longest idle ones, " +
                                         std::to_string(shared.open) + " open");
                    // Each loop gives back one idle connection, and accepting
                    // waits a moment rather than spin on the error.
                    for (auto& loop : loops)
                        asio::post(loop->strand, [l = loop.get()] { l->shedOne(false); });
                    retryTimer.expires_after(std::chrono::milliseconds(20));
                    retryTimer.async_wait(asio::bind_executor(acceptStrand, [this](const asio::error_code& e) {
                        if (!e && !stopping)
                            accept();
                    }));
                    return;
                }
                // A connection that went before it was taken, most often:
                // accepting goes on after a pause that keeps an error that
                // repeats from spinning the loop.
                retryTimer.expires_after(std::chrono::milliseconds(1));
                retryTimer.async_wait(asio::bind_executor(acceptStrand, [this](const asio::error_code& e) {
                    if (!e && !stopping)
                        accept();
                }));
                return;
            }
            asio::post(target.strand, [&target, s = std::move(socket)]() mutable { target.admit(std::move(s)); });
            accept();
        }));
    }

    /// A thread of its own, as every loop thread may be stuck in a handler.
    void watch()
    {
        std::unique_lock<std::mutex> lock(watchMutex);
        std::size_t peak = 0;
        std::size_t last = 0;
        auto steadySince = Clock::now();
        while (!watchWake.wait_for(lock, sweepPeriod, [this] { return watchStopping; }))
        {
            const auto now = Clock::now();
            for (auto& loop : loops)
                loop->watch(now);
            shared.refusals->flush(now);
            // Once a crowd has gone and the count has settled, the memory its
            // connections took is given back, so that the host returns to
            // its idle size instead of keeping the crowd's peak for good.
            const std::size_t open = shared.open;
            if (open != last)
            {
                last = open;
                steadySince = now;
            }
            peak = std::max(peak, open);
            if (peak >= open + trimAfterClosed && now - steadySince >= trimWhenSteady)
            {
                releaseFreeMemory();
                peak = open;
            }
        }
    }

    EventLoop::Shared shared;
    std::vector<std::unique_ptr<EventLoop>> loops = makeLoops(shared);
    tcp::acceptor acceptor{first().io};
    asio::strand<asio::io_context::executor_type> acceptStrand{asio::make_strand(first().io)};
    asio::steady_timer retryTimer{first().io};
    std::thread watchThread;
    std::mutex watchMutex;
    std::condition_variable watchWake;
    bool watchStopping = false;
    std::size_t next = 0;
    std::mutex capMutex;
    unsigned short boundPort = 0;
    bool stopping = false;

    void detachAtExit()
    {
        for (auto& loop : loops)
            loop->detachAtExit();
        if (watchThread.joinable())
            watchThread.detach();
    }
};

HttpServer::HttpServer(RequestDispatch dispatch, RunsOnLoop runsOnLoop, const HttpServerSettings& settings,
                       const HttpLimits& limits, std::shared_ptr<RefusalLog> refusals)
    : loop_(std::make_unique<Loop>(std::move(dispatch), std::move(runsOnLoop), settings, limits,
                                   std::move(refusals)))
{
}

HttpServer::~HttpServer()
{
    if (processIsExiting())
    {
        loop_->detachAtExit();
        // Its objects may be in use by threads that no longer run.
        loop_.release();
        return;
    }
    stop();
}

void HttpServer::start(const std::string& address, unsigned short port)
{
    loop_->start(address, port);
}

unsigned short HttpServer::port() const
{
    return loop_->boundPort;
}

std::size_t HttpServer::openConnections() const
{
    return loop_->shared.open;
}

void HttpServer::reserveFiles(std::size_t files)
{
    loop_->reserveFiles(files);
}

void HttpServer::stop()
{
    loop_->stop();
}

} // namespace qrn
