// Windows: each launch runs in a job object of its own, which holds what the
// program starts and ends it when terminated or when its last handle closes
// (the host gone, killed or not). Nothing strays, so nothing is looked for.
#include "supervisor/SupervisorMark.h"

namespace qrn {

std::size_t endLeftByDeadHosts(const std::string&)
{
    return 0;
}

std::vector<long> endLaunches(const std::set<unsigned long long>&)
{
    return {};
}

std::size_t endStrays()
{
    return 0;
}

} // namespace qrn
