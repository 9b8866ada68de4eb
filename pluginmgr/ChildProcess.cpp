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

} // namespace qrn
