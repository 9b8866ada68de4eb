#include "FileLimit.h"

#include <quarn/Folders.h>

#include <Poco/Exception.h>
#include <Poco/Path.h>

#include <list>
#include <string>

namespace qrn {

std::size_t filesToReserve()
{
    std::list<std::string> programs;
    try
    {
        listFilesRecursively(Poco::Path(getCurrentChildPath("microservices")), programs, ListFileProgram, "");
    }
    catch (const Poco::Exception&)
    {
        // The supervisor says why it cannot list the folder; nothing runs
        // from it meanwhile.
    }
    return filesForTheHost + filesPerProgram * programs.size();
}

} // namespace qrn
