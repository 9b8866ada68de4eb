#include "HomeFolder.h"

#include <cerrno>
#include <cstring>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qrn {

namespace {

std::string causeOf(int error)
{
    switch (error)
    {
    case ENOENT:
        return "does not exist";
    case ENOTDIR:
        // A file where a folder of the path should be.
        return "does not exist (" + std::string(std::strerror(error)) + ")";
    case EACCES:
    case EPERM:
        return "cannot be read: permission denied";
    default:
        return "cannot be read: " + std::string(std::strerror(error));
    }
}

} // namespace

std::string homeFolderProblem(const std::string& path)
{
    struct stat info
    {};
    if (::stat(path.c_str(), &info) != 0)
        return causeOf(errno);
    if (!S_ISDIR(info.st_mode))
        return "is not a folder";
    // Listing needs read permission, reaching the programs and libraries in
    // it (and starting the microservices in it) needs search permission.
    // Without either the host would find nothing to run and serve idle.
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr)
        return causeOf(errno);
    ::closedir(dir);
    if (::access(path.c_str(), X_OK) != 0)
        return causeOf(errno);
    return {};
}

} // namespace qrn
