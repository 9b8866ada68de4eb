// Linux: the checks before a launch and the watch, the request to end and the
// kill of a launched program (the launch itself is LaunchProgram_UNIX.cpp).
#include "supervisor/ChildProcess.h"

#include "base/SignalName.h"

#include <Poco/Exception.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <string>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qrn {

void checkLaunchable(const std::string& path)
{
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        throw Poco::FileNotFoundException("cannot launch program: " + std::string(std::strerror(errno)), path);
    if (!S_ISREG(st.st_mode))
        throw Poco::FileException("cannot launch program: not a regular file", path);
    if (::access(path.c_str(), X_OK) != 0 || (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0)
        throw Poco::FileAccessDeniedException("cannot launch program: not executable", path);

    // A script names its interpreter on its first line; a missing one fails
    // only after the fork, like a missing program.
    std::ifstream in(path, std::ios::binary);
    std::string first;
    std::getline(in, first);
    if (first.size() < 2 || first.compare(0, 2, "#!") != 0)
        return;
    std::size_t begin = first.find_first_not_of(" \t", 2);
    if (begin == std::string::npos)
        throw Poco::FileException("cannot launch program: empty interpreter line", path);
    const std::size_t end = first.find_first_of(" \t\r", begin);
    const std::string interpreter = first.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    // The same test as for the program: a folder passes access(X_OK), but
    // cannot be executed.
    struct stat ist;
    if (::stat(interpreter.c_str(), &ist) != 0 || !S_ISREG(ist.st_mode) || ::access(interpreter.c_str(), X_OK) != 0 ||
        (ist.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0)
        throw Poco::FileNotFoundException("cannot launch program: interpreter " + interpreter + " not usable", path);
}

namespace {

// Waits for the record's process, which has exited or been killed, and
// keeps its code. From here on its pid, and the group it led, may be handed
// to any process: nothing signals them again.
void reap(ChildProcess& record)
{
    const pid_t pid = static_cast<pid_t>(record.handle.id());
    int status = 0;
    pid_t got;
    do
        got = ::waitpid(pid, &status, 0);
    while (got < 0 && errno == EINTR);
    record.reaped = true;
    if (got != pid)
        throw Poco::SystemException("cannot wait for process", std::to_string(pid));
    if (record.exitCode == -1)
        record.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 256 + WTERMSIG(status);
}

} // namespace

int exitCodeOf(ChildProcess& record)
{
    if (record.exitCode != -1)
        return record.exitCode;
    const pid_t pid = static_cast<pid_t>(record.handle.id());
    // Reaped by someone else: its exit cannot be known, and its pid is no
    // longer ours to look at.
    if (record.reaped)
        throw Poco::SystemException("cannot wait for process", std::to_string(pid));
    // The exit is looked at, not taken: until the process is reaped its
    // zombie holds the pid and the group id, which therefore still name
    // what this program started. Poco's tryWait would reap it here, and the
    // group could then belong to a stranger by the time it is ended.
    siginfo_t info{};
    int result;
    do
        result = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    while (result < 0 && errno == EINTR);
    if (result != 0)
    {
        // Someone else reaped it: the pid is no longer ours to signal.
        record.reaped = true;
        throw Poco::SystemException("cannot wait for process", std::to_string(pid));
    }
    if (info.si_pid == 0)
        return -1;
    record.exitCode = info.si_code == CLD_EXITED ? info.si_status : 256 + info.si_status;
    return record.exitCode;
}

void killProcess(ChildProcess& record)
{
    if (record.reaped)
        return;
    const pid_t pid = static_cast<pid_t>(record.handle.id());
    // Not reaped yet, so both ids are still the program's. The group is the
    // program's pid; the program itself is killed as well in case it has
    // left the group.
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    // Reap it: kill returns at once, and an unreaped child stays a zombie.
    reap(record);
}

void endLeftovers(ChildProcess& record)
{
    if (record.reaped || exitCodeOf(record) == -1)
        return;
    // The exited program is a zombie until the reap below, so its group id
    // cannot have been handed on: what is in the group is what it started.
    ::kill(-static_cast<pid_t>(record.handle.id()), SIGKILL);
    reap(record);
}

void askToEnd(ChildProcess& record)
{
    askToEnd(record, 0);
}

void askToEnd(ChildProcess& record, int signal)
{
    if (record.reaped)
        return;
    const int sig = signal == 0 ? SIGTERM : signal;
    const pid_t pid = static_cast<pid_t>(record.handle.id());
    if (::kill(-pid, sig) != 0)
        ::kill(pid, sig);
}

std::string exitSignalName(int exitCode)
{
    if (exitCode < 256)
        return {};
    return signalName(exitCode - 256, "signal ");
}

} // namespace qrn
