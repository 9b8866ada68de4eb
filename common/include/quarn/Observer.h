// A named observer that forwards notifications to a function.
#pragma once

#include <quarn/QuarnCommonExport.h>

#include <functional>
#include <memory>
#include <string>

namespace Poco {
class Notification;
}

namespace qrn {

/// Receives notifications from Poco's default notification center (through a
/// `Poco::Observer<qrn::Observer, Poco::Notification>` bound to handle()) and
/// passes those whose `name()` equals the observer's name to its function.
///
/// The function runs on the thread that posted the notification. An
/// exception that leaves it reaches that poster.
class QRN_COMMON_API Observer
{
public:
    using Handler = std::function<void(Poco::Notification*)>;

    static std::shared_ptr<Observer> createInstance(std::string name, Handler handler);

    /// Called by Poco's observer adapter, which hands over one reference to
    /// the notification; handle() releases it, whatever the function does.
    void handle(Poco::Notification* notification);

    const std::string& name() const { return name_; }

private:
    Observer(std::string name, Handler handler);

    std::string name_;
    Handler handler_;
};

} // namespace qrn
