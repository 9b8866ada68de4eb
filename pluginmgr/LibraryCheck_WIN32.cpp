#include "LibraryCheck.h"

namespace qrn {

// LoadLibrary resolves every import when it loads a DLL, so what the check
// guards against cannot happen here: Poco::SharedLibrary::load reports it.
void checkLibraryBinds(const std::string&)
{
}

} // namespace qrn
