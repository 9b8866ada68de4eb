#include "ChildProcess.h"

namespace qrn {

Poco::ProcessHandle launchProgram(const std::string& path, const std::string& folder)
{
    checkLaunchable(path);
    return Poco::Process::launch(path, Poco::Process::Args(), folder);
}

int exitCodeOf(MSProcess& record)
{
    if (record.exitCode == -1)
        record.exitCode = record.handle.tryWait();
    return record.exitCode;
}

void killProcess(MSProcess& record)
{
    Poco::Process::kill(record.handle);
    // Reap it: kill returns at once, and an unreaped child stays a zombie.
    record.exitCode = record.handle.wait();
}

} // namespace qrn
