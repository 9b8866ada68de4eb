/*
 * Reads the soft RLIMIT_NOFILE limit, reporting a failed query the same way as an unlimited one.
 */
#include "OpenFileLimit.h"

#include <limits>

#include <sys/resource.h>

namespace qrn {

std::size_t openFileLimit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return std::numeric_limits<std::size_t>::max();
    return static_cast<std::size_t>(limit.rlim_cur);
}

} // namespace qrn
