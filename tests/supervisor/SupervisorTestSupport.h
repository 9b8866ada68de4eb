// What the supervisor tests share: the probe's record files, a look at the
// process table under /proc, and a fixture with a fresh home folder per
// test; the peer that reads the supervisor's private state is shared with
// the other tests and the benchmarks (MSManagerTestPeer.h).
#pragma once

#include "LogCapture.h"
#include <quarn/MSManager.h>
#include "MSManagerTestPeer.h"
#include "TempFolder.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <sys/types.h>

namespace qrn::test {

/// One line of a probe's record file.
struct ProbeEvent
{
    std::string event;
    std::map<std::string, std::string> fields;

    std::string at(const std::string& key) const;
    long long number(const std::string& key) const;
};

/// The lines of `programPath`'s record file, in the order written.
std::vector<ProbeEvent> readRecord(const std::string& programPath);
/// Only the lines of one event ("start", "term", ...).
std::vector<ProbeEvent> eventsOf(const std::string& programPath, const std::string& event);

/// One entry of the process table.
struct ProcInfo
{
    pid_t pid = 0;
    pid_t ppid = 0;
    char state = 0;
    unsigned long long startTime = 0;
};

/// The entry of `pid`, or one with pid 0 when there is none.
ProcInfo procInfo(pid_t pid);
/// Every process whose parent is `parent`, zombies included.
std::vector<ProcInfo> childrenOf(pid_t parent);
/// The process exists and has not ended (a zombie has ended).
bool isRunning(pid_t pid);
/// Every live process whose executable or command line lies under `folder`.
std::vector<pid_t> processesUnder(const std::string& folder);
/// The number of threads of this process.
std::size_t threadCount();
/// Ends `pid` at once (SIGKILL; on Windows TerminateProcess with
/// killedExitCode, waiting until it is gone). True when it was ended.
bool endProcess(pid_t pid);
/// The exit code a process ended by endProcess reports on Windows.
constexpr int killedExitCode = 9;
/// The platform's folder separator, besides '/'.
#ifdef _WIN32
constexpr char pathSeparator = '\\';
#else
constexpr char pathSeparator = '/';
#endif
/// "pid:state" of each, for failure messages.
std::string describe(const std::vector<ProcInfo>& procs);

/// `path` without trailing slashes.
std::string noSlash(std::string path);
/// The file name of `path`.
std::string fileName(const std::string& path);
/// Removes the program file `path`, retrying until its process has ended
/// (Windows keeps a running program's file; Linux removes it at once).
/// False when it could not be removed within the deadline.
bool removeOnceEnded(const std::string& path);

/// A text unique to this test process, for program names: the clean-up ends
/// processes by file name, and the tests run in parallel.
std::string uniqueToken();

/// A fresh home folder with an empty "microservices" folder, made the home
/// folder of the process; the host's log lines captured. At the end every
/// process left running from the home folder is killed and reaped.
class SupervisorTest : public ::testing::Test
{
protected:
    void SetUp() override;
    void TearDown() override;

    /// Copies the probe into the "microservices" folder as `name` with the
    /// given behaviour; returns its path.
    std::string addProbe(const std::string& name, const std::string& behaviour = "sleep");
    /// Writes an executable script into the "microservices" folder.
    std::string addScript(const std::string& name, const std::string& content);
    /// A program name that sorts by `prefix` and is unique to this test.
    /// (On Windows it ends in ".exe": the folder listing takes only those.)
    std::string nameOf(const std::string& prefix) const { return prefix + "-" + token + ".probe" + QUARN_EXE_SUFFIX; }
    /// Ends what the previous row of a table left and starts the next row with
    /// a fresh home folder, log capture (at `level`) and supervisor.
    void freshHome(Poco::Message::Priority level = Poco::Message::PRIO_TRACE);
    /// The supervisor of the test, made on first use.
    MSManager& manager();
    /// Waits until the probe's record holds `n` start lines.
    bool waitForStarts(const std::string& programPath, std::size_t n,
                       std::chrono::milliseconds deadline = std::chrono::seconds(15)) const;

    std::unique_ptr<TempFolder> home;
    std::string homePath; // no trailing slash
    std::string msFolder; // the "microservices" folder
    std::string token;
    std::unique_ptr<LogCapture> log;
    std::unique_ptr<MSManager> mgr;
};

/// A SupervisorTest whose supervisor's report route is served on loopback by
/// the process's server: started by the first such test, stopped after the
/// last one together with the pool of the posts (left running, their threads
/// keep a Windows process from ending). Each test's route is taken off the
/// server in TearDown, before its supervisor goes.
class ServedSupervisorTest : public SupervisorTest
{
protected:
    void SetUp() override;
    void TearDown() override;

    /// The port the process's server listens on.
    unsigned short port = 0;
};

} // namespace qrn::test
