// fault_forker: a microservice stand-in that starts a process of its own.
//
// It forks once. The grandchild (of the supervisor) lives on its own and is
// ended by SIGALRM after a bounded lifetime, so a copy that a failed test
// leaves behind cannot linger. The child waits for signals. Each writes its
// pid to "<own path>.pids" ("child <pid>" / "grandchild <pid>"), so the test
// can find both.
#include <climits>
#include <csignal>
#include <cstdio>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace {

// Long enough for any test that looks at the grandchild, short enough that
// a forgotten one goes on its own.
constexpr unsigned grandchildLifetimeSeconds = 120;

std::string selfPath()
{
    char buf[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

void note(const std::string& file, const char* who)
{
    char line[64];
    const int len = std::snprintf(line, sizeof line, "%s %d\n", who, static_cast<int>(::getpid()));
    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0 || len <= 0)
        return;
    [[maybe_unused]] const ssize_t n = ::write(fd, line, static_cast<std::size_t>(len));
    ::close(fd);
}

} // namespace

int main()
{
    const std::string pids = selfPath() + ".pids";
    const pid_t pid = ::fork();
    if (pid == 0)
    {
        ::alarm(grandchildLifetimeSeconds);
        note(pids, "grandchild");
        for (;;)
            ::pause();
    }
    note(pids, "child");
    for (;;)
        ::pause();
}
