// ms_probe: a stand-in microservice for the supervisor tests.
//
// Every launch appends one line to "<own path>.record": what the process saw
// (pid, parent, user, working folder, arguments, and on Linux the signals
// it was started with blocked and ignored) and a CLOCK_MONOTONIC time,
// which is the same clock in every process, so lines of different processes
// can be ordered. Signals it handles are recorded the same way.
//
// What it does is read from the environment variable PROBE_BEHAVIOUR, or
// else from the first line of "<own path>.behaviour", so that copies of the
// probe in one folder can behave differently while being launched with no
// arguments at all:
//   sleep         wait for signals; SIGTERM is recorded, then ends the probe
//                 as the default action would (the default)
//   exit N        exit at once with code N
//   exit N after MS  run MS milliseconds, then exit with code N
//   ignore-term   like sleep, but SIGTERM is recorded and otherwise ignored
//   holds N       like sleep, after a "holds" line telling whether descriptor
//                 (on Windows: handle) N is open in the probe (open=0/1) and
//                 refers to the file "<own path>.held" (held=0/1), and after
//                 writing "out" to its stdout and "err" to its stderr
//
// The record files lie beside the program and are not executable (on
// Windows: do not end in ".exe"), so a folder listing of programs passes over
// them.
//
// On Windows there are no signals: "sleep" and "ignore-term" both wait until
// the process is terminated, uid is always 0, and the time is the
// performance counter, which is also one clock for every process.
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>

#ifdef _WIN32
#include <direct.h>
#include <windows.h>
#include <tlhelp32.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "ProgramSelf.h"

namespace {

using qrn::test::parentPid;
using qrn::test::selfPath;

std::string recordPath;

#ifdef _WIN32
long long nowNs()
{
    LARGE_INTEGER count, frequency;
    ::QueryPerformanceCounter(&count);
    ::QueryPerformanceFrequency(&frequency);
    return static_cast<long long>(static_cast<double>(count.QuadPart) * 1e9 / static_cast<double>(frequency.QuadPart));
}
#endif

#ifndef _WIN32
// The "SigBlk:" or "SigIgn:" mask of /proc/self/status, as its hex text.
std::string statusMask(const char* key)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, std::strlen(key), key) == 0)
            return line.substr(line.find_first_not_of(" \t", std::strlen(key)));
    return "?";
}
#endif

std::string blockedAtStart, ignoredAtStart;

// Async-signal-safe: formats into a fixed buffer, one write() with O_APPEND,
// so lines of concurrent processes never interleave.
struct Line
{
    char buf[8192];
    std::size_t len = 0;

    void add(const char* s)
    {
        while (*s && len < sizeof buf - 2)
            buf[len++] = *s++;
    }
    void add(long long v)
    {
        char digits[24];
        int n = 0;
        const bool negative = v < 0;
        unsigned long long u =
            negative ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
        do
        {
            digits[n++] = static_cast<char>('0' + u % 10);
            u /= 10;
        } while (u);
        if (negative)
            add("-");
        while (n)
        {
            const char c[2] = {digits[--n], 0};
            add(c);
        }
    }
    void field(const char* key, const char* value)
    {
        add("\t");
        add(key);
        add("=");
        add(value);
    }
    void field(const char* key, long long value)
    {
        add("\t");
        add(key);
        add("=");
        add(value);
    }
};

