#include "FileLimit.h"

namespace qrn {

void raiseOpenFileLimit()
{
    // Sockets are kernel handles, bounded by memory, not by a limit to raise.
}

} // namespace qrn
