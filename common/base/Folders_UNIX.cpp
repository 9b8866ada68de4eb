// The executable's own path on Linux, where POCO 1.11 has no Path::self().
#include <quarn/Folders.h>

#include <Poco/Exception.h>

#include <cerrno>
#include <climits>
#include <unistd.h>

namespace qrn {

std::string executablePath()
{
    char buf[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof buf)
        throw Poco::SystemException("cannot read /proc/self/exe", errno);
    return std::string(buf, static_cast<std::size_t>(n));
}

} // namespace qrn
