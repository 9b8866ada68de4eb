// The launches whose process has exited and been reaped (or was removed),
// whose marked processes the watch's next sweeps end.
#pragma once

#include <chrono>
#include <cstddef>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace qrn {

/// Guarded by the supervisor's table lock.
class ExitedLaunches
{
public:
    /// Hands what launch `launch` left behind to the next two sweeps: a
    /// process caught in the middle of an exec shows the first an empty
    /// environment.
    void add(unsigned long long launch);
    bool empty() const { return sweepsLeft.empty(); }
    /// Forgets every launch (stop ends what all of them left at once).
    void clear() { sweepsLeft.clear(); }
    /// When the last sweep ran.
    std::chrono::steady_clock::time_point lastSweep() const { return last; }

    /// The launches a sweep at `at` looks for, each counted as swept once;
    /// empty when there are none or the last sweep is less than `pace` ago.
    std::set<unsigned long long> sweep(std::chrono::steady_clock::time_point at,
                                       std::chrono::steady_clock::duration pace)
    {
        std::set<unsigned long long> launches;
        if (sweepsLeft.empty() || at - last < pace)
            return launches;
        for (auto it = sweepsLeft.begin(); it != sweepsLeft.end();)
        {
            launches.insert(it->first);
            it = --it->second == 0 ? sweepsLeft.erase(it) : std::next(it);
        }
        return launches;
    }
    /// The sweep that began at `at` is done.
    void swept(std::chrono::steady_clock::time_point at) { last = at; }

    /// The pids of `ended`, "1, 2, ..." with at most `most` of them: a crash
    /// loop of hundreds of programs would make one line of hundreds of pids.
    static std::string pidList(const std::vector<long>& ended, std::size_t most);

private:
    std::map<unsigned long long, int> sweepsLeft;
    std::chrono::steady_clock::time_point last;
};

} // namespace qrn
