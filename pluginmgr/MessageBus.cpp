#include "MessageBus.h"
#include "PluginCall.h"

#include "PluginRegistry.h"

#include "Logging.h"

#include <Poco/Exception.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Logger.h>

#include <chrono>

#if defined(__x86_64__) || defined(__i386__) || defined(_M_X64) || defined(_M_IX86)
#include <immintrin.h>
#endif

namespace qrn {

namespace {

// The queue's state is laid out in cache lines by who writes it: what every
// sender writes (the lock and the list it appends to) apart from what the
// dispatcher reads while it spins, and from what only the dispatcher
// touches. Sharing a line, each message would bounce it between the two
// threads' caches several times.
constexpr std::size_t cacheLine = 64;

} // namespace

alignas(cacheLine) std::mutex messageMutex;
alignas(cacheLine) std::list<std::shared_ptr<Message>> pendingMessages;
alignas(cacheLine) std::condition_variable messageCondition;
alignas(cacheLine) std::list<std::shared_ptr<Message>> dispatchMessages;
alignas(cacheLine) std::atomic<bool> dispatchRunning{false};
alignas(cacheLine) std::atomic<bool> messageDropped{false};
alignas(cacheLine) std::thread dispatchThread;

namespace {

// Serialises starting, stopping and testing dispatchThread itself. The
// dispatcher never takes it, so holding it across the join is safe.
std::mutex dispatchThreadMutex;

// Batches the dispatcher is done with, released by the next sender. Memory
// is then mostly freed by a thread that allocated it: freed on the
// dispatcher thread, every message would contend with its sender for the
// sender's allocator arena. Holds at most the batches taken since the last
// message was sent.
alignas(cacheLine) std::list<std::shared_ptr<Message>> retiredMessages;

// Whether pendingMessages may hold something: set by senders after they
// queued, cleared by the dispatcher when it takes a batch, read without the
// lock while it spins.
alignas(cacheLine) std::atomic<bool> messagesPending{false};

// How long the dispatcher keeps looking for new messages before it goes to
// sleep on messageCondition. Under a steady stream it then never sleeps, and
// the senders' wake-ups find no waiter and cost no system call; a sleeping
// dispatcher would make nearly every message pay for one. Short, so that it
// keeps a core busy only while messages come faster than one per window.
constexpr auto spinBeforeSleep = std::chrono::microseconds(20);

inline void cpuRelax()
{
#if defined(__x86_64__) || defined(__i386__) || defined(_M_X64) || defined(_M_IX86)
    _mm_pause();
#else
    std::this_thread::yield();
#endif
}

void awaitMessagesBriefly()
{
    static const bool worthIt = std::thread::hardware_concurrency() > 1;
    if (!worthIt)
        return;
    const auto until = std::chrono::steady_clock::now() + spinBeforeSleep;
    for (unsigned i = 1; !messagesPending.load(std::memory_order_acquire) && dispatchRunning; ++i)
    {
        cpuRelax();
        if (i % 64 == 0 && std::chrono::steady_clock::now() >= until)
            return;
    }
}

void logDeliveryFailure(Poco::Logger& l, const std::string& error, const Message& message)
{
    poco_error_f2(l, "exception in event callback, error: %s, message: %s", error, message.text);
}

// Offers `message` to every recipient of its "to" array, in order. A bad
// recipient, or a plugin that throws, costs only that recipient.
void deliver(Poco::Logger& l, const Message& message)
{
    // Read through the message, which the batch keeps alive: a copy of the
    // pointer would write its reference count, and the sender, which later
    // releases the message, would have to fetch that cache line back.
    const Poco::JSON::Array::Ptr& to = message.to;
    if (!to)
        return;
    for (const Poco::Dynamic::Var& element : *to)
    {
        try
        {
            if (element.isEmpty())
                continue;
            // extract, not convert: a number names no plugin, and must not
            // be read as the guid "42".
            const std::string& guid = element.extract<std::string>();
            std::lock_guard<std::mutex> lock(pluginMapMutex);
            const auto it = pluginMap.find(guid);
            if (it != pluginMap.end() && it->second && it->second->guid == guid && it->second->instance)
            {
                const PluginCallScope call(it->second->guid, "onMessage");
                it->second->instance->onMessage(message.text);
            }
        }
        catch (const Poco::Exception& e)
        {
            logDeliveryFailure(l, e.displayText(), message);
        }
        catch (const std::exception& e)
        {
            logDeliveryFailure(l, e.what(), message);
        }
        catch (...)
        {
            // Plugin code may throw anything; the dispatcher must outlive it.
            logDeliveryFailure(l, "unknown exception", message);
        }
    }
}

} // namespace

void messageCallback(std::string text)
{
    // The logger is looked up only when there is something to log: the
    // lookup takes a process-wide lock, which every sender would contend for.
    try
    {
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

        auto message = std::make_shared<Message>();
        message->text = std::move(text);
        message->to = std::move(to);

        // Discarded and retired messages are released after the unlock, so
        // that other senders do not wait on their destruction.
        std::list<std::shared_ptr<Message>> released;
        {
            std::lock_guard<std::mutex> lock(messageMutex);
            released.swap(retiredMessages);
            if (pendingMessages.size() > maxPendingMessages)
            {
                messageDropped = true;
                released.splice(released.end(), pendingMessages);
            }
            pendingMessages.push_back(std::move(message));
        }
        // After the unlock: a spinning dispatcher that sees the flag goes
        // for the lock at once, and must not find it still held here. The
        // flag is only a hint; the dispatcher's wait re-checks the queue.
        // Written only when it changes: the spinning dispatcher reads it
        // all the time, and every write takes the cache line away from it.
        if (!messagesPending.load(std::memory_order_relaxed))
            messagesPending.store(true, std::memory_order_release);
        messageCondition.notify_all();
    }
    catch (const Poco::Exception& e)
    {
        Poco::Logger& l = Poco::Logger::get(logName());
        poco_critical(l, e.displayText());
    }
    catch (const std::exception& e)
    {
        Poco::Logger& l = Poco::Logger::get(logName());
        poco_critical(l, std::string(e.what()));
    }
}

void dispatchLoop()
{
    Poco::Logger& l = Poco::Logger::get(logName());
    while (dispatchRunning)
    {
        awaitMessagesBriefly();
        {
            std::unique_lock<std::mutex> lock(messageMutex);
            messageCondition.wait(lock, [] { return !pendingMessages.empty() || !dispatchRunning; });
            if (!dispatchRunning)
                break;
            pendingMessages.swap(dispatchMessages);
            // The batch delivered last leaves the queue here; the next
            // sender releases it.
            retiredMessages.splice(retiredMessages.end(), pendingMessages);
            messagesPending.store(false, std::memory_order_relaxed);
            // A discard that happened before this hand-over concerned only
            // messages older than every message of the new batch (those it
            // released, and the rest of the batch just finished). Left set,
            // it would abandon the batch that holds the very message whose
            // arrival caused the discard.
            if (messageDropped.load(std::memory_order_relaxed))
                messageDropped = false;
        }

        for (const std::shared_ptr<Message>& message : dispatchMessages)
        {
            // Checked before each message, never within one: a message whose
            // delivery has begun reaches all of its recipients.
            if (messageDropped.load(std::memory_order_relaxed) && messageDropped.exchange(false))
                break;
            try
            {
                if (message)
                    deliver(l, *message);
            }
            catch (const Poco::Exception& e)
            {
                logDeliveryFailure(l, e.displayText(), *message);
            }
            catch (const std::exception& e)
            {
                logDeliveryFailure(l, e.what(), *message);
            }
        }
    }
}

bool dispatcherStarted()
{
    std::lock_guard<std::mutex> lock(dispatchThreadMutex);
    return dispatchThread.joinable();
}

bool startDispatcher()
{
    std::lock_guard<std::mutex> threadLock(dispatchThreadMutex);
    if (dispatchThread.joinable())
        return false;
    {
        // Set before the thread exists, so a stop that follows at once is
        // never overwritten by the new thread.
        std::lock_guard<std::mutex> lock(messageMutex);
        dispatchRunning = true;
    }
    try
    {
        dispatchThread = std::thread(dispatchLoop);
    }
    catch (...)
    {
        std::lock_guard<std::mutex> lock(messageMutex);
        dispatchRunning = false;
        throw;
    }
    return true;
}

void stopDispatcher()
{
    std::lock_guard<std::mutex> threadLock(dispatchThreadMutex);
    if (!dispatchThread.joinable())
        return;
    {
        std::lock_guard<std::mutex> lock(messageMutex);
        dispatchRunning = false;
    }
    messageCondition.notify_all();
    dispatchThread.join();
    dispatchThread = std::thread();
}

} // namespace qrn
