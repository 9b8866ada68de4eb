/*
 * Linux's sched_getcpu itself returns -1 on failure, matching the fallback elsewhere.
 */
#include "pluginhost/CurrentCore.h"

#include <sched.h>

namespace qrn {

int currentCore() noexcept
{
#if defined(__linux__)
    return ::sched_getcpu();
#else
    return -1;
#endif
}

} // namespace qrn
