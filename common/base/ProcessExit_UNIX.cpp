/*
 * Answers false, so detachAtExit never detaches here and its callers go on.
 */
#include "base/ProcessExit.h"

namespace qrn {

bool processIsExiting()
{
    return false;
}

} // namespace qrn
