// Waiting for the operator's requests: shut the host down, or reload the
// microservices folder.
#pragma once

#include "base/SignalName.h"

#include <string>

namespace qrn {

/// What the host does with a signal it received.
enum class SignalAction
{
    Stop,   ///< shut down in order
    Reload, ///< bring the launched microservices in line with their folder
    Ignore, ///< log it and go on
};

/// Installs the handlers; call before any thread is started.
void installTerminationHandlers();

/// What waitForSignal returns when the host itself asked to stop
/// (requestStopFromWithin): no signal has this number.
inline constexpr int stopRequestedWithin = -1;

/// Blocks until one of the handled signals arrives and returns its number
/// (on Windows: Ctrl-C as SIGINT; Ctrl-Break, closing the console and system
/// shutdown as SIGTERM); or, when `stopFile` is not empty, until that file
/// exists, and returns 0; or until requestStopFromWithin() is called, and
/// returns stopRequestedWithin.
int waitForSignal(const std::string& stopFile = std::string());

/// Wakes waitForSignal with stopRequestedWithin, as a signal would: for a
/// part of the host that finds it must stop (a critical program failed).
/// Never blocks, takes no lock; any thread, after installTerminationHandlers.
void requestStopFromWithin();

/// What the host does with signal `sig` (0: the stop file, and
/// stopRequestedWithin: a stop).
SignalAction actionFor(int sig);

/// Ends the process at once with `code`: no destructor, no exit handler,
/// no library's detach code runs (on Windows those would meet threads that
/// are still held inside a call).
[[noreturn]] void exitAtOnce(int code);

/// True when `stopFile` is given and exists. Shared by both platforms' wait.
bool stopFileExists(const std::string& stopFile);

} // namespace qrn
