#include "supervisor/StartOrder.h"

#include "supervisor/ProgramNames.h"

#include <algorithm>
#include <deque>
#include <functional>
#include <map>

namespace qrn {

namespace {

/// The program `name` names among `programs`: a path below the folder wins
/// over a file name; -1 for none, -2 for several.
long resolve(const std::string& name, const std::vector<OrderedProgram>& programs, const std::string& folder)
{
    std::string asGiven = name;
    std::replace(asGiven.begin(), asGiven.end(), '\\', '/');
    long found = -1;
    for (std::size_t i = 0; i < programs.size(); ++i)
    {
        if (pathBelowPrograms(programs[i].path, folder) == asGiven)
            return static_cast<long>(i);
        if (namesProgram(name, programs[i].path, folder))
            found = found == -1 ? static_cast<long>(i) : -2;
    }
    return found;
}

/// The strongly connected parts of the graph `edges` (Tarjan's), each in
/// the order its members were found; a part of one member without an edge
/// to itself is no cycle and left out.
std::vector<std::vector<std::size_t>> cyclesOf(const std::vector<std::vector<std::size_t>>& edges)
{
    const std::size_t count = edges.size();
    std::vector<long> index(count, -1);
    std::vector<long> low(count, 0);
    std::vector<bool> onStack(count, false);
    std::vector<std::size_t> stack;
    std::vector<std::vector<std::size_t>> parts;
    long next = 0;
    // Recursion as deep as the longest chain of `after`: a few programs.
    std::function<void(std::size_t)> visit = [&](std::size_t v) {
        index[v] = low[v] = next++;
        stack.push_back(v);
        onStack[v] = true;
        for (std::size_t w : edges[v])
        {
            if (index[w] == -1)
            {
                visit(w);
                low[v] = std::min(low[v], low[w]);
            }
            else if (onStack[w])
                low[v] = std::min(low[v], index[w]);
        }
        if (low[v] != index[v])
            return;
        std::vector<std::size_t> part;
        std::size_t w = 0;
        do
        {
            w = stack.back();
            stack.pop_back();
            onStack[w] = false;
            part.push_back(w);
        } while (w != v);
        const bool selfLoop = std::find(edges[v].begin(), edges[v].end(), v) != edges[v].end();
        if (part.size() > 1 || selfLoop)
            parts.push_back(std::move(part));
    };
    for (std::size_t v = 0; v < count; ++v)
        if (index[v] == -1)
            visit(v);
    return parts;
}

/// A shortest way round the cycle through `start` within `part`, `start`
/// first and last.
std::vector<std::size_t> wayRound(std::size_t start, const std::vector<std::size_t>& part,
                                  const std::vector<std::vector<std::size_t>>& edges)
{
    std::map<std::size_t, std::size_t> cameFrom;
    std::deque<std::size_t> queue{start};
    const auto inPart = [&](std::size_t v) { return std::find(part.begin(), part.end(), v) != part.end(); };
    while (!queue.empty())
    {
        const std::size_t v = queue.front();
        queue.pop_front();
        for (std::size_t w : edges[v])
        {
            if (!inPart(w))
                continue;
            if (w == start)
            {
                std::vector<std::size_t> way{start};
                for (std::size_t at = v; at != start; at = cameFrom[at])
                    way.push_back(at);
                way.push_back(start);
                std::reverse(way.begin(), way.end());
                return way;
            }
            if (cameFrom.emplace(w, v).second)
                queue.push_back(w);
        }
    }
    return {start, start};
}

} // namespace

StartPlan planStartOrder(const std::vector<OrderedProgram>& programs, const std::string& folder)
{
    StartPlan plan;
    plan.waitsFor.resize(programs.size());
    plan.inCycle.assign(programs.size(), false);
    std::vector<std::vector<std::size_t>> edges(programs.size());
    for (std::size_t i = 0; i < programs.size(); ++i)
        for (const std::string& name : programs[i].after)
        {
            const long found = resolve(name, programs, folder);
            if (found >= 0)
            {
                if (std::find(edges[i].begin(), edges[i].end(), static_cast<std::size_t>(found)) == edges[i].end())
                    edges[i].push_back(static_cast<std::size_t>(found));
                continue;
            }
            plan.unknown.push_back(
                "start order of microservice " + programName(programs[i].path) + ": " +
                (found == -1 ? "no microservice named " + name : "microservice name " + name + " names several") +
                ", not waited for");
            plan.warnedBy.push_back(i);
        }
    // In listed order: the cycle of the first program listed is told first,
    // and each from its first program listed.
    std::vector<std::vector<std::size_t>> cycles = cyclesOf(edges);
    for (auto& part : cycles)
        std::sort(part.begin(), part.end());
    std::sort(cycles.begin(), cycles.end());
    for (const std::vector<std::size_t>& part : cycles)
    {
        const std::size_t first = part.front();
        std::string line;
        for (std::size_t v : wayRound(first, part, edges))
            line += (line.empty() ? "" : " -> ") + programName(programs[v].path);
        plan.cycles.push_back("start order of microservices has a cycle: " + line + "; launched in listed order");
        plan.cycleMembers.push_back(part);
        for (std::size_t v : part)
            plan.inCycle[v] = true;
    }
    for (std::size_t i = 0; i < programs.size(); ++i)
        if (!plan.inCycle[i])
            for (std::size_t w : edges[i])
                plan.waitsFor[i].push_back(programs[w].path);
    return plan;
}

bool isUp(const DependencyView& dependency)
{
    if (!dependency.running)
        return false;
    // A program that never reports, or whose reports cannot be told apart
    // from another's (no launch tokens), is up once it runs.
    if (!dependency.reports || !dependency.tokens)
        return true;
    return dependency.reportsSinceLaunch > 0;
}

OrderVerdict orderVerdict(std::size_t notUp, std::chrono::milliseconds waited, std::chrono::milliseconds timeout)
{
    if (notUp == 0)
        return OrderVerdict::met;
    return waited >= timeout ? OrderVerdict::timedOut : OrderVerdict::wait;
}

} // namespace qrn
