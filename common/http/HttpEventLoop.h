// One event loop of the host's HTTP server: an Asio io_context, the threads
// that run it and the connections it holds. Internal to QuarnCommon.
#pragma once

// Asio comes first: on Windows it includes winsock2.h before anything can
// include windows.h.
#include <asio.hpp>

#include "http/HttpConnection.h"
#include <quarn/ThreadSafety.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <list>
#include <thread>
#include <vector>

namespace qrn {

struct HttpServerContext;

/// One event loop: a thread (more while its handlers block), its
/// io_context, and the connections it holds, in lists by phase ordered by
/// the time they entered it. Everything that touches the connections and
/// their lists runs on its strand; only the handlers run beside it.
class HttpEventLoop
{
public:
    using Clock = std::chrono::steady_clock;

    /// How often the loop looks for connections past their time. The fronts
    /// of the time-ordered lists are all it looks at, so this costs next to
    /// nothing and bounds how late a timeout fires.
    static constexpr auto sweepPeriod = std::chrono::milliseconds(100);

    explicit HttpEventLoop(HttpServerContext& s);
    HttpEventLoop(const HttpEventLoop&) = delete;
    HttpEventLoop& operator=(const HttpEventLoop&) = delete;

    // --- its threads -------------------------------------------------------

    /// Starts the sweep and the loop's first thread.
    void run();
    /// Whether run() was called and end() not yet.
    bool started();
    /// From the server's watch: when every thread of the loop has been in a
    /// handler with nothing starting or ending for the stall time, the
    /// loop's other connections are waiting on a handler that blocks, so the
    /// loop gets one more thread. Threads that ended are joined here.
    void watch(Clock::time_point now);
    /// Closes every connection; returns once done.
    void closeAll();
    /// Handlers that run finish; then the threads end.
    void end();
    /// At process exit: lets the threads go without joining them.
    void detachAtExit();

    // --- on the strand ---------------------------------------------------

    /// Takes a new connection, or closes it past the loop's cap.
    void admit(asio::ip::tcp::socket socket);
    /// Closes one connection to make room: the longest idle, else the one
    /// whose request has been arriving longest. False when every connection
    /// has a request in hand. `atCap` says the room is for a newcomer past
    /// the cap (and warns so); otherwise it is for descriptors, whose own
    /// warning has gone out.
    bool shedOne(bool atCap);
    /// Moves a connection into `phase`, at the back of its list: a splice,
    /// so a request's few moves allocate nothing. `owner` is the reference
    /// the list takes of a connection that was in none.
    void enter(HttpConnection& c, HttpConnection::Phase phase, HttpConnectionPtr owner = nullptr);
    void close(HttpConnection& c);
    /// Counts what the connection's request holds while it is arriving; a
    /// connection whose request is being handled or answered counts nothing
    /// (what came pipelined behind it is bounded by the reads it took).
    void account(HttpConnection& c);
    /// Past the loop's share of unfinished bytes, the connections whose
    /// requests have been arriving longest are closed until the rest fit.
    void keepUnfinishedInBudget();

    HttpServerContext& shared;
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    asio::strand<asio::io_context::executor_type> strand{asio::make_strand(io)};
    /// Handlers running on the loop's threads now, and when one last started
    /// or ended (a steady clock's count).
    std::atomic<int> inHandlers{0};
    std::atomic<Clock::rep> lastHandlerEvent{0};

private:
    void startThreadLocked(bool extra) QRN_REQUIRES(threadsMutex);
    void runThread(bool extra);
    void armSweep();
    void sweep();

    asio::steady_timer sweepTimer{io};
    Mutex threadsMutex;
    std::vector<std::thread> threads QRN_GUARDED_BY(threadsMutex);
    std::vector<std::thread::id> ended QRN_GUARDED_BY(threadsMutex);
    std::atomic<int> threadsRunning{0};
    std::atomic<Clock::rep> lastGrowth{0};
    std::array<std::list<HttpConnectionPtr>, HttpConnection::phaseCount> lists;
    std::size_t count = 0;
    /// Bytes held by the requests of this loop's connections that are still
    /// arriving.
    std::size_t unfinished = 0;
    bool stopping = false;
};

} // namespace qrn
