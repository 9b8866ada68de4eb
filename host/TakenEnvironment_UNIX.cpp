#include "TakenEnvironment.h"

#include <cstdlib>

namespace qrn {

std::string takeFromEnvironment(const std::string& name)
{
    const char* value = std::getenv(name.c_str());
    std::string taken = value ? value : "";
    ::unsetenv(name.c_str());
    return taken;
}

} // namespace qrn
