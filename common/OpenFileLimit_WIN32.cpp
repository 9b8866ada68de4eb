#include "OpenFileLimit.h"

#include <limits>

namespace qrn {

std::size_t openFileLimit()
{
    // Sockets are kernel handles, bounded by memory rather than by a
    // per-process count the program could read.
    return std::numeric_limits<std::size_t>::max();
}

} // namespace qrn
