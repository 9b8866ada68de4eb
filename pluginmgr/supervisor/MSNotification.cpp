/*
 * Keeps construction and destruction out of line; the name is a fixed literal.
 */
#include <quarn/MSNotification.h>

namespace qrn {

MSNotification::MSNotification() = default;
MSNotification::~MSNotification() = default;

std::string MSNotification::name() const
{
    return "MSNotification";
}

} // namespace qrn
