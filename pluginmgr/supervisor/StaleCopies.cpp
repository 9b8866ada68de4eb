/*
 * Passes all the paths to the cleaner in one call, then goes through them in listed order to log
 * what was ended or left alone and to collect the errors by path. If that call throws a Poco
 * exception, every path is returned with the same reason and nothing is logged.
 */
#include "supervisor/StaleCopies.h"

#include "supervisor/MSProcess.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>

#include <vector>

namespace qrn {

std::map<std::string, std::string> endStaleCopiesOf(const std::list<std::string>& paths, const StaleCopyScan& scan,
                                                    Poco::Logger& log)
{
    std::map<std::string, std::string> failed;
    std::map<std::string, StaleCopies> done;
    try
    {
        done = cleanStaleCopies(std::vector<std::string>(paths.begin(), paths.end()), scan);
    }
    catch (const Poco::Exception& e)
    {
        // No process table to read: each launch is refused with why.
        for (const std::string& path : paths)
            failed[path] = e.displayText();
        return failed;
    }
    for (const std::string& path : paths)
    {
        // A path without a result gets a default entry here. A path can have copies ended and an
        // error as well.
        const StaleCopies& copies = done[path];
        const std::string name = programName(path);
        for (const long pid : copies.ended)
        {
            poco_information_f2(log, "stale copy of microservice %s ended, pid: %ld", name, pid);
        }
        if (copies.leftAlone > 0)
        {
            poco_warning_f3(log, "%z processes named %s left running: they do not run %s", copies.leftAlone, name,
                            path);
        }
        if (!copies.error.empty())
            failed[path] = copies.error;
    }
    return failed;
}

} // namespace qrn
