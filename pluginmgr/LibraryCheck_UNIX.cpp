#include "LibraryCheck.h"

#include <Poco/Exception.h>

#include <dlfcn.h>

namespace qrn {

void checkLibraryBinds(const std::string& path)
{
    // Poco::SharedLibrary opens with RTLD_LAZY. Opening once with RTLD_NOW
    // first binds every symbol now, or fails with the name of the one that
    // is missing. The handle is deliberately never closed: plugin libraries
    // stay loaded for the life of the process, and the lazy open that
    // follows finds this already bound image and just counts a reference.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle)
    {
        const char* reason = ::dlerror();
        // The loader's reason names the library and, for an unresolved
        // symbol, the symbol.
        throw Poco::LibraryLoadException(reason ? std::string(reason) : path);
    }
}

} // namespace qrn
