// The start order: which programs wait for which (names as control takes
// them), the one error line of a cycle whose programs then ignore their
// order, the warning of a name that names no program, when a program waited
// for counts as up, and when a waiting program's launch is due.
#include "supervisor/StartOrder.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

using qrn::OrderedProgram;
using qrn::OrderVerdict;
using std::chrono::milliseconds;
using Names = std::vector<std::string>;

// Ends in a slash because pathOf joins by plain appending.
const std::string folder = "/srv/quarn/microservices/";

std::string pathOf(const std::string& below)
{
    return folder + below;
}

// The listing goes in as full paths with the `after` names untouched, and the plan's paths and
// lines are compared whole, so a change in the wording of a line shows up here as well.
TEST(StartOrderPlan, EachListingGivesWhoWaitsForWhomAndItsLines)
{
    struct Case
    {
        const char* name;
        /// Path below the folder -> its `after`, in listed order.
        std::vector<std::pair<std::string, Names>> programs;
        /// Path below the folder -> the paths below the folder it waits for;
        /// every program not named waits for nothing.
        std::map<std::string, Names> waits;
        // The expected lines in full and in order, one for each cycle.
        Names cycles;
        // Lines for names not waited for, whether they match no program or several.
        Names unknown;
    };
    // In the cycle of three, b also names x, which is in no cycle; b still waits for nothing, as a
    // member of a cycle loses its whole order and not just the link that closes it. A program
    // outside that names a member keeps its wait, as api does for a. The lines tell a program by
    // its file name, so east/a appears as a -> a.
    const Case cases[] = {
        {"no order", {{"a", {}}, {"b", {}}}, {}, {}, {}},
        {"a chain", {{"c", {"b"}}, {"b", {"a"}}, {"a", {}}}, {{"c", {"b"}}, {"b", {"a"}}}, {}, {}},
        {"two before one, in the order given",
         {{"api", {"db", "bus"}}, {"bus", {}}, {"db", {}}},
         {{"api", {"db", "bus"}}},
         {},
         {}},
        {"a path below the folder wins over a file name shared by two",
         {{"api", {"east/db"}}, {"east/db", {}}, {"west/db", {}}},
         {{"api", {"east/db"}}},
         {},
         {}},
        {"a file name that names two programs is not waited for",
         {{"api", {"db", "bus"}}, {"east/db", {}}, {"west/db", {}}, {"bus", {}}},
         {{"api", {"bus"}}},
         {},
         {"start order of microservice api: microservice name db names several, not waited for"}},
        {"an unknown name is not waited for, the rest are",
         {{"api", {"nothing", "db"}}, {"db", {}}},
         {{"api", {"db"}}},
         {},
         {"start order of microservice api: no microservice named nothing, not waited for"}},
        {"a backslash path on any system", {{"api", {"east\\db"}}, {"east/db", {}}}, {{"api", {"east/db"}}}, {}, {}},
        {"a cycle of two: both ignore their order",
         {{"a", {"b"}}, {"b", {"a"}}},
         {},
         {"start order of microservices has a cycle: a -> b -> a; launched in listed order"},
         {}},
        {"a cycle of three told from its first listed, shortest way round",
         {{"x", {}}, {"c", {"a"}}, {"a", {"b"}}, {"b", {"c", "x"}}},
         {},
         {"start order of microservices has a cycle: c -> a -> b -> c; launched in listed order"},
         {}},
        {"a program after a cycle still waits for it",
         {{"a", {"b"}}, {"b", {"a"}}, {"api", {"a"}}},
         {{"api", {"a"}}},
         {"start order of microservices has a cycle: a -> b -> a; launched in listed order"},
         {}},
        {"two cycles, two lines, in listed order",
         {{"p", {"q"}}, {"a", {"b"}}, {"b", {"a"}}, {"q", {"p"}}},
         {},
         {"start order of microservices has a cycle: p -> q -> p; launched in listed order",
          "start order of microservices has a cycle: a -> b -> a; launched in listed order"},
         {}},
        {"a program named after itself is a cycle of one",
         {{"east/a", {"east/a"}}, {"b", {"a"}}},
         {{"b", {"east/a"}}},
         {"start order of microservices has a cycle: a -> a; launched in listed order"},
         {}},
        {"a name given twice is waited for once", {{"api", {"db", "db"}}, {"db", {}}}, {{"api", {"db"}}}, {}, {}},
    };
    for (const Case& c : cases)
    {
        std::vector<OrderedProgram> programs;
        for (const auto& [below, after] : c.programs)
            programs.push_back(OrderedProgram{pathOf(below), after});
        const qrn::StartPlan plan = qrn::planStartOrder(programs, folder);
        // Fatal, unlike the checks below: the loop indexes waitsFor by the program's place in the
        // listing and would read past the end of a shorter one.
        ASSERT_EQ(plan.waitsFor.size(), programs.size()) << c.name;
        ASSERT_EQ(plan.inCycle.size(), programs.size()) << c.name;
        for (std::size_t i = 0; i < programs.size(); ++i)
        {
            // Stays empty for a program that `waits` does not name, so an unexpected wait fails
            // the row too.
            Names want;
            const auto it = c.waits.find(c.programs[i].first);
            if (it != c.waits.end())
                for (const std::string& below : it->second)
                    want.push_back(pathOf(below));
            // Compared as a sequence: api after db and bus must give db first, although bus is
            // listed before db.
            EXPECT_EQ(plan.waitsFor[i], want) << c.name << ": " << c.programs[i].first;
        }
        EXPECT_EQ(plan.cycles, c.cycles) << c.name;
        EXPECT_EQ(plan.unknown, c.unknown) << c.name;
        // One entry for each unknown line; which program it points to is tested further down.
        EXPECT_EQ(plan.warnedBy.size(), plan.unknown.size()) << c.name;
    }
}

