// What each platform adds to a launch or lacks: the stop signal sent to the
// program's group on Linux; the job object's memory limit, and the limits
// Windows has no counterpart of, there.
#include "LaunchRequestFixture.h"

namespace {

using qrn::ChildProcess;
using qrn::LaunchRequest;
using qrn::test::deadline;
using qrn::test::fileExists;
using qrn::test::LaunchRequestTest;
using qrn::test::parseSeen;
using qrn::test::Seen;
using qrn::test::waitForExit;

#ifndef _WIN32
// The exit code tells which signal ended the probe: 256 plus the signal's number, so SIGTERM (15)
// must come back as 271 and SIGINT (2) as 258.
TEST_F(LaunchRequestTest, AskToEndSendsTheGivenSignalToTheGroup)
{
    // First the signal handed to askToEnd, then the one that must arrive; 0 asks for the default,
    // SIGTERM.
    const std::vector<std::pair<int, int>> rows = {{0, SIGTERM}, {SIGINT, SIGINT}, {SIGUSR1, SIGUSR1}};
    int index = 0;
    for (const auto& [given, expected] : rows)
    {
        SCOPED_TRACE(given);
        const std::string out = folder.child("out/waits" + std::to_string(index++));
        LaunchRequest request = probeRequest(out);
        request.set.emplace_back("LAUNCH_PROBE_WAIT", "1");
        ChildProcess record(qrn::launchProgram(request));
        // The probe's file is the sign that the probe itself is up. A signal sent sooner could hit
        // the child before it got that far, and the row would not test what it means to.
        const auto until = std::chrono::steady_clock::now() + deadline;
        while (!fileExists(out) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_TRUE(fileExists(out));
        qrn::askToEnd(record, given);
        EXPECT_EQ(waitForExit(record), 256 + expected);
    }
}
#endif

#ifdef _WIN32
// Whether the tests run under Wine.
bool underWine()
{
    // Wine's ntdll exports this function and Windows' own does not. GetModuleHandleA adds no
    // reference to the module, so there is nothing to release.
    const HMODULE ntdll = ::GetModuleHandleA("ntdll.dll");
    return ntdll && ::GetProcAddress(ntdll, "wine_get_version");
}

// Checks the limit from two sides while the probe is held running: what the job object reports
// about itself, and whether the probe's own allocation went through.
TEST_F(LaunchRequestTest, AMemoryLimitIsTheJobsLimitOfEachProcess)
{
    struct MemoryRow
    {
        const char* name;
        std::optional<unsigned long long> limit;
        bool held; ///< the launch gets a tree (the supervisor's case)
    };
    // 256 MiB, four times the 64 MiB limit of the rows below, so the allocation cannot fit under
    // it.
    const unsigned long long allocation = 256ULL << 20;
    const std::vector<MemoryRow> rows = {
        {"a limit below what the program commits", 64ULL << 20, true},
        {"the same limit with no tree kept", 64ULL << 20, false},
        {"no limit", std::nullopt, true},
    };
    int index = 0;
    for (const MemoryRow& row : rows)
    {
        SCOPED_TRACE(row.name);
        const std::string out = folder.child("out/memory" + std::to_string(index++));
        LaunchRequest request = probeRequest(out);
        request.limits.memory = row.limit;
        request.set.emplace_back("LAUNCH_PROBE_ALLOC", std::to_string(allocation));
        request.set.emplace_back("LAUNCH_PROBE_WAIT", "1");
        std::shared_ptr<void> tree;
        // With a null tree pointer nobody outside the launch gets the job, yet the limit has to
        // hold all the same; the second row is there for that.
        ChildProcess record(qrn::launchProgram(request, row.held ? &tree : nullptr));
        record.tree = tree;
        EXPECT_EQ(static_cast<bool>(tree), row.held);
        // The job that holds the running program, whoever keeps it. Wine's
        // jobs hold their processes but answer neither question (its queries
        // are stubs) and do not enforce the limit: there only the launch, the
        // tree and the program's run are checked.
        const bool wine = underWine();
        if (!wine)
        {
            BOOL inJob = FALSE;
            // Asks for the least access that IsProcessInJob accepts. The null job handle passed to
            // it below means "in any job at all".
            HANDLE process =
                ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(record.handle.id()));
            EXPECT_TRUE(process && ::IsProcessInJob(process, nullptr, &inJob));
            if (process)
                ::CloseHandle(process);
            // A job is expected for a kept tree or for a limit. The rows cover both reasons
            // together, the limit alone (second row) and the tree alone (third row).
            EXPECT_EQ(inJob != FALSE, row.held || row.limit.has_value());
        }
        if (tree && !wine)
        {
            JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
            EXPECT_TRUE(::QueryInformationJobObject(static_cast<HANDLE>(tree.get()), JobObjectExtendedLimitInformation,
                                                    &info, sizeof info, nullptr));
            // With this flag, closing the last handle of the job ends the processes in it. It must
            // be set with or without a memory limit.
            EXPECT_NE(info.BasicLimitInformation.LimitFlags & JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE, 0u);
            EXPECT_EQ((info.BasicLimitInformation.LimitFlags & JOB_OBJECT_LIMIT_PROCESS_MEMORY) != 0,
                      row.limit.has_value());
            if (row.limit)
            {
                EXPECT_EQ(info.ProcessMemoryLimit, *row.limit);
            }
        }
        const auto until = std::chrono::steady_clock::now() + deadline;
        while (!fileExists(out) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const Seen seen = parseSeen(qrn::test::readFile(out));
        // Killed before the ASSERT below, which leaves the test at once when it fails and would
        // otherwise leave the waiting probe behind.
        qrn::killProcess(record);
        ASSERT_EQ(seen.facts.count("alloc"), 1u);
        if (!row.limit)
        {
            EXPECT_EQ(seen.facts.at("alloc"), "ok");
        }
        else if (!wine)
        {
            EXPECT_EQ(seen.facts.at("alloc"), "failed");
        }
    }
}

TEST_F(LaunchRequestTest, LimitsWindowsHasNotAreLeftOutWithOneWarning)
{
    const std::string out = folder.child("out/limits");
    LaunchRequest request = probeRequest(out);
    request.limits.openFiles = 100;
    // Zero is a limit that was given, not an absent one, so the warning must name core_size too.
    request.limits.coreSize = 0;
    // Set up before the launch so that the launch's warning is caught.
    qrn::test::LogCapture log;
    run(request, out);
    EXPECT_EQ(log.count("microservice " + probe +
                            " is launched without limits.open_files and limits.core_size: "
                            "Windows has no such limit",
                        Poco::Message::PRIO_WARNING),
              1u)
        << log.dump();
}
#endif

} // namespace
