#include "http/HttpListener.h"

#include "base/SharedLogger.h"
#include "base/SystemLimits.h"
#include "http/HttpEventLoop.h"
#include "http/HttpServerContext.h"
#include "http/ListenSocket.h"

#include <Poco/Logger.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SocketAddress.h>

#include <algorithm>
#include <cstring>
#include <future>

namespace qrn {

namespace {

using asio::ip::tcp;

constexpr int listenBacklog = 1024;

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

HttpListener::HttpListener(HttpServerContext& s, const std::vector<std::unique_ptr<HttpEventLoop>>& l)
    : shared(s), loops(l), acceptor(loops.front()->io), acceptStrand(asio::make_strand(loops.front()->io)),
      retryTimer(loops.front()->io)
{
}

void HttpListener::bind(const std::string& address, unsigned short port)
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
    MutexLock lock(capMutex);
    reservedFiles = std::max(reservedFiles, shared.settings.reservedFiles);
    fitCapLocked();
}

void HttpListener::startAccepting()
{
    asio::post(acceptStrand, [this] { accept(); });
}

void HttpListener::close()
{
    std::promise<void> closed;
    asio::post(acceptStrand, [this, &closed] {
        stopping = true;
        asio::error_code ignored;
        acceptor.close(ignored);
        retryTimer.cancel();
        closed.set_value();
    });
    closed.get_future().wait();
}

/// The cap from the settings, lowered to leave the reserved files free
/// under the limit of open files, beside the sockets being taken in.
void HttpListener::fitCapLocked()
{
    std::size_t cap = shared.settings.maxConnections;
    const std::size_t files = openFileLimit();
    const std::size_t kept = reservedFiles + takingInAtMost();
    if (files > kept && files - kept < cap)
    {
        cap = files - kept;
        logger().information("HTTP server: at most " + std::to_string(cap) +
                             " open connections, as the limit of open files is " + std::to_string(files) + ", " +
                             std::to_string(takingInAtMost()) + " are for connections being taken in and " +
                             std::to_string(reservedFiles) + " are kept for the rest");
    }
    shared.cap = cap;
    shared.capPerLoop = std::max<std::size_t>(1, cap / loops.size());
}

void HttpListener::reserveFiles(std::size_t files)
{
    MutexLock lock(capMutex);
    if (files <= reservedFiles)
        return;
    reservedFiles = files;
    if (boundPort != 0)
        fitCapLocked();
}

void HttpListener::accept()
{
    // An accepted socket holds a descriptor until its loop takes it in,
    // past the cap when that loop is at it: loops slower than the accepting
    // (a busy machine) would otherwise let a crowd pile them up into the
    // files kept for the programs. Accepting waits instead; the crowd waits
    // in the backlog, which holds no descriptor of the host's.
    if (takingIn >= takingInAtMost())
    {
        waitingForLoops = true;
        return;
    }
    HttpEventLoop& target = *loops[next++ % loops.size()];
    acceptor.async_accept(target.io, asio::bind_executor(acceptStrand, [this, &target](const asio::error_code& ec,
                                                                                       tcp::socket socket) {
                              onAccepted(target, ec, std::move(socket));
                          }));
}

void HttpListener::onAccepted(HttpEventLoop& target, const asio::error_code& ec, tcp::socket socket)
{
    if (ec == asio::error::operation_aborted || stopping)
        return;
    if (ec)
    {
        if (isOutOfFiles(ec))
        {
            if (const std::size_t n = shared.outOfFiles.due())
                logger().warning("HTTP server: cannot accept a connection (" + ec.message() + ", " + std::to_string(n) +
                                 " times); closing the longest idle ones, " + std::to_string(shared.open) + " open");
            // Each loop gives back one idle connection, and accepting
            // waits a moment rather than spin on the error.
            for (auto& loop : loops)
                asio::post(loop->strand, [l = loop.get()] { l->shedOne(false); });
            acceptAfter(std::chrono::milliseconds(20));
            return;
        }
        // A connection that went before it was taken, most often:
        // accepting goes on after a pause that keeps an error that
        // repeats from spinning the loop.
        acceptAfter(std::chrono::milliseconds(1));
        return;
    }
    ++takingIn;
    asio::post(target.strand, [this, &target, s = std::move(socket)]() mutable {
        target.admit(std::move(s));
        asio::post(acceptStrand, [this] { onTaken(); });
    });
    accept();
}

void HttpListener::onTaken()
{
    --takingIn;
    if (!waitingForLoops || stopping)
        return;
    waitingForLoops = false;
    accept();
}

void HttpListener::acceptAfter(std::chrono::milliseconds pause)
{
    retryTimer.expires_after(pause);
    retryTimer.async_wait(asio::bind_executor(acceptStrand, [this](const asio::error_code& e) {
        if (!e && !stopping)
            accept();
    }));
}

} // namespace qrn
