// quarn-host as the first process of a container (PID 1 of a pid
// namespace). Every process orphaned in the namespace becomes PID 1's child
// and stays a zombie until PID 1 waits for it; the host's supervisor waits
// only for the pids it launched, and POCO for its own, so the host itself
// cannot reap what it did not start without taking exit codes from them.
#pragma once

namespace qrn {

/// When the process is PID 1: forks, and returns in the child, which runs
/// the host as it always does (in a process group of its own, in the
/// terminal's foreground when there is one). The parent never returns: it
/// stays PID 1 as a small init that passes SIGTERM, SIGINT, SIGQUIT, SIGHUP,
/// SIGUSR1 and SIGUSR2 on to the host, reaps every child the namespace gives
/// it, and once the host has exited kills what is left in the namespace,
/// reaps it, and exits with the host's exit code (128 + the signal when a
/// signal ended the host). Elsewhere, and on Windows, does nothing. Call it
/// first in main(), before any thread, file or socket exists.
void becomeInitWhenPid1();

} // namespace qrn
