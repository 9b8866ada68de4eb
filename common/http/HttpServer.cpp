// Asio comes first: on Windows it includes winsock2.h before anything can
// include windows.h.
#include <asio.hpp>

#include "http/HttpServer.h"

#include "base/ProcessExit.h"
#include "base/SystemLimits.h"
#include "http/HttpEventLoop.h"
#include "http/HttpListener.h"
#include "http/RefusalLog.h"
#include <quarn/ThreadSafety.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <thread>
#include <vector>

namespace qrn {

namespace {

using Clock = std::chrono::steady_clock;

// Connections closed since the peak, and how long their count has not
// changed, before free memory is handed back.
constexpr std::size_t trimAfterClosed = 256;
constexpr auto trimWhenSteady = std::chrono::seconds(1);

std::vector<std::unique_ptr<HttpEventLoop>> makeLoops(HttpServerContext& shared)
{
    const std::size_t n =
        shared.settings.eventLoops != 0 ? shared.settings.eventLoops : std::clamp<std::size_t>(usableCores(), 1, 8);
    std::vector<std::unique_ptr<HttpEventLoop>> loops;
    for (std::size_t i = 0; i < n; ++i)
        loops.push_back(std::make_unique<HttpEventLoop>(shared));
    return loops;
}

} // namespace

/// What the server holds: the shared state, the loops, the listener on the
/// first loop, and the watch.
struct HttpServer::Parts
{
    Parts(RequestDispatch d, RunsOnLoop r, const HttpServerSettings& s, const HttpLimits& l,
          std::shared_ptr<RefusalLog> refusals)
        : shared(std::move(d), std::move(r), s, l, std::move(refusals))
    {
    }

    void start(const std::string& address, unsigned short port);
    void stop();
    void watch();
    void detachAtExit();

    HttpServerContext shared;
    std::vector<std::unique_ptr<HttpEventLoop>> loops = makeLoops(shared);
    HttpListener listener{shared, loops};
    std::thread watchThread;
    Mutex watchMutex;
    std::condition_variable watchWake;
    bool watchStopping QRN_GUARDED_BY(watchMutex) = false;
};

void HttpServer::Parts::start(const std::string& address, unsigned short port)
{
    listener.bind(address, port);
    shared.unfinishedPerLoop = shared.settings.maxUnfinishedBytes / loops.size();
    listener.startAccepting();
    for (auto& loop : loops)
        loop->run();
    watchThread = std::thread([this] { watch(); });
}

void HttpServer::Parts::stop()
{
    if (!loops.front()->started())
        return;
    listener.close();
    // The watch goes on meanwhile: a loop whose threads are all held in
    // handlers gets one to close its connections.
    for (auto& loop : loops)
        loop->closeAll();
    // Route handlers that run finish; those still waiting are not run.
    shared.routesStopping = true;
    shared.routeThreads.stop();
    {
        MutexLock lock(watchMutex);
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

/// A thread of its own, as every loop thread may be stuck in a handler.
void HttpServer::Parts::watch()
{
    UniqueLock lock(watchMutex);
    std::size_t peak = 0;
    std::size_t last = 0;
    auto steadySince = Clock::now();
    while (!watchWake.wait_for(lock.native(), HttpEventLoop::sweepPeriod,
                               [this]() QRN_REQUIRES(watchMutex) { return watchStopping; }))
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

void HttpServer::Parts::detachAtExit()
{
    for (auto& loop : loops)
        loop->detachAtExit();
    if (watchThread.joinable())
        watchThread.detach();
}

HttpServer::HttpServer(RequestDispatch dispatch, RunsOnLoop runsOnLoop, const HttpServerSettings& settings,
                       const HttpLimits& limits, std::shared_ptr<RefusalLog> refusals)
    : parts_(std::make_unique<Parts>(std::move(dispatch), std::move(runsOnLoop), settings, limits, std::move(refusals)))
{
}

HttpServer::~HttpServer()
{
    if (processIsExiting())
    {
        parts_->detachAtExit();
        // Its objects may be in use by threads that no longer run.
        parts_.release();
        return;
    }
    stop();
}

void HttpServer::start(const std::string& address, unsigned short port)
{
    parts_->start(address, port);
}

unsigned short HttpServer::port() const
{
    return parts_->listener.port();
}

std::size_t HttpServer::openConnections() const
{
    return parts_->shared.open;
}

void HttpServer::reserveFiles(std::size_t files)
{
    parts_->listener.reserveFiles(files);
}

void HttpServer::stop()
{
    parts_->stop();
}

} // namespace qrn
