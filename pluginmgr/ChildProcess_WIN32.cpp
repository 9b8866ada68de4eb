// Windows: CreateProcess itself fails for a program that cannot be started,
// so the check is only the one both platforms share: a regular file.
// POCO's kill closes the process handle it terminated, so the wait for the
// end goes through a handle of our own.
#include "ChildProcess.h"

#include <Poco/Exception.h>
#include <Poco/File.h>

#include <windows.h>

namespace qrn {

Poco::ProcessHandle launchProgram(const std::string& path, const std::string& folder)
{
    checkLaunchable(path);
    return Poco::Process::launch(path, Poco::Process::Args(), folder);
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

} // namespace qrn
