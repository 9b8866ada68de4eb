// Windows: CreateProcess itself fails for a program that cannot be started,
// so the check is only the one both platforms share: a regular file.
// POCO's kill closes the process handle it terminated, so the wait for the
// end goes through a handle of our own.
#include "ChildProcess.h"

#include <Poco/Exception.h>
#include <Poco/File.h>

#include <windows.h>

namespace qrn {

Poco::ProcessHandle launchProgram(const std::string& path, const std::string& folder, std::shared_ptr<void>* tree,
                                  int, int)
{
    // Output is not captured on Windows: the children keep the host's streams.
    checkLaunchable(path);
    Poco::ProcessHandle handle = Poco::Process::launch(path, Poco::Process::Args(), folder);
    if (tree)
    {
        // A job object holds the program and what it starts from now on;
        // terminating the job ends them all. Closing its last handle (the
        // host gone) ends them too.
        HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
        if (job)
        {
            JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
            limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
            ::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
            HANDLE process = ::OpenProcess(PROCESS_SET_QUOTA | PROCESS_TERMINATE, FALSE,
                                           static_cast<DWORD>(handle.id()));
            if (process)
            {
                ::AssignProcessToJobObject(job, process);
                ::CloseHandle(process);
            }
            *tree = std::shared_ptr<void>(job, [](void* h) { ::CloseHandle(static_cast<HANDLE>(h)); });
        }
    }
    return handle;
}

void checkLaunchable(const std::string& path)
{
    Poco::File file(path);
    if (!file.exists())
        throw Poco::FileNotFoundException("cannot launch program", path);
    if (!file.isFile())
        throw Poco::FileException("cannot launch program: not a regular file", path);
}

void killProcess(MSProcess& record)
{
    const DWORD pid = static_cast<DWORD>(record.handle.id());
    HANDLE process = ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (record.tree)
        ::TerminateJobObject(static_cast<HANDLE>(record.tree.get()), 9);
    Poco::Process::kill(record.handle);
    if (!process)
    {
        // Already gone (and its pid not reused, or it would have opened).
        record.exitCode = record.exitCode == -1 ? 0 : record.exitCode;
        return;
    }
    // TerminateProcess returns before the process is gone; like the reaping
    // on Linux, return only once it is.
    ::WaitForSingleObject(process, INFINITE);
    DWORD code = 0;
    ::GetExitCodeProcess(process, &code);
    ::CloseHandle(process);
    record.exitCode = static_cast<int>(code);
}

std::string supervisorMark()
{
    return {};
}

std::size_t endStrays()
{
    // Each program's job object holds what it starts: nothing strays.
    return 0;
}

void endLeftovers(MSProcess& record)
{
    if (record.tree)
        ::TerminateJobObject(static_cast<HANDLE>(record.tree.get()), 9);
    record.tree.reset();
}

void askToEnd(MSProcess&)
{
    // No request to end that another console process is bound to see: the
    // kill after the grace ends it.
}

std::string signalName(int)
{
    return {};
}

} // namespace qrn
