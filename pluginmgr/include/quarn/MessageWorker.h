// qrn::MessageWorker: a thread of the plugin's own that handles its messages.
//
// The host calls onMessage() on its dispatcher thread with the plugin table
// lock held: while it runs, no other plugin gets a message and no report is
// handled. A plugin that has anything slow to do with a message hands it to
// a MessageWorker and returns:
//
//     class MyPlugin : public qrn::PluginBase {
//     public:
//         ~MyPlugin() override { worker_.stop(); }
//         void stop() override { worker_.stop(); }
//         void onMessage(std::string message) override { worker_.post(std::move(message)); }
//         ...
//     private:
//         void handle(const std::string& message);   // runs on the worker's thread
//         qrn::MessageWorker worker_{[this](std::string m) { handle(m); }, 1024, "my-guid"};
//     };
//
// Header only.
#pragma once

#include <quarn/DropOldestQueue.h>
#include <quarn/PluginLog.h>

#include <Poco/Exception.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#if defined(_WIN32)
// Already included by POCO's own headers on Windows.
#include <Poco/UnWindows.h>
#endif

namespace qrn {

namespace workerDetail {

// True while Windows runs the libraries' exit code after ExitProcess. Every
// other thread has then been ended, possibly while holding a worker's lock,
// so a worker destroyed at that time (a plugin object the host still held at
// exit) must neither lock nor join. Always false elsewhere: there, static
// objects are destroyed while the threads still run.
inline bool processIsExiting() noexcept
{
#if defined(_WIN32)
    // ntdll's own answer, looked up at run time: MinGW's import library does
    // not declare it.
    using Query = BOOLEAN(WINAPI*)();
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    const auto query =
        ntdll ? reinterpret_cast<Query>(reinterpret_cast<void*>(::GetProcAddress(ntdll, "RtlDllShutdownInProgress")))
              : nullptr;
    return query && query();
#else
    return false;
#endif
}

} // namespace workerDetail

/// Runs a handler for each posted message, one at a time and in the order
/// posted, on a thread of its own.
///
/// Threads. The worker's thread starts in the constructor and runs only the
/// handler (and the worker's own log lines). post(), stop(), the counters
/// and the destructor may be called from any thread; onMessage() calls
/// post(), the plugin's stop() and destructor call stop().
///
/// The handler must never call into the host's locked calls
/// (registerPlugin(), unregisterPlugin(), PluginLoadAll(), PluginUnLoadAll(),
/// PluginInstallApi()), nor wait for anything that does: stop() waits for the
/// handler to return, and the plugin's stop() runs with the host's plugin
/// table lock held, so that would deadlock the host. Sending a message with
/// the host's callback is fine. Keep each handler call bounded (network
/// calls with timeouts): a stop() waits for the one that is running.
///
/// Bound. At most `maxQueued` messages wait for the handler (the one being
/// handled does not count). A post() that finds the queue full drops the
/// oldest waiting message to make room: under overload the handler sees the
/// newest messages, and the one that arrived last is never the one lost.
/// Each drop is counted in dropped(), and the worker's thread logs a warning
/// ("NAME: N message(s) dropped, the queue holds at most MAX") when it next
/// takes a message, at most once a second.
///
/// Destruction. Declare the worker after every member its handler uses, or
/// call stop() in the plugin's destructor: members are destroyed in reverse
/// order, and the handler must not run on a half-destroyed object.
class MessageWorker
{
public:
    /// What the worker runs for each message.
    using Handler = std::function<void(std::string)>;

    /// The default bound of the queue.
    static constexpr std::size_t defaultMaxQueued = 1024;

    /// Starts the worker's thread. `handle` must not be empty
    /// (std::invalid_argument); `maxQueued` is the bound of the queue (0 is
    /// read as 1); `name` starts the worker's log lines, the plugin's guid
    /// for example. Throws std::system_error if no thread can be started.
    explicit MessageWorker(Handler handle, std::size_t maxQueued = defaultMaxQueued,
                           std::string name = "message worker")
        : state_(std::make_shared<State>(std::move(handle), maxQueued, std::move(name)))
    {
        if (!state_->handle)
            throw std::invalid_argument("qrn::MessageWorker needs a handler");
        thread_ = std::thread(&MessageWorker::run, state_);
        threadId_ = thread_.get_id();
    }

    /// stop(). If the last reference to the plugin goes on the worker's own
    /// thread (inside the handler), the thread cannot be joined there; it
    /// ends by itself once the handler returns, and keeps what the handler
    /// needs alive until then.
    ~MessageWorker()
    {
        stop();
        if (thread_.joinable())
            thread_.detach();
    }

    MessageWorker(const MessageWorker&) = delete;
    MessageWorker& operator=(const MessageWorker&) = delete;

