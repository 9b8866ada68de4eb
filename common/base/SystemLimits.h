// What the system lets the process use, and giving memory back to it, per
// platform. Internal to QuarnCommon.
#pragma once

#include <cstddef>

namespace qrn {

/// How many files (sockets included) the process may have open; the largest
/// size_t where the system sets no such limit.
std::size_t openFileLimit();

/// The cores the process may run on (its affinity, where the system has
/// one), at least 1.
std::size_t usableCores();

/// Hands memory the allocator holds free back to the system, where the
/// allocator keeps it otherwise (glibc's does, in every arena).
void releaseFreeMemory();

} // namespace qrn
