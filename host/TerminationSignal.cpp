// What both platforms' waits share.
#include "TerminationSignal.h"

#include <Poco/File.h>

namespace qrn {

bool stopFileExists(const std::string& stopFile)
{
    if (stopFile.empty())
        return false;
    try
    {
        return Poco::File(stopFile).exists();
    }
    catch (...)
    {
        // A path that cannot be checked now may be checkable later.
        return false;
    }
}

} // namespace qrn
