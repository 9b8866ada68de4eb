#include "pluginhost/MessageBus.h"

#include "base/LogText.h"

#include "base/SharedLogger.h"

#include "pluginhost/CurrentCore.h"
#include "base/Guarded.h"
#include "base/ProcessExit.h"

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Logger.h>

#include <chrono>
#include <iterator>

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

void yieldThread() noexcept
{
    std::this_thread::yield();
}

inline void cpuRelax()
{
#if defined(__x86_64__) || defined(__i386__) || defined(_M_X64) || defined(_M_IX86)
    _mm_pause();
#else
    std::this_thread::yield();
#endif
}

} // namespace

// A sender on the dispatcher's own core gives the core up once yieldAt
// messages wait: there the dispatcher runs only when the sender stops, and a
// sender's time slice would otherwise fill the queue past its bound, so that
// everything it sent was discarded. Well below the bound, so that a
// scheduler that lets the sender go on for a few messages more still
// discards nothing; far above one, so that each switch of the core carries
// a batch.
static_assert(MessageBus::yieldAt > 1 && MessageBus::yieldAt < MessageBus::maxPending,
              "a sender yields well within the queue's bound");

MessageBus::MessageBus(Deliver deliver, Scheduling scheduling)
    : deliver_(std::move(deliver)), currentCore_(scheduling.currentCore ? scheduling.currentCore : &currentCore),
      yield_(scheduling.yield ? scheduling.yield : &yieldThread)
{
}

MessageBus::~MessageBus()
{
    MutexLock threadLock(threadMutex_);
    if (!thread_.joinable())
        return;
    // On Windows the system has already ended the thread by now.
    if (detachAtExit(thread_))
        return;
    {
        MutexLock lock(mutex_);
        running_ = false;
    }
    condition_.notify_all();
    thread_.join();
}

void MessageBus::send(std::string text) noexcept
{
    guarded(Poco::Message::PRIO_CRITICAL, "taking a plugin message", [&] {
        auto message = std::make_unique<Message>();
        {
            // The recipients are read out here, and the parse tree ends on
            // the sender's thread: the dispatcher, on another core, reads
            // only the text and the list of names, a few cache lines that
            // the sender later frees, instead of the whole tree.
            Poco::JSON::Parser parser;
            const Poco::Dynamic::Var parsed = parser.parse(text);
            const Poco::JSON::Object::Ptr object = parsed.extract<Poco::JSON::Object::Ptr>();
            if (!object || !object->has("to"))
                return;
            const Poco::JSON::Array::Ptr to = object->getArray("to");
            if (!to)
                return;
            Poco::Logger& log = logger();
            if (log.debug())
            {
                std::string recipients;
                for (const Poco::Dynamic::Var& element : *to)
                    recipients += (recipients.empty() ? "" : ", ") +
                                  (element.isString() ? element.extract<std::string>() : std::string("(not a guid)"));
                log.debug("message sent, " + std::to_string(text.size()) + " bytes, to " + logText(recipients),
                          __FILE__, __LINE__);
            }
            message->to.reserve(to->size());
            for (const Poco::Dynamic::Var& element : *to)
            {
                if (element.isEmpty())
                    continue;
                Recipient recipient;
                // extract, not convert: a number names no plugin, and must
                // not be read as the guid "42". What extract throws for it
                // is what the dispatcher logs, in its place in the order.
                try
                {
                    recipient.guid = element.extract<std::string>();
                }
                catch (...)
                {
                    recipient.refused = std::current_exception();
                }
                message->to.push_back(std::move(recipient));
            }
        }
        message->text = std::move(text);

        // Discarded and retired messages are released after the unlock, so
        // that other senders do not wait on their destruction.
        Batch released, discarded;
        bool wake = false;
        std::size_t waiting = 0;
        {
            MutexLock lock(mutex_);
            released.swap(retired_);
            if (pending_.size() > maxPending)
            {
                dropped_ = true;
                discarded_.fetch_add(pending_.size(), std::memory_order_relaxed);
                discarded.swap(pending_);
            }
            pending_.push_back(std::move(message));
            waiting = pending_.size();
            // One wake-up a sleep: a dispatcher woken but not yet running
            // still counts as a waiter, and waking it again on every
            // message would cost each a system call.
            if (sleeping_)
            {
                wake = true;
                sleeping_ = false;
            }
        }
        // After the unlock: a spinning dispatcher that sees the flag goes
        // for the lock at once, and must not find it still held here. The
        // flag is only a hint; the dispatcher's wait re-checks the queue.
        // Written only when it changes: the spinning dispatcher reads it
        // all the time, and every write takes the cache line away from it.
        if (!hasPending_.load(std::memory_order_relaxed))
            hasPending_.store(true, std::memory_order_release);
        if (wake)
            condition_.notify_one();
        const int core = currentCore_();
        if (senderCore_.load(std::memory_order_relaxed) != core)
            senderCore_.store(core, std::memory_order_relaxed);
        if (waiting >= yieldAt && core >= 0 && core == dispatcherCore_.load(std::memory_order_relaxed))
            yield_();
    });
}

