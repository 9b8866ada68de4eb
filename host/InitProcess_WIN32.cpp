// Windows has no PID 1 and no zombies: a process's exit code stays with its
// handle, and nothing is left to reap.
#include "InitProcess.h"

namespace qrn {

void becomeInitWhenPid1()
{
}

} // namespace qrn
