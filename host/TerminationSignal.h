// Waiting for the operator's request to shut the host down.
#pragma once

#include <string>

namespace qrn {

/// Installs the handlers; call before any thread is started.
void installTerminationHandlers();

/// Blocks until SIGINT or SIGTERM (Ctrl-C or Ctrl-Break, closing the console
/// on Windows) arrives, and returns the signal number; or, when `stopFile` is
/// not empty, until that file exists, and returns 0.
int waitForTermination(const std::string& stopFile = std::string());

/// True when `stopFile` is given and exists. Shared by both platforms' wait.
bool stopFileExists(const std::string& stopFile);

} // namespace qrn
