#include "MessageBus.h"

#include "LogText.h"

#include "Logging.h"

#include "Guarded.h"
#include "ProcessExit.h"

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Logger.h>

#include <chrono>

#if defined(__x86_64__) || defined(__i386__) || defined(_M_X64) || defined(_M_IX86)
#include <immintrin.h>
#endif

namespace qrn {

namespace {

// How long the dispatcher keeps looking for new messages before it goes to
// sleep. Under a steady stream it then never sleeps, and the senders'
// wake-ups find no waiter and cost no system call; a sleeping dispatcher
// would make nearly every message pay for one. Short, so that it keeps a
// core busy only while messages come faster than one per window.
constexpr auto spinBeforeSleep = std::chrono::microseconds(20);

inline void cpuRelax()
{
#if defined(__x86_64__) || defined(__i386__) || defined(_M_X64) || defined(_M_IX86)
    _mm_pause();
#else
    std::this_thread::yield();
#endif
}

} // namespace

MessageBus::MessageBus(Deliver deliver) : deliver_(std::move(deliver))
{
}

MessageBus::~MessageBus()
{
    std::lock_guard<std::mutex> threadLock(threadMutex_);
    if (!thread_.joinable())
        return;
    // On Windows the system has already ended the thread by now.
    if (processIsExiting())
    {
        thread_.detach();
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        running_ = false;
    }
    condition_.notify_all();
    thread_.join();
}

void MessageBus::send(std::string text) noexcept
{
    guarded(Poco::Message::PRIO_CRITICAL, "taking a plugin message", [&] {
        Poco::JSON::Array::Ptr to;
        {
            // The parse tree goes before the message is published: from then
            // on the message holds the only reference to its "to" array, and
            // whichever thread releases the message last releases the array
            // with it, never a sender that still holds its parse tree.
            Poco::JSON::Parser parser;
            const Poco::Dynamic::Var parsed = parser.parse(text);
            const Poco::JSON::Object::Ptr object = parsed.extract<Poco::JSON::Object::Ptr>();
            if (!object || !object->has("to"))
                return;
            to = object->getArray("to");
        }
        if (!to)
            return;
        static Poco::Logger& log = Poco::Logger::get(logName());
        if (log.debug())
        {
            std::string recipients;
            for (const Poco::Dynamic::Var& element : *to)
                recipients += (recipients.empty() ? "" : ", ") + (element.isString() ? element.extract<std::string>()
                                                                                    : std::string("(not a guid)"));
            log.debug("message sent, " + std::to_string(text.size()) + " bytes, to " + logText(recipients), __FILE__,
                      __LINE__);
        }

        auto message = std::make_shared<Message>();
        message->text = std::move(text);
        message->to = std::move(to);

        // Discarded and retired messages are released after the unlock, so
        // that other senders do not wait on their destruction.
        Batch released;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            released.swap(retired_);
            if (pending_.size() > maxPending)
            {
                dropped_ = true;
                discarded_.fetch_add(pending_.size(), std::memory_order_relaxed);
                released.splice(released.end(), pending_);
            }
            pending_.push_back(std::move(message));
        }
        // After the unlock: a spinning dispatcher that sees the flag goes
        // for the lock at once, and must not find it still held here. The
        // flag is only a hint; the dispatcher's wait re-checks the queue.
        // Written only when it changes: the spinning dispatcher reads it
        // all the time, and every write takes the cache line away from it.
        if (!hasPending_.load(std::memory_order_relaxed))
            hasPending_.store(true, std::memory_order_release);
        condition_.notify_all();
    });
}

void MessageBus::awaitBriefly()
{
    static const bool worthIt = std::thread::hardware_concurrency() > 1;
    if (!worthIt)
        return;
    const auto until = std::chrono::steady_clock::now() + spinBeforeSleep;
    for (unsigned i = 1; !hasPending_.load(std::memory_order_acquire) && running_; ++i)
    {
        cpuRelax();
        if (i % 64 == 0 && std::chrono::steady_clock::now() >= until)
            return;
    }
}

// Offers `message` to every recipient of its "to" array, in order. A bad
// recipient, or a plugin that throws, costs only that recipient.
void MessageBus::deliverOne(const Message& message)
{
    const auto describe = [&message](const std::string& error) {
        return "exception in event callback, error: " + error + ", message: " + message.text;
    };
    // Read through the message, which the batch keeps alive: a copy of the
    // pointer would write its reference count, and the sender, which later
    // releases the message, would have to fetch that cache line back.
    const Poco::JSON::Array::Ptr& to = message.to;
    if (!to)
        return;
    delivered_.fetch_add(1, std::memory_order_relaxed);
    for (const Poco::Dynamic::Var& element : *to)
    {
        guarded(
            Poco::Message::PRIO_ERROR, "delivering a plugin message",
            [&] {
                if (element.isEmpty())
                    return;
                // extract, not convert: a number names no plugin, and must
                // not be read as the guid "42".
                deliver_(element.extract<std::string>(), message.text);
            },
            describe);
    }
}

void MessageBus::dispatchLoop()
{
    while (running_)
    {
        awaitBriefly();
        {
            std::unique_lock<std::mutex> lock(mutex_);
            condition_.wait(lock, [this] { return !pending_.empty() || !running_; });
            if (!running_)
                break;
            pending_.swap(delivering_);
            // The batch delivered last leaves the queue here; the next
            // sender releases it.
            retired_.splice(retired_.end(), pending_);
            hasPending_.store(false, std::memory_order_relaxed);
            // A discard that happened before this hand-over concerned only
            // messages older than every message of the new batch. Left set,
            // it would abandon the batch that holds the very message whose
            // arrival caused the discard.
            if (dropped_.load(std::memory_order_relaxed))
                dropped_ = false;
        }
        for (const std::shared_ptr<Message>& message : delivering_)
        {
            // Checked before each message, never within one: a message whose
            // delivery has begun reaches all of its recipients.
            if (dropped_.load(std::memory_order_relaxed) && dropped_.exchange(false))
                break;
            if (message)
                deliverOne(*message);
        }
    }
}

bool MessageBus::started() const
{
    std::lock_guard<std::mutex> lock(threadMutex_);
    return thread_.joinable();
}

bool MessageBus::start()
{
    std::lock_guard<std::mutex> threadLock(threadMutex_);
    if (thread_.joinable())
        return false;
    {
        // Set before the thread exists, so a stop that follows at once is
        // never overwritten by the new thread.
        std::lock_guard<std::mutex> lock(mutex_);
        running_ = true;
    }
    try
    {
        thread_ = std::thread(&MessageBus::dispatchLoop, this);
    }
    catch (...)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        running_ = false;
        throw;
    }
    return true;
}

void MessageBus::stop()
{
    std::lock_guard<std::mutex> threadLock(threadMutex_);
    if (!thread_.joinable())
        return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        running_ = false;
    }
    condition_.notify_all();
    thread_.join();
    thread_ = std::thread();
}

} // namespace qrn
