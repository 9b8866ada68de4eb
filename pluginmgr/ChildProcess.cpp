/*
 * Polls a process's exit code without blocking.
 */
#include "ChildProcess.h"

namespace qrn {

int exitCodeOf(MSProcess& record)
{
    // POSIX lets a child be reaped only once.
    if (record.exitCode == -1)
        record.exitCode = record.handle.tryWait();
    return record.exitCode;
}

} // namespace qrn
