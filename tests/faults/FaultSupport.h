// Helpers of the fault tests: a deadline that ends a hung scenario, the
// process's own resource use, the host program run as a process of its own,
// and raw connections for clients that do not behave.
#pragma once

#include <chrono>
#include <cstddef>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Poco {
class Pipe;
}

#include <sys/types.h>

namespace qrn::test {

/// Ends the process with `what` and `diagnosis()` on stderr when it is not
/// destroyed before `deadline`: a deadlock fails the test instead of hanging
/// the run.
class Watchdog
{
public:
    Watchdog(std::chrono::seconds deadline, std::string what, std::function<std::string()> diagnosis = {});
    ~Watchdog();
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    std::mutex mutex_;
    std::condition_variable done_;
    bool finished_ = false;
    std::thread thread_;
};

/// Whether resident memory tells what the program keeps. The sanitizers'
/// allocators hold freed memory back (AddressSanitizer's quarantine) or add
/// shadow memory in proportion to what was touched, so under them it does
/// not: memory bounds are then reported, not checked.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool residentMemoryMeaningful = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool residentMemoryMeaningful = false;
#else
constexpr bool residentMemoryMeaningful = true;
#endif
#else
constexpr bool residentMemoryMeaningful = true;
#endif

/// Resident memory of this process now and at its peak, KiB (VmRSS and
/// VmHWM on Linux, the working set and its peak on Windows).
long residentKiB();
long peakResidentKiB();

/// CPU time this process used so far (user + system, all threads), seconds.
double cpuSeconds();

/// Threads of process `pid` now; -1 when it cannot be read.
int threadCount(long pid);

/// Open file descriptors of process `pid` (Linux); -1 where the platform
/// gives no such count.
int openDescriptors(long pid);

/// Raises this process's soft limit on open files to its hard limit where
/// there is one; returns the limit then in force (a large number where the
/// platform has none).
std::size_t raiseOwnFileLimit();

/// The IPv4 addresses on which some socket of this machine listens on TCP
/// `port`, in dotted form ("0.0.0.0" for any address).
std::vector<std::string> listeningAddresses(unsigned short port);

/// The host program run with `args`, its stdout and stderr going to
/// `logFile`. Killed by the destructor if still there.
///
/// On Windows the host is also given `--stop-file <logFile>.stop`: there is
/// no SIGTERM to ask it to shut down in order, and Wine turns none into a
/// console event.
class HostProcess
{
public:
    HostProcess(const std::string& program, std::vector<std::string> args, std::string logFile);
    ~HostProcess();
    HostProcess(const HostProcess&) = delete;
    HostProcess& operator=(const HostProcess&) = delete;

    long pid() const { return pid_; }
    std::string log() const;
    /// Number of lines of the log that contain `part`.
    std::size_t count(const std::string& part) const;
    /// Waits until `count(part) >= n`, or `deadline` passes, or the host has
    /// exited.
    bool waitFor(const std::string& part, std::size_t n = 1,
                 std::chrono::milliseconds deadline = std::chrono::seconds(30));
    /// The port of its "listening on ADDRESS:PORT" line, 0 before.
    unsigned short port() const;
    /// Whether it still runs (it has not been reaped).
    bool running();

    /// What `requestStop` returns when the host was still running at the
    /// deadline (it is then killed).
    static constexpr int hung = -1;
    /// What `requestStop` returns when a signal ended the host.
    static constexpr int signalled = -2;
    /// Asks the host to shut down in order (SIGTERM; the stop file on
    /// Windows) and waits for it: returns its exit code, or `hung` or
    /// `signalled`.
    int requestStop(std::chrono::seconds deadline, std::chrono::milliseconds* took = nullptr);
    /// Sends signal `sig` to the host (POSIX only).
    void sendSignal(int sig);
    /// Waits for the host to exit by itself: its exit code, or `hung` or
    /// `signalled`, as requestStop.
    int waitExit(std::chrono::seconds deadline, std::chrono::milliseconds* took = nullptr);
    /// The part of the host's log line that tells it received the request.
    static std::string stopLine();

private:
    long pid_ = -1;
    void* process_ = nullptr; // the process handle on Windows
    std::string logFile_;
    int status_ = 0;
    bool reaped_ = false;
};

/// How long a test waits for the host to exit after asking it to stop:
/// shutdown waits for the launches still to come, one watch period and the
/// kills; this only keeps a hung host from hanging the run.
constexpr auto exitDeadline = std::chrono::seconds(60);

/// Fails the test unless `code`, what requestStop or waitExit returned,
/// says the host exited by itself with code 0; names a hang or a signal.
void expectCleanExit(HostProcess& host, int code);

/// What a raw exchange saw: the bytes the server sent, whether it closed the
/// connection, and how long until it did (or until `waitMs` passed).
struct RawResult
{
    std::string reply;
    bool closed = false;
    std::chrono::milliseconds elapsed{0};
    /// The status code of the first status line, 0 when there is none.
    int status() const;
};

/// Connects to 127.0.0.1:`port`, sends `bytes` (and then, with
/// `thenHalfClose`, ends its sending half, as a client that hangs up in the
/// middle of a request), then reads until the server closes or `waitMs`
/// passes without it closing.
RawResult rawSend(unsigned short port, const std::string& bytes, int waitMs, bool thenHalfClose = false);

/// The length of the host's time stamp, "YYYY-MM-DD HH:MM:SS.mmm ".
constexpr std::size_t logTimeLength = 24;
/// Whether `line` begins with the host's time stamp.
bool startsWithLogTime(const std::string& line);

/// Whether 127.0.0.1:`port` can be bound now.
bool portFree(unsigned short port);

#ifndef _WIN32
/// Whether this process is the test run again by runInPrivatePidNamespace:
/// pid 1 of a pid namespace of its own, with a /proc of that namespace.
bool inPrivatePidNamespace();

/// Runs the current test again in a private pid namespace (`unshare --pid
/// --fork --mount-proc`), where a test may choose the pid the next process
/// gets (/proc/sys/kernel/ns_last_pid), and fails the test when that run
/// fails. Skips the test, saying why, where the machine allows no such
/// namespace (no unshare, or not permitted).
void runInPrivatePidNamespace();

/// Hands pid `pid` of the private pid namespace to a new child of this
/// process that leads a process group of its own (so `pid` is also a group
/// id) and waits for signals; 0 when the pid could not be had (taken by
/// another process meanwhile).
pid_t strangerWithPid(pid_t pid);
#endif

/// Reads what a process writes to the two pipes until both are closed, the
/// second on a thread of its own: read one after the other, a process that
/// fills the pipe not being read (4 KiB under Wine: a usage text does) waits
/// for ever, and so does its reader.
void readBothToEnd(Poco::Pipe& out, Poco::Pipe& err, std::string& outText, std::string& errText);

} // namespace qrn::test
