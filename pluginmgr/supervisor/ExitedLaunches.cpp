/*
 * Keeps launches for the coming sweeps and writes out pids, shortened.
 */
#include "supervisor/ExitedLaunches.h"

namespace qrn {

void ExitedLaunches::add(unsigned long long launch)
{
    sweepsLeft[launch] = 2;
}

std::string ExitedLaunches::pidList(const std::vector<long>& ended, std::size_t most)
{
    std::string pids;
    for (std::size_t i = 0; i < ended.size() && i < most; ++i)
        pids += (pids.empty() ? "" : ", ") + std::to_string(ended[i]);
    // With `most` 2, pids 4, 5 and 6 give "4, 5, ...".
    if (ended.size() > most)
        pids += ", ...";
    return pids;
}

} // namespace qrn
