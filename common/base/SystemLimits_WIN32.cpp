#include "base/SystemLimits.h"

#include <limits>
#include <thread>

namespace qrn {

std::size_t openFileLimit()
{
    // Sockets are kernel handles, bounded by memory rather than by a
    // per-process count the program could read.
    return std::numeric_limits<std::size_t>::max();
}

std::size_t usableCores()
{
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : n;
}

void releaseFreeMemory()
{
    // The Windows heap decommits free pages by itself.
}

} // namespace qrn
