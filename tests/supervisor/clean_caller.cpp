// clean_caller: calls cleanProcessByName with its own file name from a
// process whose parent has that same name, for the test that the clean-up
// spares the caller and its parent.
//
// The program forks. The child calls qrn::cleanProcessByName(<own file
// name>), appends "cleaned" (or "failed" and the error) to
// "<own path>.record", and then waits to be killed. The parent waits for the
// child and exits with its status, so killing the child ends both and
// leaves nothing behind.
//
// Windows has no fork: the program launches itself again with the argument
// "child", and the copy launched so plays the child's part. The parent exits
// with the child's exit code.
#include <quarn/ProcessCleaner.h>

#include <Poco/Exception.h>

#include <climits>
#include <csignal>
#include <fstream>
#include <string>

#ifdef _WIN32
#include <windows.h>
#include <tlhelp32.h>
#else
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "ProgramSelf.h"

namespace {

using qrn::test::parentPid;
using qrn::test::selfPath;

void append(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::app);
    out << text << '\n';
}

} // namespace

#ifdef _WIN32
int main(int argc, char** argv)
{
    const std::string self = selfPath();
    const std::string name = self.substr(self.find_last_of("/\\") + 1);
    const std::string record = self + ".record";

    if (argc > 1 && std::string(argv[1]) == "child")
    {
        try
        {
            qrn::cleanProcessByName(name);
            append(record,
                   "cleaned\tpid=" + std::to_string(::GetCurrentProcessId()) + "\tppid=" + std::to_string(parentPid()));
        }
        catch (const Poco::Exception& e)
        {
            append(record, "failed\t" + e.displayText());
        }
        for (;;)
            ::Sleep(INFINITE);
    }
    std::string commandLine = "\"" + self + "\" child";
    STARTUPINFOA startup;
    ZeroMemory(&startup, sizeof startup);
    startup.cb = sizeof startup;
    PROCESS_INFORMATION child;
    if (!::CreateProcessA(self.c_str(), &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                          &child))
        return 70;
    ::CloseHandle(child.hThread);
    ::WaitForSingleObject(child.hProcess, INFINITE);
    DWORD code = 71;
    ::GetExitCodeProcess(child.hProcess, &code);
    ::CloseHandle(child.hProcess);
    return static_cast<int>(code);
}
#else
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
#endif