// Appends one whole line to the record.
void append(const Line& line)
{
    if (recordPath.empty())
        return;
#ifdef _WIN32
    // Append-only access: each WriteFile lands whole at the end.
    HANDLE file =
        ::CreateFileA(recordPath.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return;
    DWORD written = 0;
    ::WriteFile(file, line.buf, static_cast<DWORD>(line.len), &written, nullptr);
    ::CloseHandle(file);
#else
    const int fd = ::open(recordPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return; // a probe run as another user may not write beside itself
    [[maybe_unused]] const ssize_t n = ::write(fd, line.buf, line.len);
    ::close(fd);
#endif
}

void record(const char* event, int argc = -1, char** argv = nullptr)
{
    if (recordPath.empty())
        return;
    Line line;
    line.add(event);
#ifdef _WIN32
    line.field("pid", static_cast<long long>(::GetCurrentProcessId()));
    line.field("ppid", parentPid());
    line.field("uid", 0LL);
    line.field("t", nowNs());
#else
    line.field("pid", static_cast<long long>(::getpid()));
    line.field("ppid", static_cast<long long>(::getppid()));
    line.field("uid", static_cast<long long>(::geteuid()));
    timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    line.field("t", static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec);
#endif
    if (argc >= 0)
    {
#ifdef _WIN32
        char cwd[MAX_PATH * 4];
        line.field("cwd", ::_getcwd(cwd, sizeof cwd) ? cwd : "?");
#else
        char cwd[PATH_MAX];
        line.field("cwd", ::getcwd(cwd, sizeof cwd) ? cwd : "?");
#endif
        line.field("argc", static_cast<long long>(argc));
        line.field("sigblk", blockedAtStart.c_str());
        line.field("sigign", ignoredAtStart.c_str());
        for (int i = 0; i < argc; ++i)
        {
            char key[16] = "argv";
            // argv0 .. argv9 are enough for the tests.
            key[4] = static_cast<char>('0' + (i < 10 ? i : 9));
            key[5] = 0;
            line.field(key, argv[i]);
        }
    }
    line.add("\n");
    append(line);
}

// Records whether descriptor (handle) `value` is open here, and whether it
// refers to the file `path` (the same file, not merely one of that name).
void recordHeld(long long value, const std::string& path)
{
    bool open = false, held = false;
#ifdef _WIN32
    const HANDLE handle = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(value));
    DWORD flags = 0;
    open = ::GetHandleInformation(handle, &flags) != 0;
    BY_HANDLE_FILE_INFORMATION given{}, named{};
    HANDLE file = ::CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (open && file != INVALID_HANDLE_VALUE && ::GetFileInformationByHandle(handle, &given) &&
        ::GetFileInformationByHandle(file, &named))
        held = given.dwVolumeSerialNumber == named.dwVolumeSerialNumber &&
               given.nFileIndexHigh == named.nFileIndexHigh && given.nFileIndexLow == named.nFileIndexLow;
    if (file != INVALID_HANDLE_VALUE)
        ::CloseHandle(file);
#else
    const int fd = static_cast<int>(value);
    open = ::fcntl(fd, F_GETFD) != -1;
    struct stat given, named;
    if (open && ::fstat(fd, &given) == 0 && ::stat(path.c_str(), &named) == 0)
        held = given.st_dev == named.st_dev && given.st_ino == named.st_ino;
#endif
    Line line;
    line.add("holds");
    line.field("handle", value);
    line.field("open", open ? 1LL : 0LL);
    line.field("held", held ? 1LL : 0LL);
    line.add("\n");
    append(line);
}

#ifndef _WIN32
extern "C" void onTerm(int)
{
    const int saved = errno;
    record("term");
    ::signal(SIGTERM, SIG_DFL);
    ::raise(SIGTERM);
    errno = saved;
}

extern "C" void onTermIgnored(int)
{
    const int saved = errno;
    record("term-ignored");
    errno = saved;
}

#endif

std::string behaviourOf(const std::string& self)
{
    if (const char* env = std::getenv("PROBE_BEHAVIOUR"))
        return env;
    std::ifstream in(self + ".behaviour");
    std::string line;
    if (std::getline(in, line))
        return line;
    return "sleep";
}

#ifndef _WIN32
void handle(int sig, void (*fn)(int))
{
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = fn;
    sigemptyset(&sa.sa_mask);
    ::sigaction(sig, &sa, nullptr);
}
#endif

} // namespace

int main(int argc, char** argv)
{
#ifndef _WIN32
    // Read before the probe installs any handler of its own: what it was
    // given by whoever launched it.
    blockedAtStart = statusMask("SigBlk:");
    ignoredAtStart = statusMask("SigIgn:");
#endif
    const std::string self = selfPath();
    if (!self.empty())
        recordPath = self + ".record";
    const std::string behaviour = behaviourOf(self);

    if (behaviour.compare(0, 5, "exit ") == 0)
    {
        record("start", argc, argv);
        const std::size_t after = behaviour.find(" after ");
        if (after != std::string::npos)
        {
            const long ms = std::atol(behaviour.c_str() + after + 7);
#ifdef _WIN32
            ::Sleep(static_cast<DWORD>(ms));
#else
            timespec ts{ms / 1000, (ms % 1000) * 1000000L};
            while (::nanosleep(&ts, &ts) != 0 && errno == EINTR)
            {
            }
#endif
        }
        return std::atoi(behaviour.c_str() + 5);
    }
    if (behaviour.compare(0, 6, "holds ") == 0)
    {
        recordHeld(std::atoll(behaviour.c_str() + 6), self + ".held");
        std::fputs("out\n", stdout);
        std::fflush(stdout);
        std::fputs("err\n", stderr);
        std::fflush(stderr);
    }
#ifdef _WIN32
    record("start", argc, argv);
    for (;;)
        ::Sleep(INFINITE);
#else
    handle(SIGTERM, behaviour == "ignore-term" ? onTermIgnored : onTerm);
    // Recorded only once the handler is in place, so a test that waits for
    // this line may signal the probe at once.
    record("start", argc, argv);
    for (;;)
        ::pause();
#endif
}
