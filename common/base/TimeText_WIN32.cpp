#include "base/TimeText.h"

namespace qrn::timetext {

bool toUtc(std::time_t t, std::tm& out)
{
    return gmtime_s(&out, &t) == 0;
}

long utcOffsetAt(std::time_t t)
{
    // No tm_gmtoff here: the local date and time read back as if in UTC,
    // less t (the Windows C library knows no leap seconds).
    std::tm local{};
    if (localtime_s(&local, &t) != 0)
        return 0;
    return static_cast<long>(_mkgmtime(&local) - t);
}

} // namespace qrn::timetext
