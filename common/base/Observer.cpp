#include <quarn/Observer.h>

#include <Poco/AutoPtr.h>
#include <Poco/Notification.h>

namespace qrn {

std::shared_ptr<Observer> Observer::createInstance(std::string name, Handler handler)
{
    return std::shared_ptr<Observer>(new Observer(std::move(name), std::move(handler)));
}

Observer::Observer(std::string name, Handler handler) : name_(std::move(name)), handler_(std::move(handler))
{
}

void Observer::handle(Poco::Notification* notification)
{
    // Poco::Observer duplicated the notification before calling us; taking it
    // into an AutoPtr without another duplicate balances that.
    Poco::AutoPtr<Poco::Notification> owned(notification);
    if (!notification || !handler_ || notification->name() != name_)
        return;
    handler_(notification);
}

} // namespace qrn
