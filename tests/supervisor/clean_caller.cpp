// clean_caller: calls cleanProcessByName with its own file name from a
// process whose parent has that same name, for the test that the clean-up
// spares the caller and its parent.
//
// The program forks. The child calls qrn::cleanProcessByName(<own file
// name>), appends "cleaned" (or "failed" and the error) to
// "<own path>.record", and then waits to be killed. The parent waits for the
// child and exits with its status, so killing the child ends both and
// leaves nothing behind.
#include "ProcessCleaner.h"

#include <Poco/Exception.h>

#include <climits>
#include <csignal>
#include <fstream>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

namespace {

std::string selfPath()
{
    char buf[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

void append(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::app);
    out << text << '\n';
}

} // namespace

int main()
{
    const std::string self = selfPath();
    const std::string name = self.substr(self.rfind('/') + 1);
    const std::string record = self + ".record";

    const pid_t child = ::fork();
    if (child < 0)
        return 70;
    if (child == 0)
    {
        try
        {
            qrn::cleanProcessByName(name);
            append(record, "cleaned\tpid=" + std::to_string(::getpid()) + "\tppid=" + std::to_string(::getppid()));
        }
        catch (const Poco::Exception& e)
        {
            append(record, "failed\t" + e.displayText());
        }
        for (;;)
            ::pause();
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0)
    {
    }
    if (WIFSIGNALED(status))
    {
        ::signal(WTERMSIG(status), SIG_DFL);
        ::raise(WTERMSIG(status));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 71;
}
