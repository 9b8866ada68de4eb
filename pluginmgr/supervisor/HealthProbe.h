// The probes of the programs' reported addresses: a TCP connect, or an HTTP
// GET whose status line is read, each bounded by its own timeout from the
// connect to the status line. Every probe of the host runs on the one
// thread that steps them, on non-blocking sockets waited for together, so a
// program that never answers costs a socket, not a thread. Internal.
#pragma once

#include "supervisor/ProgramSettings.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qrn {

/// The probes in flight.
class HealthProbes
{
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    /// The most in flight at once; a probe that finds them all taken is
    /// started when one ends.
    static constexpr std::size_t maxInFlight = 64;

    struct Request
    {
        /// The caller's own key, given back with the result.
        std::uint64_t id = 0;
        HealthProbe::Kind kind = HealthProbe::Kind::tcp;
        std::string ip;
        unsigned short port = 0;
        /// The HTTP probe's path ("/" when empty).
        std::string path;
        std::chrono::milliseconds timeout{2000};
    };

    struct Result
    {
        std::uint64_t id = 0;
        /// Why it failed ("connection refused", "status 500", "no status
        /// line within 2 s"); empty when it passed.
        std::string failure;
    };

    HealthProbes();
    ~HealthProbes();
    HealthProbes(const HealthProbes&) = delete;
    HealthProbes& operator=(const HealthProbes&) = delete;

    /// Starts a probe at `now`. False, and nothing started, when maxInFlight
    /// are in flight. A probe that fails at once (an address that is no IP
    /// address, a connection refused at once) is among the next step's
    /// results.
    bool start(const Request& request, TimePoint now = std::chrono::steady_clock::now());

    std::size_t inFlight() const;

    /// Waits up to `wait` for the probes in flight to move on (less when one
    /// times out sooner, none when nothing is in flight and no result
    /// waits), and gives those that ended: passed, failed or timed out.
    std::vector<Result> step(std::chrono::milliseconds wait);

    /// The request line and headers an HTTP probe of `path` at `ip`:`port`
    /// sends.
    static std::string requestText(const std::string& path, const std::string& ip, unsigned short port);
    /// What the status line `line` says: empty when it is 2xx or 3xx, else
    /// why not.
    static std::string judgeStatusLine(const std::string& line);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace qrn
