// fault_forker: a microservice stand-in that starts a process of its own.
//
// It starts one process before it does anything else (a fork; on Windows a
// second copy of itself, run with the argument "grandchild"). The
// grandchild (of the supervisor) lives on its own and ends after a bounded
// lifetime, so a copy that a failed test leaves behind cannot linger. The
// child waits, or, when the first line of "<own path>.behaviour" is "exit",
// exits with code 1 at once. Each writes its pid to "<own path>.pids"
// ("child <pid>" / "grandchild <pid>"), so the test can find both.
#include "ProgramSelf.h"

#include <cstdio>
#include <fstream>
#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <csignal>

#include <fcntl.h>
#include <unistd.h>
#endif

namespace {

// Long enough for any test that looks at the grandchild, short enough that
// a forgotten one goes on its own.
constexpr unsigned grandchildLifetimeSeconds = 120;

void note(const std::string& file, const char* who, long pid)
{
    char line[64];
    const int len = std::snprintf(line, sizeof line, "%s %ld\n", who, pid);
    if (len <= 0)
        return;
#ifdef _WIN32
    // Appends from both processes land whole, one after the other.
    HANDLE h = ::CreateFileA(file.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return;
    DWORD written = 0;
    ::WriteFile(h, line, static_cast<DWORD>(len), &written, nullptr);
    ::CloseHandle(h);
#else
    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    [[maybe_unused]] const ssize_t n = ::write(fd, line, static_cast<std::size_t>(len));
    ::close(fd);
#endif
}

// Whether the child exits at once rather than waits.
bool exitsAtOnce(const std::string& self)
{
    std::ifstream in(self + ".behaviour");
    std::string behaviour;
    std::getline(in, behaviour);
    return behaviour == "exit";
}

} // namespace

#ifdef _WIN32

int main(int argc, char** argv)
{
    const std::string self = qrn::test::selfPath();
    const std::string pids = self + ".pids";
    if (argc > 1 && std::string(argv[1]) == "grandchild")
    {
        note(pids, "grandchild", static_cast<long>(::GetCurrentProcessId()));
        ::Sleep(grandchildLifetimeSeconds * 1000);
        return 0;
    }
    std::string command = "\"" + self + "\" grandchild";
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (::CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info))
    {
        ::CloseHandle(info.hThread);
        ::CloseHandle(info.hProcess);
    }
    note(pids, "child", static_cast<long>(::GetCurrentProcessId()));
    if (exitsAtOnce(self))
        return 1;
    for (;;)
        ::Sleep(INFINITE);
}

#else

int main()
{
    const std::string self = qrn::test::selfPath();
    const std::string pids = self + ".pids";
    const pid_t pid = ::fork();
    if (pid == 0)
    {
        ::alarm(grandchildLifetimeSeconds);
        note(pids, "grandchild", static_cast<long>(::getpid()));
        for (;;)
            ::pause();
    }
    note(pids, "child", static_cast<long>(::getpid()));
    if (exitsAtOnce(self))
        return 1;
    for (;;)
        ::pause();
}

#endif
