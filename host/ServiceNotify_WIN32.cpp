// Windows has no NOTIFY_SOCKET: its service control manager talks to a
// service through the service API, which the host does not use. Nothing is
// sent, so nothing can wait.
#include "ServiceNotify.h"

namespace qrn {

class ServiceNotifier::Impl
{};

ServiceNotifier::ServiceNotifier() = default;

ServiceNotifier::~ServiceNotifier() = default;

bool ServiceNotifier::enabled() const
{
    return false;
}

void ServiceNotifier::ready(const std::string&)
{
}

void ServiceNotifier::reloading(const std::string&)
{
}

void ServiceNotifier::stopping(const std::string&)
{
}

} // namespace qrn
