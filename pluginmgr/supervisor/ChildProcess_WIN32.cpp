// Windows: the checks before a launch and the watch and the kill of a
// launched program (the launch itself is LaunchProgram_WIN32.cpp).
// CreateProcess itself fails for a program that cannot be started, so the
// check is only the one both platforms share: a regular file.
// POCO's kill closes the process handle it terminated, so the wait for the
// end goes through a handle of our own.
#include "supervisor/ChildProcess.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Process.h>

#include <windows.h>

namespace qrn {

void checkLaunchable(const std::string& path)
{
    Poco::File file(path);
    if (!file.exists())
        throw Poco::FileNotFoundException("cannot launch program", path);
    if (!file.isFile())
        throw Poco::FileException("cannot launch program: not a regular file", path);
}

int exitCodeOf(ChildProcess& record)
{
    // The record's handle keeps the process object, and so its id, from
    // being reused while the record holds it: asking again is safe.
    if (record.exitCode == -1 && !record.reaped)
        record.exitCode = record.handle.tryWait();
    return record.exitCode;
}

void killProcess(ChildProcess& record)
{
    if (record.reaped)
        return;
    const DWORD pid = static_cast<DWORD>(record.handle.id());
    HANDLE process = ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (record.tree)
        ::TerminateJobObject(static_cast<HANDLE>(record.tree.get()), 9);
    Poco::Process::kill(record.handle);
    // POCO closed its handle: only ours, opened before, still holds the id.
    record.reaped = true;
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

void endLeftovers(ChildProcess& record)
{
    if (record.tree)
        ::TerminateJobObject(static_cast<HANDLE>(record.tree.get()), 9);
    record.tree.reset();
}

void askToEnd(ChildProcess&)
{
    // No request to end that another console process is bound to see: the
    // kill after the grace ends it.
}

void askToEnd(ChildProcess&, int)
{
    // No signals either: the kill after the grace ends it.
}

std::string exitSignalName(int)
{
    return {};
}

} // namespace qrn
