/*
 * Gives LocalTimeText its calendar fields and UTC offset through the reentrant C calls.
 */
#include "base/TimeText.h"

namespace qrn::timetext {

bool toUtc(std::time_t t, std::tm& out)
{
    return gmtime_r(&t, &out) != nullptr;
}

long utcOffsetAt(std::time_t t)
{
    std::tm local{};
    // On failure, offset 0 makes the line show UTC.
    if (!localtime_r(&t, &local))
        return 0;
    return static_cast<long>(local.tm_gmtoff);
}

} // namespace qrn::timetext
