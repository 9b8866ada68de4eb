// The host's limit on open files.
#pragma once

namespace qrn {

/// Raises the soft limit on open files to the hard one, where the system has
/// such limits. Launched programs inherit it.
void raiseOpenFileLimit();

} // namespace qrn
