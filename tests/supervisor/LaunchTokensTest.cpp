// The launches' tokens and the guids they hold: which report names which
// launch, who may take a guid, and what a retired launch lets go of.
#include "supervisor/LaunchTokens.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using qrn::LaunchReports;
using qrn::LaunchTokens;

std::string outcomeText(const LaunchTokens::Claim& claim)
{
    using Outcome = LaunchTokens::Claim::Outcome;
    switch (claim.outcome)
    {
    case Outcome::held:
        return "held";
    case Outcome::bound:
        return "bound";
    case Outcome::taken:
        return "taken by " + claim.holder;
    case Outcome::full:
        return "full";
    case Outcome::retired:
        return "retired";
    }
    return "?";
}

std::string joined(const std::vector<std::string>& items)
{
    std::string out;
    for (const std::string& item : items)
        out += (out.empty() ? "" : ",") + item;
    return out.empty() ? "-" : out;
}

// Runs the steps of a case on one table; each step that checks something
// returns what it found, compared with the text after "=" in the step.
//   issue L P         launch L of program P gets a token
//   claim L G         launch L reports guid G (with its token)
//   unclaim L G       that report was refused after the claim
//   report L G        the report of G by L was accepted
//   retire L          launch L is over
//   retire-all
//   token L           "live" or "dead": what L's token names now
//   holder G          the program holding G, "-" when none
//   guids L           the guids L's reports show, sorted
//   count L           reports filed for L
//   live, held        launches live, guids held
class Script
{
public:
    explicit Script(std::size_t bound) : tokens(bound) {}

    std::string run(const std::string& step)
    {
        std::istringstream in(step);
        std::string verb, a, b;
        in >> verb >> a >> b;
        if (verb == "issue")
        {
            LaunchTokens::Issued issued = tokens.issue(b, std::stoull(a));
            launches[a] = issued;
            return "";
        }
        if (verb == "claim")
            return outcomeText(tokens.claim(b, launches.at(a).reports));
        if (verb == "unclaim")
            tokens.unclaim(b, *launches.at(a).reports);
        else if (verb == "report")
            tokens.accepted(launches.at(a).reports, b, "127.0.0.1", 9000);
        else if (verb == "retire")
            tokens.retire(launches.at(a).reports);
        else if (verb == "retire-all")
            tokens.retireAll();
        else if (verb == "token")
            return tokens.launchOf(launches.at(a).token) == launches.at(a).reports ? "live" : "dead";
        else if (verb == "holder")
        {
            const std::string holder = tokens.holderOf(a);
            return holder.empty() ? "-" : holder;
        }
        else if (verb == "guids")
            return joined(launches.at(a).reports->guids());
        else if (verb == "count")
            return std::to_string(launches.at(a).reports->count());
        else if (verb == "live")
            return std::to_string(tokens.liveLaunches());
        else if (verb == "held")
            return std::to_string(tokens.heldGuids());
        else
            ADD_FAILURE() << "unknown step " << step;
        return "";
    }

    LaunchTokens tokens;
    std::map<std::string, LaunchTokens::Issued> launches;
};

struct Case
{
    const char* name;
    std::size_t bound;
    std::vector<const char*> steps; ///< "STEP" or "STEP = EXPECTED"
};

