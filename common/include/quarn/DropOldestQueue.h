// qrn::DropOldestQueue: a bounded queue between threads that, when full,
// drops its oldest items, never the one pushed last.
//
// For a consumer thread that may fall behind producers which must never
// wait for it: under overload the consumer sees the newest items and the
// memory held stays bounded.
//
//     qrn::DropOldestQueue<std::string> queue(1024);
//     // producer, any thread:
//     const auto pushed = queue.push(std::move(message));   // pushed.dropped: oldest lost now
//     // consumer thread:
//     std::string next;
//     while (queue.pop(next)) handle(next);                  // false once closed
//     // owner, at the end:
//     queue.close();                                         // wakes the consumer
//
// Header only; adds no symbol to either library.
#pragma once

#include <quarn/ThreadSafety.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <optional>
#include <utility>

namespace qrn {

/// The cost of an item when only the number of items is bounded: 1 each.
struct DropOldestUnitCost
{
    template <typename T>
    std::size_t operator()(const T&) const noexcept
    {
        return 1;
    }
};

/// A FIFO queue bounded by the number of items it holds and, optionally, by
/// the sum of their costs (bytes, for example). A push() that takes it past
/// either bound drops the oldest items until it is within both again; every
/// item that never reaches pop() is counted in dropped(): pushed out by a
/// newer one, pushed after close(), or still waiting at close().
///
/// `Cost` is a function object, `std::size_t(const T&)`, asked once when an
/// item goes in and once when it leaves; it must give the same answer both
/// times. An item that costs more than the cost bound by itself pushes out
/// everything, itself included: a caller that must not lose everything
/// waiting refuses such items before push().
///
/// Threads. Any number of producers and consumers, any thread; every call
/// holds the queue's own lock only while it moves items. An item a push()
/// pushes out is destroyed after the lock is let go (of several at once,
/// under a cost bound, the last one). push() touches nothing of the queue
/// once its item can be popped, so a consumer may destroy the queue's owner
/// as soon as pop() has handed it that item.
template <typename T, typename Cost = DropOldestUnitCost>
class DropOldestQueue
{
public:
    /// Read as "no bound on the cost".
    static constexpr std::size_t noCostBound = std::numeric_limits<std::size_t>::max();

    /// What one push() did.
    struct Pushed
    {
        /// False once the queue is closed: the item was dropped (and counted).
        bool accepted = false;
        /// Items dropped by this push: the oldest ones pushed out, or the
        /// item itself when not accepted.
        std::size_t dropped = 0;
        /// dropped() just after this push.
        std::uint64_t droppedSoFar = 0;
    };

    /// `maxItems` is the bound on the items waiting (0 is read as 1);
    /// `maxCost` the bound on the sum of their costs.
    explicit DropOldestQueue(std::size_t maxItems, std::size_t maxCost = noCostBound, Cost cost = Cost())
        : maxItems_(maxItems > 0 ? maxItems : 1), maxCost_(maxCost), cost_(std::move(cost))
    {
    }

    DropOldestQueue(const DropOldestQueue&) = delete;
    DropOldestQueue& operator=(const DropOldestQueue&) = delete;

    /// Queues `item` at the back and wakes one waiting pop(); if the queue
    /// then holds more than either bound allows, drops the oldest items until
    /// it does not. Never waits for a consumer, only for the lock. After
    /// close(), drops `item`.
    Pushed push(T item) { return emplace(std::move(item)); }

    /// push() of the item made of `args`, built in place; after close(),
    /// none is built.
    template <typename... Args>
    Pushed emplace(Args&&... args)
    {
        // Declared before the lock, destroyed after it is released: a
        // consumer may be waiting for the lock. Of several items pushed out
        // at once (a cost bound), the others go under the lock.
        std::optional<T> pushedOut;
        Pushed result;
        MutexLock lock(mutex_);
        if (closed_)
        {
            result.dropped = 1;
            result.droppedSoFar = ++dropped_;
            return result;
        }
        items_.emplace_back(std::forward<Args>(args)...);
        costHeld_ += cost_(items_.back());
        while (!items_.empty() && (items_.size() > maxItems_ || costHeld_ > maxCost_))
        {
            costHeld_ -= cost_(items_.front());
            pushedOut = std::move(items_.front());
            items_.pop_front();
            ++result.dropped;
        }
        dropped_ += result.dropped;
        result.accepted = true;
        result.droppedSoFar = dropped_.load();
        // Under the lock: once it is released, a consumer may take the item
        // and destroy the queue's owner.
        itemsChanged_.notify_one();
        return result;
    }

    /// Counts `count` items its owner dropped itself (refused before push(),
    /// for example) in dropped(), and returns the new dropped().
    std::uint64_t countDropped(std::uint64_t count = 1)
    {
        MutexLock lock(mutex_);
        return dropped_ += count;
    }

    /// Waits for an item and moves the oldest into `item`; false, at once,
    /// once the queue is closed (items still waiting then are not handed
    /// out). `droppedSoFar`, when given, gets dropped() as it was when the
    /// item was taken.
    bool pop(T& item, std::uint64_t* droppedSoFar = nullptr)
    {
        UniqueLock lock(mutex_);
        itemsChanged_.wait(lock.native(), [this]() QRN_REQUIRES(mutex_) { return closed_ || !items_.empty(); });
        if (closed_)
            return false;
        costHeld_ -= cost_(items_.front());
        item = std::move(items_.front());
        items_.pop_front();
        if (droppedSoFar != nullptr)
            *droppedSoFar = dropped_.load();
        return true;
    }

    /// Ends the queue: pop() returns false from now on, waiting ones at once,
    /// and later push() calls drop their item. The items still waiting are
    /// dropped (and counted): moved into `*left` when it is given (replacing
    /// what it held), for the caller to destroy outside the lock, destroyed
    /// here under the lock otherwise. Later calls find nothing more.
    void close(std::deque<T>* left = nullptr)
    {
        {
            MutexLock lock(mutex_);
            closed_ = true;
            dropped_ += items_.size();
            if (left != nullptr)
                left->swap(items_);
            items_.clear();
            costHeld_ = 0;
        }
        itemsChanged_.notify_all();
    }

    /// Items waiting now.
    std::size_t size() const
    {
        MutexLock lock(mutex_);
        return items_.size();
    }
    /// The sum of the costs of the items waiting now.
    std::size_t cost() const
    {
        MutexLock lock(mutex_);
        return costHeld_;
    }
    /// True once close() was called.
    bool closed() const
    {
        MutexLock lock(mutex_);
        return closed_;
    }
    /// Items that never reached pop() so far (see the class). No lock.
    std::uint64_t dropped() const noexcept { return dropped_.load(); }
    /// The bound on the number of items (at least 1).
    std::size_t maxItems() const noexcept { return maxItems_; }
    /// The bound on the sum of the costs; noCostBound for none.
    std::size_t maxCost() const noexcept { return maxCost_; }

private:
    const std::size_t maxItems_;
    const std::size_t maxCost_;
    const Cost cost_;

    mutable Mutex mutex_;
    std::condition_variable itemsChanged_;
    std::deque<T> items_ QRN_GUARDED_BY(mutex_);
    std::size_t costHeld_ QRN_GUARDED_BY(mutex_) = 0;
    bool closed_ QRN_GUARDED_BY(mutex_) = false;
    // Written under the lock; atomic so that dropped() needs none.
    std::atomic<std::uint64_t> dropped_{0};
};

} // namespace qrn
