#include "TakenEnvironment.h"

#include <windows.h>

#include <vector>

namespace qrn {

std::string takeFromEnvironment(const std::string& name)
{
    const DWORD size = ::GetEnvironmentVariableA(name.c_str(), nullptr, 0);
    std::string taken;
    if (size > 0)
    {
        std::vector<char> buffer(size);
        const DWORD got = ::GetEnvironmentVariableA(name.c_str(), buffer.data(), size);
        if (got > 0 && got < size)
            taken.assign(buffer.data(), got);
    }
    ::SetEnvironmentVariableA(name.c_str(), nullptr);
    return taken;
}

} // namespace qrn
