// Whether the process is being torn down by the system.
#pragma once

namespace qrn {

/// True while Windows runs the libraries' exit code after ExitProcess: every
/// other thread has already been ended, so joining one, or taking a lock one
/// of them may have held, would wait forever. Always false elsewhere, where
/// static objects are destroyed while the threads still run.
bool processIsExiting();

} // namespace qrn
