#include "TempFolder.h"

#include <Poco/File.h>
#include <Poco/Path.h>
#include <Poco/TemporaryFile.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace qrn::test {

TempFolder::TempFolder()
{
    // The name is made of the process id and a counter. Under Wine process
    // ids are soon reused, and a folder a test could not remove (a plugin
    // still loaded from it) may still be there: take only a fresh name.
    std::string name = Poco::TemporaryFile::tempName();
    while (Poco::File(name).exists())
        name = Poco::TemporaryFile::tempName();
    Poco::Path p(name);
    Poco::File(p).createDirectories();
    // Resolve links (/tmp may be one) so paths compare equal to what the
    // processes under test see.
#ifdef _WIN32
    // No links to resolve in the temporary folder Windows gives.
    path_ = p.toString();
#else
    char buf[4096];
    path_ = ::realpath(p.toString().c_str(), buf) ? std::string(buf) : p.toString();
#endif
}

TempFolder::~TempFolder()
{
    try
    {
        Poco::File(path_).remove(true);
    }
    catch (...)
    {
    }
}

std::string TempFolder::child(const std::string& name) const
{
    std::string out = path_ + "/" + name;
#ifdef _WIN32
    for (auto& c : out)
        if (c == '/')
            c = '\\';
#endif
    return out;
}

std::string TempFolder::mkdir(const std::string& name) const
{
    Poco::File(child(name)).createDirectories();
    return child(name);
}

std::string TempFolder::write(const std::string& name, const std::string& content, bool executable) const
{
    const std::string path = child(name);
    Poco::File(Poco::Path(path).parent()).createDirectories();
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        if (!out)
            throw std::runtime_error("cannot write " + path);
        out << content;
    }
    if (executable)
        Poco::File(path).setExecutable(true);
    return path;
}

std::string TempFolder::copy(const std::string& from, const std::string& name) const
{
    const std::string path = child(name);
    Poco::File(Poco::Path(path).parent()).createDirectories();
    Poco::File(from).copyTo(path);
    return path;
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

} // namespace qrn::test
