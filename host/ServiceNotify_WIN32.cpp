// Windows has no NOTIFY_SOCKET: its service control manager talks to a
// service through the service API, which the host does not use.
#include "ServiceNotify.h"

namespace qrn {

ServiceNotifier::ServiceNotifier() = default;

ServiceNotifier::~ServiceNotifier() = default;

void ServiceNotifier::ready(const std::string&)
{
}

void ServiceNotifier::reloading(const std::string&)
{
}

void ServiceNotifier::stopping(const std::string&)
{
}

void ServiceNotifier::send(const std::string&)
{
}

} // namespace qrn