    /// Queues `message` for the handler and returns at once: it never waits
    /// for the handler, only for the queue's lock, which the worker's thread
    /// holds just long enough to take a message. A full queue drops its
    /// oldest message (see the class). After stop(), the message is dropped
    /// and counted. Any thread.
    void post(std::string message)
    {
        ++state_->posted;
        // Nothing of the worker is touched once the message is queued: the
        // handler may take it and destroy this worker (the last reference
        // to the plugin going).
        state_->queue.push(std::move(message));
    }

    /// Ends the worker: messages still waiting are dropped (and counted), the
    /// handler call that is running finishes, and the thread is joined. Later
    /// calls, and calls from several threads at once, return once it is
    /// joined. Called from the handler itself it cannot join its own thread:
    /// it only makes the thread end once the handler returns (a later stop()
    /// from another thread joins it). While Windows ends the process (a
    /// plugin object destroyed by the libraries' exit code) it does nothing:
    /// the thread is gone already, and its lock may have gone with it.
    void stop()
    {
        if (workerDetail::processIsExiting())
            return;
        // Destroyed here, outside the queue's lock.
        std::deque<std::string> discarded;
        state_->queue.close(&discarded);
        if (std::this_thread::get_id() == threadId_)
            return;
        std::lock_guard<std::mutex> lock(joinMutex_);
        if (thread_.joinable())
            thread_.join();
    }

    /// post() calls so far, dropped ones included.
    std::uint64_t posted() const { return state_->posted.load(); }
    /// Handler calls that returned.
    std::uint64_t handled() const { return state_->handled.load(); }
    /// Handler calls that threw. The worker catches the exception, logs it
    /// at error level ("NAME: message handler failed: WHAT") and goes on
    /// with the next message.
    std::uint64_t failed() const { return state_->failed.load(); }
    /// Messages that never reached the handler: pushed out of a full queue,
    /// posted after stop(), or still waiting at stop(). Once stopped,
    /// posted() == handled() + failed() + dropped().
    std::uint64_t dropped() const { return state_->queue.dropped(); }
    /// Messages waiting now, the one being handled not counted.
    std::size_t queued() const { return state_->queue.size(); }
    /// The bound given to the constructor (at least 1).
    std::size_t maxQueued() const { return state_->queue.maxItems(); }

private:
    // Shared with the thread, so that a thread left to end by itself (see
    // the destructor) never outlives what it uses.
    struct State
    {
        State(Handler h, std::size_t bound, std::string n) : handle(std::move(h)), name(std::move(n)), queue(bound) {}

        const Handler handle;
        const std::string name;

        // Counts its drops: pushed out of a full queue, posted after stop(),
        // or still waiting at stop().
        DropOldestQueue<std::string> queue;
        // Written by post() (posted) or by the thread alone (handled,
        // failed); atomic so the getters need no lock.
        std::atomic<std::uint64_t> posted{0};
        std::atomic<std::uint64_t> handled{0};
        std::atomic<std::uint64_t> failed{0};
        // The thread's own: drops already named in a warning, and when.
        std::uint64_t droppedLogged = 0;
        std::chrono::steady_clock::time_point lastDropLine{};
    };

    static void run(std::shared_ptr<State> s)
    {
        std::string message;
        std::uint64_t dropped = 0;
        while (s->queue.pop(message, &dropped))
        {
            reportDrops(*s, dropped);
            try
            {
                s->handle(std::move(message));
                ++s->handled;
            }
            catch (const Poco::Exception& e)
            {
                logFailure(*s, e.displayText());
            }
            catch (const std::exception& e)
            {
                logFailure(*s, e.what());
            }
            catch (...)
            {
                logFailure(*s, "unknown exception");
            }
        }
    }

    static void logFailure(State& s, const std::string& what) noexcept
    {
        ++s.failed;
        QRN_LOG_ERROR(s.name, ": message handler failed: ", what);
    }

    // Logging each drop would turn an overload into a flood of lines, at
    // the moment the plugin can least afford them.
    static void reportDrops(State& s, std::uint64_t dropped) noexcept
    {
        if (dropped == s.droppedLogged)
            return;
        const auto now = std::chrono::steady_clock::now();
        if (s.droppedLogged != 0 && now - s.lastDropLine < std::chrono::seconds(1))
            return;
        QRN_LOG_WARNING(s.name, ": ", dropped - s.droppedLogged, " message(s) dropped, the queue holds at most ",
                        s.queue.maxItems());
        s.droppedLogged = dropped;
        s.lastDropLine = now;
    }

    std::shared_ptr<State> state_;
    std::mutex joinMutex_;
    std::thread thread_;
    std::thread::id threadId_;
};

} // namespace qrn
