/*
 * A posted notification goes straight to Poco's default center, where a node's destructor also
 * deregisters its Poco observer; the list counted here is read under the mutex.
 */
#include <quarn/NotificationCenter.h>

#include <quarn/Observer.h>

#include <Poco/NotificationCenter.h>

namespace qrn {

NotificationCenter::ObserverNode::~ObserverNode()
{
    // Deregistering needs the Poco observer alive, so it precedes both resets.
    if (pocoObserver)
        Poco::NotificationCenter::defaultCenter().removeObserver(*pocoObserver);
    observer.reset();
    pocoObserver.reset();
}

NotificationCenter& NotificationCenter::defaultCenter()
{
    static NotificationCenter center;
    return center;
}

void NotificationCenter::postNotification(Poco::AutoPtr<Poco::Notification> notification)
{
    Poco::NotificationCenter::defaultCenter().postNotification(notification);
}

std::size_t NotificationCenter::observerCount()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return observers_.size();
}

} // namespace qrn
