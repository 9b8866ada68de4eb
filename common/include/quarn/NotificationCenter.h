// The process-wide notification center of the host.
#pragma once

#include <quarn/Observer.h>
#include <quarn/QuarnCommonExport.h>

#include <Poco/AbstractObserver.h>
#include <Poco/AutoPtr.h>
#include <Poco/Notification.h>
#include <Poco/NotificationCenter.h>
#include <Poco/Observer.h>
#include <Poco/SharedPtr.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace qrn {

/// A thin layer over `Poco::NotificationCenter::defaultCenter()` that keeps
/// one typed subscription per notification name.
///
/// postNotification() delivers synchronously, on the posting thread, to every
/// observer registered with Poco's default center. An observer that throws
/// stops that delivery and the exception reaches the poster.
class QRN_COMMON_API NotificationCenter
{
public:
    /// One subscription: the common observer object and the Poco adapter that
    /// is registered with Poco's default center on its behalf. The adapter
    /// holds a plain pointer to `observer`, so it must be removed from Poco's
    /// center before `observer` is released.
    // Exported on its own: a class-level dllexport does not reach nested classes.
    struct QRN_COMMON_API ObserverNode
    {
        Poco::SharedPtr<Poco::AbstractObserver> pocoObserver;
        std::shared_ptr<qrn::Observer> observer;

        ObserverNode() = default;
        ObserverNode(const ObserverNode&) = delete;
        ObserverNode& operator=(const ObserverNode&) = delete;
        /// Unregisters the adapter, then releases `observer` before
        /// `pocoObserver`.
        ~ObserverNode();
    };

    static NotificationCenter& defaultCenter();

    /// Subscribes `handler` to the notifications named `name` whose dynamic
    /// type is T; others are ignored. A later call for the same name replaces
    /// the earlier subscription: its adapter is unregistered before its
    /// observer is released, so there is only ever one live subscription per
    /// name.
    template <typename T>
    void addObserver(std::string name, std::function<void(T*)> handler);

    /// Posts through Poco's default center. Takes over the reference held by
    /// `notification`.
    void postNotification(Poco::AutoPtr<Poco::Notification> notification);

    /// Number of names with a subscription (for diagnostics and tests).
    std::size_t observerCount();

private:
    NotificationCenter() = default;

    /// Guards `observers_`; held for the whole of an addObserver call.
    std::mutex mutex_;
    /// One node per notification name.
    std::unordered_map<std::string, std::shared_ptr<ObserverNode>> observers_;
};

template <typename T>
void NotificationCenter::addObserver(std::string name, std::function<void(T*)> handler)
{
    // The node this call replaces is destroyed after the center's lock is
    // released. Its destructor unregisters its Poco adapter, which waits for
    // a delivery still running through it; that delivery must not need
    // anything held here.
    std::shared_ptr<ObserverNode> replaced;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto node = std::make_shared<ObserverNode>();
        Observer::Handler adapter = [handler](Poco::Notification* notification) {
            T* typed = dynamic_cast<T*>(notification);
            if (!typed || !handler)
                return;
            handler(typed);
        };
        node->observer = Observer::createInstance(name, std::move(adapter));
        node->pocoObserver = new Poco::Observer<Observer, Poco::Notification>(*node->observer, &Observer::handle);
        Poco::NotificationCenter::defaultCenter().addObserver(*node->pocoObserver);
        // From here on the node unregisters its adapter when it goes, also
        // if storing it throws.
        std::shared_ptr<ObserverNode>& slot = observers_[name];
        replaced = std::move(slot);
        slot = std::move(node);
    }
}

} // namespace qrn
