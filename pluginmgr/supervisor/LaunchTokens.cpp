/*
 * Binds guids to running launches through secret tokens, so that one launch at a time holds a
 * guid. A launch gets its token from issue; a report's token leads through launchOf to the shared
 * LaunchReports, claim binds the guid, and accepted files the report. One mutex guards the three
 * maps, which change together: each token and each held guid names an id present in live, and the
 * live.at lookups rely on that.
 */
#include "supervisor/LaunchTokens.h"

#include "base/RandomToken.h"

#include <algorithm>

namespace qrn {

LaunchTokens::LaunchTokens(std::size_t maxBindings_) : maxBindings(maxBindings_)
{
}

LaunchTokens::Issued LaunchTokens::issue(const std::string& program, unsigned long long launch)
{
    Issued issued;
    issued.reports = std::make_shared<LaunchReports>(program, launch);
    // Drawn outside the lock: reading the system's source may take a while.
    issued.token = randomToken();
    MutexLock lock(mutex);
    // A launch id is never given twice; should one come again, its old
    // launch is over.
    const auto old = live.find(launch);
    // The old entry has to go first: emplace leaves an existing key alone, so the new token would
    // lead to the old reports.
    if (old != live.end())
        retireLocked(old);
    byToken[issued.token] = launch;
    live.emplace(launch, Live{issued.reports, issued.token, {}});
    return issued;
}

std::shared_ptr<LaunchReports> LaunchTokens::launchOf(const std::string& token) const
{
    MutexLock lock(mutex);
    const auto it = byToken.find(token);
    if (it == byToken.end())
        return nullptr;
    // The caller's pointer may outlive the entry in live, which is why claim and accepted check
    // again.
    return live.at(it->second).reports;
}

LaunchTokens::Claim LaunchTokens::claim(const std::string& guid, const std::shared_ptr<LaunchReports>& launch)
{
    Claim claim;
    MutexLock lock(mutex);
    const auto own = live.find(launch->launch);
    // Comparing the pointer as well as the id turns away a launch whose id has since been issued
    // again.
    if (own == live.end() || own->second.reports != launch)
    {
        claim.outcome = Claim::Outcome::retired;
        return claim;
    }
    const auto held = holderOfGuid.find(guid);
    if (held != holderOfGuid.end())
    {
        // A repeated claim by the holder adds nothing, so guids lists each guid once. It comes
        // before the limit check: with maxBindings 2 and both taken, a holder still passes while a
        // new guid gets full.
        if (held->second == launch->launch)
            return claim;
        claim.outcome = Claim::Outcome::taken;
        claim.holder = live.at(held->second).reports->program;
        return claim;
    }
    if (holderOfGuid.size() >= maxBindings)
    {
        claim.outcome = Claim::Outcome::full;
        return claim;
    }
    holderOfGuid.emplace(guid, launch->launch);
    own->second.guids.push_back(guid);
    claim.outcome = Claim::Outcome::bound;
    return claim;
}

void LaunchTokens::unclaim(const std::string& guid, const LaunchReports& launch)
{
    MutexLock lock(mutex);
    const auto held = holderOfGuid.find(guid);
    // A guid that has passed to another launch stays with it.
    if (held == holderOfGuid.end() || held->second != launch.launch)
        return;
    holderOfGuid.erase(held);
    const auto own = live.find(launch.launch);
    if (own != live.end())
    {
        auto& guids = own->second.guids;
        guids.erase(std::remove(guids.begin(), guids.end(), guid), guids.end());
    }
}

void LaunchTokens::accepted(const std::shared_ptr<LaunchReports>& launch, const std::string& guid,
                            const std::string& ip, unsigned short port)
{
    MutexLock lock(mutex);
    // Under this lock, so that a retire cannot come between the check and
    // the filing and leave a dead launch holding a guid in its reports.
    const auto own = live.find(launch->launch);
    if (own == live.end() || own->second.reports != launch)
        return;
    // Takes the reports' own mutex inside this one; retireLocked does so in the same order.
    launch->reported(guid, ip, port);
}

std::string LaunchTokens::holderOf(const std::string& guid) const
{
    MutexLock lock(mutex);
    const auto held = holderOfGuid.find(guid);
    if (held == holderOfGuid.end())
        return std::string();
    return live.at(held->second).reports->program;
}

std::vector<std::pair<std::string, std::string>> LaunchTokens::holders() const
{
    std::vector<std::pair<std::string, std::string>> out;
    MutexLock lock(mutex);
    out.reserve(holderOfGuid.size());
    for (const auto& held : holderOfGuid)
        out.emplace_back(held.first, live.at(held.second).reports->program);
    return out;
}

void LaunchTokens::retire(const std::shared_ptr<LaunchReports>& launch)
{
    if (!launch)
        return;
    MutexLock lock(mutex);
    const auto it = live.find(launch->launch);
    if (it != live.end() && it->second.reports == launch)
        retireLocked(it);
}

void LaunchTokens::retireAll()
{
    MutexLock lock(mutex);
    // Each pass takes begin() afresh, since retireLocked erases the entry and invalidates its
    // iterator.
    while (!live.empty())
        retireLocked(live.begin());
}

// The caller must hold the mutex. The entry in live goes last, because its guids and token are
// needed to clear the other maps.
void LaunchTokens::retireLocked(std::unordered_map<unsigned long long, Live>::iterator it)
{
    for (const std::string& guid : it->second.guids)
    {
        holderOfGuid.erase(guid);
        it->second.reports->release(guid);
    }
    byToken.erase(it->second.token);
    live.erase(it);
}

std::size_t LaunchTokens::liveLaunches() const
{
    MutexLock lock(mutex);
    return live.size();
}

std::size_t LaunchTokens::heldGuids() const
{
    MutexLock lock(mutex);
    return holderOfGuid.size();
}

} // namespace qrn
