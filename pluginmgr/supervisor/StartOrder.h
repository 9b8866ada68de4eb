// The start order of the programs: which program's first launch waits for
// which others, the cycles and unknown names among them, and when a program
// waited for counts as up. Pure: no clock, no process, no lock; the
// supervisor's part (ProgramOrder.cpp) gives it what it sees. Internal.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qrn {

/// One listed program as the start order sees it.
struct OrderedProgram
{
    std::string path;
    /// Its settings' `after`, as written.
    std::vector<std::string> after;
};

/// What the start order of a set of programs comes to.
struct StartPlan
{
    /// For each program (same index as given), the paths of the programs it
    /// waits for: its `after` resolved, without names that name no program
    /// (or several), and empty for a program in a cycle.
    std::vector<std::vector<std::string>> waitsFor;
    /// Whether each program is in a cycle (and so ignores its `after`).
    std::vector<bool> inCycle;
    /// One error line a cycle: "start order of microservices has a cycle:
    /// a -> b -> a; launched in listed order", by the programs' names.
    std::vector<std::string> cycles;
    /// The programs of each cycle (indexes, as given), in listed order.
    std::vector<std::vector<std::size_t>> cycleMembers;
    /// One warning an `after` name that names no program, or several:
    /// "start order of microservice a: no microservice named x, not waited
    /// for". `warnedBy` gives the index of the program whose `after` it is.
    std::vector<std::string> unknown;
    std::vector<std::size_t> warnedBy;
};

/// Resolves the start order of `programs` (all the supervisor lists, in
/// listed order), whose folder is `folder`. A name that is a path below the
/// folder names that program even where its file name would name several.
StartPlan planStartOrder(const std::vector<OrderedProgram>& programs, const std::string& folder);

/// What a program waited for shows of itself.
struct DependencyView
{
    /// Its process runs.
    bool running = false;
    /// Its settings do not say it never reports ([report] expected = false).
    bool reports = true;
    /// The supervisor gives launch tokens, so that a report of its current
    /// launch can be told apart from any other.
    bool tokens = false;
    /// Reports of its current launch so far.
    std::uint64_t reportsSinceLaunch = 0;
};

/// Whether a program waited for is up: it runs and, when it reports and
/// its reports can be told apart, its current launch has reported. Without
/// launch tokens, or for a program that never reports, running is enough.
bool isUp(const DependencyView& dependency);

/// Whether a waiting program's first launch is due now.
enum class OrderVerdict
{
    wait,     ///< something it waits for is not up, and its timeout has not passed
    met,      ///< everything it waits for is up
    timedOut, ///< its timeout passed first: launched anyway, with a warning
};

/// `notUp` of its dependencies are not up; it has waited `waited` of its
/// `timeout`.
OrderVerdict orderVerdict(std::size_t notUp, std::chrono::milliseconds waited, std::chrono::milliseconds timeout);

} // namespace qrn
