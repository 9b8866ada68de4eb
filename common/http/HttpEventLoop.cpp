/*
 * Keeps one loop's connections in lists by phase and gives the loop more threads while its
 * handlers block. admit() lists a new socket, enter() moves it between phases, and close() takes
 * it out and undoes its counts; a timer sweep ends what has stayed too long in a phase. That state
 * belongs to the strand, while the threads are guarded by threadsMutex and some atomics. The order
 * is run(), closeAll(), end(), as closeAll() waits for a job that a running thread must execute.
 */
#include "http/HttpEventLoop.h"

#include "base/SharedLogger.h"
#include "base/Guarded.h"
#include "http/HttpServerContext.h"

#include <Poco/Logger.h>
#include <Poco/Net/SocketAddress.h>

#include <algorithm>
#include <future>
#include <memory>
#include <string>

namespace qrn {

namespace {

using asio::ip::tcp;

// A thread added to a loop whose handlers blocked ends after this long
// without being needed.
constexpr auto extraThreadLinger = std::chrono::seconds(30);

Poco::Net::SocketAddress pocoAddress(const tcp::endpoint& endpoint)
{
    return Poco::Net::SocketAddress(endpoint.data(), static_cast<poco_socklen_t>(endpoint.size()));
}

} // namespace

HttpEventLoop::HttpEventLoop(HttpServerContext& s) : shared(s)
{
}

void HttpEventLoop::run()
{
    asio::post(strand, [this] { armSweep(); });
    MutexLock lock(threadsMutex);
    startThreadLocked(false);
}

bool HttpEventLoop::started()
{
    MutexLock lock(threadsMutex);
    return !threads.empty();
}

void HttpEventLoop::startThreadLocked(bool extra)
{
    ++threadsRunning;
    threads.emplace_back([this, extra] { runThread(extra); });
}

void HttpEventLoop::runThread(bool extra)
{
    bool done = false;
    while (!done)
    {
        // Handlers catch what they can throw; this is the last line, and the
        // loop goes on (Asio lets run() be called again).
        guarded(
            Poco::Message::PRIO_CRITICAL, "running an HTTP server loop",
            [&] {
                if (!extra)
                {
                    // If a handler throws, done stays false and the thread enters run() again; a
                    // normal return means the loop is ending.
                    io.run();
                    done = true;
                    return;
                }
                // An extra thread works in slices of a second so that it can ask whether it is
                // still needed. With 3 threads and 1 running handler, 1 + 1 < 3 lets it go; with 2
                // threads it stays, as the one left would be busy.
                io.run_for(std::chrono::seconds(1));
                if (io.stopped())
                {
                    done = true;
                    return;
                }
                // It goes once it has not been needed for a while and the
                // loop keeps a free thread without it.
                done = Clock::now() - Clock::time_point(Clock::duration(lastGrowth.load())) > extraThreadLinger &&
                       inHandlers + 1 < threadsRunning;
            },
            [](const std::string& what) { return "HTTP server loop: " + what; });
    }
    --threadsRunning;
    if (extra)
    {
        // A thread cannot join itself, so it leaves its id for watch().
        MutexLock lock(threadsMutex);
        ended.push_back(std::this_thread::get_id());
    }
}

void HttpEventLoop::watch(Clock::time_point now)
{
    std::vector<std::thread> done;
    {
        MutexLock lock(threadsMutex);
        for (auto id : ended)
        {
            const auto it =
                std::find_if(threads.begin(), threads.end(), [id](const std::thread& t) { return t.get_id() == id; });
            if (it != threads.end())
            {
                done.push_back(std::move(*it));
                threads.erase(it);
            }
        }
        ended.clear();
        const auto sinceEvent = now - Clock::time_point(Clock::duration(lastHandlerEvent.load()));
        // Before run() both counters are 0 and 0 >= 0 would hold, hence the check for an empty
        // vector. With one thread in a slow handler, 1 >= 1 adds a second; then 1 >= 2 fails until
        // that one is busy too.
        if (!threads.empty() && !io.stopped() && inHandlers >= threadsRunning &&
            static_cast<std::size_t>(threadsRunning) < shared.settings.maxHandlerThreads &&
            sinceEvent >= shared.settings.handlerStall)
        {
            // Set before the thread starts, which could otherwise measure its linger from an older
            // growth. It restarts the linger of earlier extra threads as well.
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

void HttpEventLoop::closeAll()
{
    std::promise<void> closed;
    asio::post(strand, [this, &closed] {
        // Set on the strand, so an admit() queued behind this job drops its socket instead of
        // listing it after the lists were emptied.
        stopping = true;
        sweepTimer.cancel();
        for (auto& list : lists)
            while (!list.empty())
                close(*list.front());
        closed.set_value();
    });
    // The job refers to the promise on this stack, so returning earlier would leave it dangling.
    // Called on the strand, this would wait for itself.
    closed.get_future().wait();
}

void HttpEventLoop::end()
{
    work.reset();
    io.stop();
    // Taken out under the lock but joined without it: an extra thread locks threadsMutex to record
    // its id before it ends, so joining with the lock held could deadlock.
    std::vector<std::thread> all;
    {
        MutexLock lock(threadsMutex);
        all.swap(threads);
        ended.clear();
    }
    for (auto& t : all)
        t.join();
}

// The lock is not taken: a thread that ended with the process may have held
// it, and no other thread runs any more.
void HttpEventLoop::detachAtExit() QRN_NO_THREAD_SAFETY_ANALYSIS
{
    // Windows' ExitProcess has ended the loop's threads already.
    for (auto& t : threads)
        t.detach();
}

void HttpEventLoop::admit(tcp::socket socket)
{
    if (stopping)
        return;
    // At a cap of 100 with 100 open, shedding leaves 99 and the newcomer makes it 100 again.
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
    auto connection = std::make_shared<HttpConnection>(*this, std::move(socket));
    connection->peer = pocoAddress(peer);
    connection->local = pocoAddress(local);
    ++count;
    ++shared.open;
    enter(*connection, HttpConnection::Idle, connection);
    connection->start();
}

bool HttpEventLoop::shedOne(bool atCap)
{
    const HttpConnection::Phase from = !lists[HttpConnection::Idle].empty()        ? HttpConnection::Idle
                                       : !lists[HttpConnection::Receiving].empty() ? HttpConnection::Receiving
                                                                                   : HttpConnection::Closed;
    if (from == HttpConnection::Closed)
        return false;
    if (const std::size_t n = atCap ? shared.shedAtCap.due() : 0)
        logger().warning(
            "HTTP server: " + std::to_string(shared.open) + " connections open, at the cap of " +
            std::to_string(shared.cap) + "; closed the " +
            (from == HttpConnection::Idle ? std::string("longest idle one") : std::string("slowest sender")) +
            " to make room (" + std::to_string(n) + " times)");
    close(*lists[from].front());
    return true;
}

void HttpEventLoop::enter(HttpConnection& c, HttpConnection::Phase phase, HttpConnectionPtr owner)
{
    c.since = Clock::now();
    // Closed means in no list, so `owner` must be given then. It is no valid target phase: the
    // lists have indices 0 to 4 and Closed is 5.
    if (c.phase == HttpConnection::Closed)
    {
        lists[phase].push_back(std::move(owner));
        c.place = std::prev(lists[phase].end());
    }
    else
    {
        lists[phase].splice(lists[phase].end(), lists[c.phase], c.place);
    }
    c.phase = phase;
}

void HttpEventLoop::close(HttpConnection& c)
{
    // Makes a second close harmless: the counts below must drop once per connection, or they would
    // wrap below zero.
    if (c.phase == HttpConnection::Closed)
        return;
    // The list held a reference; what runs still holds its own.
    HttpConnectionPtr keep = std::move(*c.place);
    lists[c.phase].erase(c.place);
    c.phase = HttpConnection::Closed;
    asio::error_code ignored;
    c.socket.close(ignored);
    unfinished -= c.held;
    c.held = 0;
    --count;
    --shared.open;
}

void HttpEventLoop::account(HttpConnection& c)
{
    const bool arriving = c.phase == HttpConnection::Idle || c.phase == HttpConnection::Receiving;
    const std::size_t held = arriving && c.parser.inRequest() ? c.parser.heldBytes() : 0;
    // Replaces the old share by the new: going from 3000 to 5000 held bytes adds 2000. Once the
    // phase is Handling the share is 0 and the 5000 come off.
    unfinished += held;
    unfinished -= c.held;
    c.held = held;
}

void HttpEventLoop::keepUnfinishedInBudget()
{
    // With a bound of 600 and 900 bytes held, closing connections of 200 and 150 leaves 550 and
    // ends the loop. A caller's own connection may be among those closed.
    while (unfinished > shared.unfinishedPerLoop && !lists[HttpConnection::Receiving].empty())
    {
        if (const std::size_t n = shared.overBudget.due())
            logger().warning("HTTP server: requests still arriving hold " + std::to_string(unfinished) +
                             " bytes, past the bound of " + std::to_string(shared.unfinishedPerLoop) +
                             " for their loop; closed the one arriving longest (" + std::to_string(n) + " times)");
        close(*lists[HttpConnection::Receiving].front());
    }
}

void HttpEventLoop::armSweep()
{
    sweepTimer.expires_after(sweepPeriod);
    sweepTimer.async_wait(asio::bind_executor(strand, [this](const asio::error_code& ec) {
        // Cancelling cannot recall a wait that has already expired and is queued without an error,
        // so `stopping` is checked too.
        if (ec || stopping)
            return;
        sweep();
        armSweep();
    }));
}

void HttpEventLoop::sweep()
{
    const auto now = Clock::now();
    const auto& settings = shared.settings;
    // enter() appends with the current time, so the front is the oldest; if it is within the
    // limit, so are the rest.
    const auto expired = [&](HttpConnection::Phase phase, Clock::duration limit) {
        return !lists[phase].empty() && now - lists[phase].front()->since >= limit;
    };
    while (expired(HttpConnection::Idle, settings.idleTimeout))
        close(*lists[HttpConnection::Idle].front());
    while (expired(HttpConnection::Receiving, settings.requestTimeout))
    {
        // A copy: answering moves the connection out of the list.
        const HttpConnectionPtr c = lists[HttpConnection::Receiving].front();
        c->refuse(408, "request not complete in time", "request not complete in time");
    }
    // Handling has no limit here: a slow handler keeps its connection, and watch() adds threads
    // for the others.
    while (expired(HttpConnection::Writing, settings.writeTimeout))
        close(*lists[HttpConnection::Writing].front());
    while (expired(HttpConnection::Draining, HttpConnection::drainTime))
        close(*lists[HttpConnection::Draining].front());
}

} // namespace qrn
