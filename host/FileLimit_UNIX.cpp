#include "FileLimit.h"

#include <sys/resource.h>

namespace qrn {

void raiseOpenFileLimit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max)
        return;
    // An unlimited hard limit would invite a soft one no table can hold.
    constexpr rlim_t enough = 1 << 20;
    limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? enough : limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

} // namespace qrn
