// The plugin message queue and its dispatcher thread. Internal to the
// library: nothing here is exported or installed.
#pragma once

#include <quarn/PluginManager.h>
#include <quarn/ThreadSafety.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace qrn {

/// Carries plugin messages from any thread to a dispatcher thread of its
/// own, which hands each to its recipients in the order they were sent.
///
/// The queue is bounded by dropping, never by blocking a sender: above
/// maxPending waiting messages, a new message discards all of them, and the
/// dispatcher abandons the rest of the batch it is delivering.
///
/// The bus's own lock is a leaf: nothing else is taken while it is held, and
/// the recipients are called without it, so a recipient may send.
class MessageBus
{
public:
    /// Hands the message `text` to the recipient `guid`, on the dispatcher
    /// thread. An exception that leaves it is logged with the message.
    using Deliver = std::function<void(const std::string& guid, const std::string& text)>;

    /// Above this many waiting messages, a new message discards all of them.
    static constexpr std::size_t maxPending = 50;
    /// A sender on the dispatcher's own core gives the core up once this
    /// many messages wait (see send()).
    static constexpr std::size_t yieldAt = maxPending / 2;

    /// How the bus learns which core a thread runs on and gives a core up;
    /// a null function is the system's. A test gives functions of its own
    /// to put the sender and the dispatcher on one core, or on two, at
    /// will, and to count the times a sender gave its core up.
    struct Scheduling
    {
        /// The calling thread's core, or -1 when unknown.
        int (*currentCore)() noexcept;
        /// Lets another thread of the core run.
        void (*yield)() noexcept;
    };

    explicit MessageBus(Deliver deliver, Scheduling scheduling = Scheduling{});
    /// Stops the dispatcher if it still runs.
    ~MessageBus();
    MessageBus(const MessageBus&) = delete;
    MessageBus& operator=(const MessageBus&) = delete;

    /// Parses `text`, and queues it when it is a JSON object whose "to"
    /// member is an array. Any thread, at any time; never throws and never
    /// waits for a delivery.
    void send(std::string text) noexcept;

    /// Whether a dispatcher was started and not yet stopped.
    bool started() const;

    /// Messages delivered and discarded so far.
    MessageBusCounts counts() const
    {
        return {delivered_.load(std::memory_order_relaxed), discarded_.load(std::memory_order_relaxed)};
    }

    /// Starts the dispatcher. Returns false, and changes nothing, when one
    /// runs. Throws std::system_error when the thread cannot be created.
    bool start();

    /// Asks the dispatcher to end, wakes it and joins it. Messages still
    /// waiting stay queued for a later dispatcher. Does nothing when none
    /// runs. Must not be called from the dispatcher thread.
    void stop();

private:
    /// One element of a message's "to" array other than null.
    struct Recipient
    {
        std::string guid;
        /// Set when the element is no string: what reading it as one threw.
        std::exception_ptr refused;
    };
    struct Message
    {
        /// The "to" array as read at intake: the dispatcher reads the
        /// recipients without parsing again.
        std::vector<Recipient> to;
        /// The text exactly as the sender wrote it.
        std::string text;
    };
    /// Vectors, not lists: handing a batch over swaps the vectors' own
    /// fields, where a list would have the dispatcher write into nodes that
    /// the sender then frees, each a cache line fetched back.
    using Batch = std::vector<std::unique_ptr<Message>>;

    void dispatchLoop();
    void awaitBriefly();
    void deliverOne(const Message& message);

    // Laid out in cache lines by who writes them. What every sender writes
    // on every message (the lock, the batch it appends to, the batch it
    // releases) fills two lines, which each message moves from the
    // dispatcher's core to the sender's; what the dispatcher reads while it
    // spins, and what only it touches, lie apart. On a processor whose
    // cores are far apart each such move costs a sender about a fifth of
    // a microsecond, as much as parsing a tenth of a message.
    static constexpr std::size_t cacheLine = 64;

    Deliver deliver_;
    int (*const currentCore_)() noexcept;
    void (*const yield_)() noexcept;
    /// Serialises starting, stopping and testing the thread itself; the
    /// dispatcher never takes it, so holding it across the join is safe.
    mutable Mutex threadMutex_;
    /// Guards pending_, the hand-over of a batch and changes of running_.
    alignas(cacheLine) Mutex mutex_;
    /// Accepted and not yet taken, oldest first; at most maxPending + 1.
    Batch pending_ QRN_GUARDED_BY(mutex_);
    /// Batches the dispatcher is done with, released by the next sender, so
    /// that memory is mostly freed by the thread that allocated it.
    alignas(cacheLine) Batch retired_ QRN_GUARDED_BY(mutex_);
    /// True while the dispatcher waits on condition_ and no sender has
    /// woken it yet.
    bool sleeping_ QRN_GUARDED_BY(mutex_) = false;
    alignas(cacheLine) std::condition_variable condition_;
    /// The batch being delivered; only the dispatcher touches it.
    alignas(cacheLine) Batch delivering_;
    /// True while the dispatcher is to keep running; changed only under
    /// mutex_, so a stop cannot slip between the dispatcher's test and its
    /// wait.
    alignas(cacheLine) std::atomic<bool> running_{false};
    /// Set when waiting messages were discarded: the dispatcher abandons the
    /// rest of its batch.
    alignas(cacheLine) std::atomic<bool> dropped_{false};
    /// Whether pending_ may hold something: a hint read without the lock
    /// while the dispatcher spins.
    alignas(cacheLine) std::atomic<bool> hasPending_{false};
    /// The cores the dispatcher and the latest sender last ran on (-1:
    /// unknown), each written only when it changes. Hints: a sender and
    /// the dispatcher found on one core take turns instead of competing.
    std::atomic<int> dispatcherCore_{-1};
    std::atomic<int> senderCore_{-1};
    /// Written by the dispatcher alone, and by senders under the lock when
    /// they discard: each in a line of its own.
    alignas(cacheLine) std::atomic<std::uint64_t> delivered_{0};
    alignas(cacheLine) std::atomic<std::uint64_t> discarded_{0};
    /// Declared last: the thread goes before anything it uses.
    std::thread thread_ QRN_GUARDED_BY(threadMutex_);
};

} // namespace qrn
