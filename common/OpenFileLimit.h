// The process's limit on open files, per platform. Internal to QuarnCommon.
#pragma once

#include <cstddef>

namespace qrn {

/// How many files (sockets included) the process may have open; the largest
/// size_t where the system sets no such limit.
std::size_t openFileLimit();

} // namespace qrn
