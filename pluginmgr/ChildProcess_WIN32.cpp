// Windows: CreateProcess itself fails for a program that cannot be started,
// so the check is only the one both platforms share: a regular file.
#include "ChildProcess.h"

#include <Poco/Exception.h>
#include <Poco/File.h>

namespace qrn {

void checkLaunchable(const std::string& path)
{
    Poco::File file(path);
    if (!file.exists())
        throw Poco::FileNotFoundException("cannot launch program", path);
    if (!file.isFile())
        throw Poco::FileException("cannot launch program: not a regular file", path);
}

} // namespace qrn
