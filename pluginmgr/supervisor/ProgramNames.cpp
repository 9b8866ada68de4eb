#include "supervisor/ProgramNames.h"

#include <algorithm>

namespace qrn {

std::string programName(const std::string& path)
{
    // What Poco::Path would give for the paths the folder listing makes,
    // without parsing the whole path (the status names every program).
#if defined(_WIN32)
    const std::size_t slash = path.find_last_of("/\\");
#else
    const std::size_t slash = path.rfind('/');
#endif
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string pathBelowPrograms(const std::string& path, const std::string& folder)
{
    std::string rest = path.compare(0, folder.size(), folder) == 0 ? path.substr(folder.size()) : path;
    std::replace(rest.begin(), rest.end(), '\\', '/');
    return rest;
}

bool namesProgram(const std::string& name, const std::string& path, const std::string& folder)
{
    if (programName(path) == name)
        return true;
    std::string asGiven = name;
    std::replace(asGiven.begin(), asGiven.end(), '\\', '/');
    return pathBelowPrograms(path, folder) == asGiven;
}

} // namespace qrn
