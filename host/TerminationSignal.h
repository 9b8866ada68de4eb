// Waiting for the operator's request to shut the host down.
#pragma once

namespace qrn {

/// Installs the handlers; call before any thread is started.
void installTerminationHandlers();

/// Blocks until SIGINT or SIGTERM (Ctrl-C or Ctrl-Break, closing the console
/// on Windows) arrives; returns the signal number.
int waitForTermination();

} // namespace qrn
