/*
 * Counts launches in one process-wide atomic; the first id is 1.
 */
#include "supervisor/SupervisorMark.h"

#include <atomic>

namespace qrn {

unsigned long long newLaunchId()
{
    static std::atomic<unsigned long long> last{0};
    return ++last;
}

} // namespace qrn
