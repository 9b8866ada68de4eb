// The launches' own report tokens, and which launch holds which guid: what
// lets a report name the program that sent it. Internal to the supervisor.
//
// It has its own lock, taken by the report route on the server's event
// loops and by the launches and the watch under the supervisor's table lock
// (that lock comes first; this one never waits for it): a report never waits
// for a launch.
#pragma once

#include "supervisor/LaunchReports.h"

#include <quarn/ThreadSafety.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qrn {

/// The variable a launch finds its token in (the host's shared token has
/// the same name, so a microservice that sends it needs no change).
inline constexpr char reportTokenVariable[] = "QUARN_REPORT_TOKEN";

class LaunchTokens
{
public:
    /// At most this many guids are held at once (each launch may hold
    /// several): a program that reports guid after guid must not make the
    /// host grow without end.
    explicit LaunchTokens(std::size_t maxBindings);
    LaunchTokens(const LaunchTokens&) = delete;
    LaunchTokens& operator=(const LaunchTokens&) = delete;

    /// See MSManager::setLaunchTokens. Off, nothing is issued and the route
    /// asks nothing of the table. Any thread.
    void setEnabled(bool on) { enabled_ = on; }
    bool enabled() const { return enabled_; }

    /// A launch about to start: its reports, and the token it is given.
    struct Issued
    {
        std::shared_ptr<LaunchReports> reports;
        std::string token;
    };
    /// A new token for launch `launch` of `program`, live until retire().
    /// Throws when the system gives no random bytes.
    Issued issue(const std::string& program, unsigned long long launch) QRN_EXCLUDES(mutex);

    /// The live launch whose token is `token`; null when none (never issued,
    /// or its launch retired).
    std::shared_ptr<LaunchReports> launchOf(const std::string& token) const QRN_EXCLUDES(mutex);

    /// What a launch's report of a guid found.
    struct Claim
    {
        enum class Outcome
        {
            held,    ///< the launch held it already
            bound,   ///< it was free, and the launch holds it now
            taken,   ///< another launch holds it (`holder` names its program)
            full,    ///< it was free, but the table holds the most guids it may
            retired, ///< the launch was retired meanwhile
        };
        Outcome outcome = Outcome::held;
        std::string holder;
    };
    /// Binds `guid` to `launch` unless another launch holds it.
    Claim claim(const std::string& guid, const std::shared_ptr<LaunchReports>& launch) QRN_EXCLUDES(mutex);
    /// Undoes a claim that bound `guid` for a report refused after it (the
    /// table of records had no room).
    void unclaim(const std::string& guid, const LaunchReports& launch) QRN_EXCLUDES(mutex);
    /// Files an accepted report of `guid` (which `launch` claimed) in the
    /// launch's reports, unless the launch was retired meanwhile.
    void accepted(const std::shared_ptr<LaunchReports>& launch, const std::string& guid, const std::string& ip,
                  unsigned short port) QRN_EXCLUDES(mutex);

    /// The program whose launch holds `guid`; empty when none does.
    std::string holderOf(const std::string& guid) const QRN_EXCLUDES(mutex);
    /// Every held guid with its program's name.
    std::vector<std::pair<std::string, std::string>> holders() const QRN_EXCLUDES(mutex);

    /// The launch is over (its exit seen, or it was stopped or removed): its
    /// token is dead and its guids are free. A launch retired already, or
    /// null, is left as it is.
    void retire(const std::shared_ptr<LaunchReports>& launch) QRN_EXCLUDES(mutex);
    /// Retires every launch (the supervisor stops).
    void retireAll() QRN_EXCLUDES(mutex);

    /// Live launches, and guids held, for the tests.
    std::size_t liveLaunches() const QRN_EXCLUDES(mutex);
    std::size_t heldGuids() const QRN_EXCLUDES(mutex);

private:
    struct Live
    {
        std::shared_ptr<LaunchReports> reports;
        std::string token;
        std::vector<std::string> guids;
    };
    void retireLocked(std::unordered_map<unsigned long long, Live>::iterator it) QRN_REQUIRES(mutex);

    const std::size_t maxBindings;
    std::atomic<bool> enabled_{false};
    mutable Mutex mutex;
    /// By launch id.
    std::unordered_map<unsigned long long, Live> live QRN_GUARDED_BY(mutex);
    /// Token -> launch id. The lookup compares a guess only with the tokens
    /// of its hash bucket, a few at most, of 256 random bits each: what its
    /// time could tell is no help in guessing one.
    std::unordered_map<std::string, unsigned long long> byToken QRN_GUARDED_BY(mutex);
    /// Guid -> the launch id that holds it.
    std::unordered_map<std::string, unsigned long long> holderOfGuid QRN_GUARDED_BY(mutex);
};

} // namespace qrn
