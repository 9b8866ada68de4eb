#include "TakenEnvironment.h"

#include <Poco/Exception.h>

#include <windows.h>

#include <algorithm>
#include <utility>
#include <fstream>
#include <vector>

namespace qrn {

std::string takeFromEnvironment(const std::string& name)
{
    // The process's block is the one the system keeps (what another
    // process of the user may read); removing the variable rewrites it.
    const DWORD size = ::GetEnvironmentVariableA(name.c_str(), nullptr, 0);
    std::string taken;
    if (size > 0)
    {
        std::vector<char> buffer(size);
        const DWORD got = ::GetEnvironmentVariableA(name.c_str(), buffer.data(), size);
        if (got > 0 && got < size)
            taken.assign(buffer.data(), got);
        std::fill(buffer.begin(), buffer.end(), '\0');
    }
    ::SetEnvironmentVariableA(name.c_str(), nullptr);
    return taken;
}

std::string readSecretFile(const std::string& path, std::size_t maxBytes, std::string& warning)
{
    // Who may read a file is its access list, which is left to the
    // operator here.
    warning.clear();
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw Poco::FileException("cannot read " + path);
    std::string content;
    char buffer[4096];
    while (content.size() <= maxBytes + 2 && in.read(buffer, sizeof buffer).gcount() > 0)
        content.append(buffer, static_cast<std::size_t>(in.gcount()));
    if (in.bad())
        throw Poco::FileException("cannot read " + path);
    return secretOfFile(std::move(content), path, maxBytes);
}

} // namespace qrn