TEST(StartOrderPlan, TheProgramsOfACycleAreMarked)
{
    // b and c wait for each other; a and d each wait for one of them from outside, so they are not
    // marked.
    const std::vector<OrderedProgram> programs = {{pathOf("a"), {"b"}},
                                                  {pathOf("b"), {"c"}},
                                                  {pathOf("c"), {"b"}},
                                                  {pathOf("d"), {"c"}}};
    const qrn::StartPlan plan = qrn::planStartOrder(programs, folder);
    EXPECT_EQ(plan.inCycle, (std::vector<bool>{false, true, true, false}));
    // Members are given as places in the listing, not as paths: 1 is b and 2 is c.
    EXPECT_EQ(plan.cycleMembers, (std::vector<std::vector<std::size_t>>{{1, 2}}));
    // Naming a member of a cycle does not draw a program into it: a and d keep their waits.
    EXPECT_EQ(plan.waitsFor[0], Names{pathOf("b")});
    EXPECT_EQ(plan.waitsFor[3], Names{pathOf("c")});
    ASSERT_EQ(plan.unknown.size(), 0u);
}

TEST(StartOrderPlan, ANameWarnsForTheProgramWhoseOrderItIs)
{
    const std::vector<OrderedProgram> programs = {{pathOf("a"), {}}, {pathOf("b"), {"zz"}}, {pathOf("c"), {"yy"}}};
    const qrn::StartPlan plan = qrn::planStartOrder(programs, folder);
    // Places in the listing again, in step with the unknown lines: zz was named by program 1 and
    // yy by program 2.
    EXPECT_EQ(plan.warnedBy, (std::vector<std::size_t>{1, 2}));
}

TEST(StartOrderUp, ADependencyIsUpWhenItRunsAndHasReportedWhereThatCanBeTold)
{
    // The values of a view, in order: whether it runs, whether it ever reports, whether launches
    // have tokens, and how many reports came from this launch. The first row has 5 reports and is
    // still not up, since not running outweighs them. A missing report holds a program back only
    // if it reports and its launches have tokens; otherwise running is enough, as waiting for a
    // report that cannot be told apart would not end.
    const struct
    {
        const char* name;
        qrn::DependencyView view;
        bool up;
    } rows[] = {
        {"not running", {false, true, true, 5}, false},
        {"not running, never reports", {false, false, true, 0}, false},
        {"not running, no tokens", {false, true, false, 0}, false},
        {"running, no report of this launch yet", {true, true, true, 0}, false},
        {"running and reported", {true, true, true, 1}, true},
        {"running, never reports", {true, false, true, 0}, true},
        {"running, no launch tokens: no report can be told apart", {true, true, false, 0}, true},
    };
    for (const auto& row : rows)
        EXPECT_EQ(qrn::isUp(row.view), row.up) << row.name;
}

TEST(StartOrderUp, AWaitingLaunchIsDueWhenAllAreUpOrItsTimeoutPassed)
{
    // With nothing left to wait for the verdict is met, even at 99999 of 30000 ms: that is decided
    // before the timeout. The timeout itself is inclusive: 29999 of 30000 still waits, 30000 has
    // timed out. A timeout of 0 therefore gives up at once, at 0 ms waited, instead of waiting
    // without end.
    const struct
    {
        std::size_t notUp;
        long long waited;
        long long timeout;
        OrderVerdict verdict;
    } rows[] = {
        {0, 0, 30000, OrderVerdict::met},          {0, 99999, 30000, OrderVerdict::met},
        {1, 0, 30000, OrderVerdict::wait},         {2, 29999, 30000, OrderVerdict::wait},
        {1, 30000, 30000, OrderVerdict::timedOut}, {3, 45000, 30000, OrderVerdict::timedOut},
        {1, 0, 0, OrderVerdict::timedOut},
    };
    for (const auto& row : rows)
        EXPECT_EQ(qrn::orderVerdict(row.notUp, milliseconds(row.waited), milliseconds(row.timeout)), row.verdict)
            << row.notUp << " not up, " << row.waited << " of " << row.timeout << " ms";
}

} // namespace