void MessageBus::awaitBriefly()
{
    static const bool worthIt = std::thread::hardware_concurrency() > 1;
    if (!worthIt)
        return;
    // Sharing a core with the last sender, spinning would only keep the
    // sender from running. The dispatcher gives it the core instead, once,
    // before it sleeps: woken by a sender, it has usually taken the core
    // from it at once, and would otherwise sleep again after every single
    // message, two switches of the core and a system call each. A sender
    // that goes on sends without waking it, and hands the core back at
    // the queue's half (see send).
    const int core = currentCore_();
    if (dispatcherCore_.load(std::memory_order_relaxed) != core)
        dispatcherCore_.store(core, std::memory_order_relaxed);
    if (core >= 0 && core == senderCore_.load(std::memory_order_relaxed))
    {
        if (!hasPending_.load(std::memory_order_acquire))
            yield_();
        return;
    }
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
    delivered_.fetch_add(1, std::memory_order_relaxed);
    for (const Recipient& recipient : message.to)
    {
        guarded(
            Poco::Message::PRIO_ERROR, "delivering a plugin message",
            [&] {
                if (recipient.refused)
                    std::rethrow_exception(recipient.refused);
                deliver_(recipient.guid, message.text);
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
            UniqueLock lock(mutex_);
            while (pending_.empty() && running_)
            {
                sleeping_ = true;
                condition_.wait(lock.native());
            }
            if (sleeping_) // woken by a stop, or by nobody
                sleeping_ = false;
            if (!running_)
                break;
            pending_.swap(delivering_);
            // The batch delivered last leaves the queue here; the next
            // sender releases it. Only the vectors' own fields are written,
            // never what they hold.
            if (retired_.empty())
                retired_.swap(pending_);
            else
                std::move(pending_.begin(), pending_.end(), std::back_inserter(retired_));
            pending_.clear();
            hasPending_.store(false, std::memory_order_relaxed);
            // A discard that happened before this hand-over concerned only
            // messages older than every message of the new batch. Left set,
            // it would abandon the batch that holds the very message whose
            // arrival caused the discard.
            if (dropped_.load(std::memory_order_relaxed))
                dropped_ = false;
        }
        for (const std::unique_ptr<Message>& message : delivering_)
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
    MutexLock lock(threadMutex_);
    return thread_.joinable();
}

bool MessageBus::start()
{
    MutexLock threadLock(threadMutex_);
    if (thread_.joinable())
        return false;
    {
        // Set before the thread exists, so a stop that follows at once is
        // never overwritten by the new thread.
        MutexLock lock(mutex_);
        running_ = true;
    }
    try
    {
        thread_ = std::thread(&MessageBus::dispatchLoop, this);
    }
    catch (...)
    {
        MutexLock lock(mutex_);
        running_ = false;
        throw;
    }
    return true;
}

void MessageBus::stop()
{
    MutexLock threadLock(threadMutex_);
    if (!thread_.joinable())
        return;
    {
        MutexLock lock(mutex_);
        running_ = false;
    }
    condition_.notify_all();
    thread_.join();
    thread_ = std::thread();
}

} // namespace qrn