TEST(LaunchTokens, ScriptedCases)
{
    const Case cases[] = {
        {"a launch takes a free guid and keeps it",
         4,
         {"issue 1 alpha", "token 1 = live", "holder g1 = -", "claim 1 g1 = bound", "holder g1 = alpha",
          "claim 1 g1 = held", "report 1 g1", "guids 1 = g1", "count 1 = 1"}},
        {"another launch is refused a held guid, naming the holder",
         4,
         {"issue 1 alpha", "issue 2 beta", "claim 1 g1 = bound", "claim 2 g1 = taken by alpha", "holder g1 = alpha",
          "claim 2 g2 = bound", "holder g2 = beta"}},
        {"a retired launch's token is dead and its guids free for another",
         4,
         {"issue 1 alpha", "issue 2 beta", "claim 1 g1 = bound", "report 1 g1", "claim 1 g2 = bound", "report 1 g2",
          "guids 1 = g1,g2", "retire 1", "token 1 = dead", "holder g1 = -", "holder g2 = -", "guids 1 = -",
          "claim 1 g1 = retired", "claim 2 g1 = bound", "holder g1 = beta", "token 2 = live"}},
        {"a relaunch is a new launch with a new token; the old one stays dead",
         4,
         {"issue 1 alpha", "claim 1 g1 = bound", "retire 1", "issue 2 alpha", "token 1 = dead", "token 2 = live",
          "holder g1 = -", "claim 2 g1 = bound"}},
        {"a report after its launch was retired is not filed",
         4,
         {"issue 1 alpha", "claim 1 g1 = bound", "retire 1", "report 1 g1", "guids 1 = -", "count 1 = 0"}},
        {"an undone claim frees the guid; one of another launch is left alone",
         4,
         {"issue 1 alpha", "issue 2 beta", "claim 1 g1 = bound", "unclaim 2 g1", "holder g1 = alpha", "unclaim 1 g1",
          "holder g1 = -", "claim 2 g1 = bound"}},
        {"the bound counts guids of all launches; a held guid is still held when full",
         2,
         {"issue 1 alpha", "issue 2 beta", "claim 1 g1 = bound", "claim 2 g2 = bound", "claim 1 g3 = full",
          "claim 2 g3 = full", "claim 1 g1 = held", "claim 1 g2 = taken by beta", "retire 2", "claim 1 g3 = bound"}},
        {"retiring twice, or all, leaves nothing behind",
         4,
         {"issue 1 alpha", "issue 2 beta", "claim 1 g1 = bound", "claim 2 g2 = bound", "retire 1", "retire 1",
          "holder g2 = beta", "live = 1", "held = 1", "retire-all", "token 2 = dead", "holder g2 = -", "live = 0",
          "held = 0"}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Script script(c.bound);
        for (const char* stepText : c.steps)
        {
            const std::string step(stepText);
            const std::size_t eq = step.find(" = ");
            const std::string found = script.run(step.substr(0, eq));
            if (eq != std::string::npos)
            {
                EXPECT_EQ(step.substr(eq + 3), found) << "at step: " << step;
            }
        }
    }
}

TEST(LaunchTokens, TokensAreDistinctHexOfTheirOwnLaunch)
{
    LaunchTokens tokens(16);
    std::set<std::string> seen;
    for (unsigned long long launch = 1; launch <= 8; ++launch)
    {
        const LaunchTokens::Issued issued = tokens.issue("p" + std::to_string(launch), launch);
        ASSERT_EQ(64u, issued.token.size());
        EXPECT_TRUE(std::all_of(issued.token.begin(), issued.token.end(), [](char c) {
            return std::isxdigit(static_cast<unsigned char>(c)) && !std::isupper(c);
        })) << issued.token;
        EXPECT_TRUE(seen.insert(issued.token).second) << "token given twice";
        EXPECT_EQ(launch, issued.reports->launch);
        EXPECT_EQ("p" + std::to_string(launch), issued.reports->program);
        EXPECT_EQ(issued.reports, tokens.launchOf(issued.token));
    }
    // Near misses name no launch: the lookup is by the whole token.
    const std::string some = *seen.begin();
    for (const std::string& guess : {std::string(), some.substr(0, 63), some + "0", std::string(64, '0')})
        EXPECT_EQ(nullptr, tokens.launchOf(guess)) << guess;
    EXPECT_EQ(8u, tokens.liveLaunches());
}

// Reports of many launches race their retirement: a retired launch never
// ends up holding a guid, and the bound is never passed.
TEST(LaunchTokens, ClaimsRacingRetirementLeaveNoDeadHolder)
{
    constexpr std::size_t bound = 64;
    LaunchTokens tokens(bound);
    std::vector<LaunchTokens::Issued> issued;
    for (unsigned long long launch = 1; launch <= 8; ++launch)
        issued.push_back(tokens.issue("p" + std::to_string(launch), launch));
    std::vector<std::thread> reporters;
    for (std::size_t i = 0; i < issued.size(); ++i)
        reporters.emplace_back([&, i] {
            for (int n = 0; n < 2000; ++n)
            {
                const std::string guid = "g" + std::to_string(n % 100);
                using Outcome = LaunchTokens::Claim::Outcome;
                const Outcome outcome = tokens.claim(guid, issued[i].reports).outcome;
                if (outcome == Outcome::bound || outcome == Outcome::held)
                    tokens.accepted(issued[i].reports, guid, "127.0.0.1", 1);
            }
        });
    for (std::size_t i = 0; i < issued.size(); i += 2)
        tokens.retire(issued[i].reports);
    for (auto& reporter : reporters)
        reporter.join();
    EXPECT_LE(tokens.heldGuids(), bound);
    std::size_t shown = 0;
    for (std::size_t i = 0; i < issued.size(); ++i)
    {
        const std::vector<std::string> guids = issued[i].reports->guids();
        if (i % 2 == 0)
        {
            EXPECT_TRUE(guids.empty()) << "retired launch " << i << " holds " << joined(guids);
        }
        for (const std::string& guid : guids)
            EXPECT_EQ(issued[i].reports->program, tokens.holderOf(guid)) << guid;
        shown += guids.size();
    }
    EXPECT_EQ(tokens.heldGuids(), shown);
}

} // namespace
