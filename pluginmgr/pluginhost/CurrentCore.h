// Which core the calling thread runs on. Internal to the library.
#pragma once

namespace qrn {

/// The number of the core the calling thread is running on at this moment,
/// or -1 when the system cannot tell. A hint only: the thread may move at
/// any time. Cheap enough to ask on every message (no system call on Linux
/// or Windows).
int currentCore() noexcept;

} // namespace qrn
