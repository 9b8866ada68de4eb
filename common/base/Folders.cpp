#include <quarn/Folders.h>

#include "base/SharedLogger.h"

#include <Poco/DirectoryIterator.h>
#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Logger.h>
#include <Poco/String.h>

#include <algorithm>
#include <mutex>
#include <vector>

namespace qrn {

namespace {

std::mutex homeMutex;
std::string homeFolder; // empty: the executable's folder

#if defined(_WIN32)
const char* const programSuffix = ".exe";
const char* const librarySuffix = ".dll";
#else
const char* const librarySuffix = ".so";
#endif

// Windows file names, and so its extensions, are case-insensitive: "SETUP.EXE"
// is a program there like "setup.exe".
bool endsWith(const std::string& s, const std::string& suffix)
{
    if (s.size() < suffix.size())
        return false;
#if defined(_WIN32)
    return Poco::icompare(s, s.size() - suffix.size(), suffix.size(), suffix) == 0;
#else
    return s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
#endif
}

bool wanted(const Poco::File& file, const std::string& name, ListFileType type)
{
    if (!file.isFile())
        return false;
    if (type == ListFileLibrary)
        return endsWith(name, librarySuffix);
#if defined(_WIN32)
    return endsWith(name, programSuffix);
#else
    return file.canExecute();
#endif
}

void collect(const Poco::Path& dir, std::vector<std::string>& found, ListFileType type, const std::string& filter,
             bool top)
{
    Poco::File folder(dir);
    if (top && (!folder.exists() || !folder.isDirectory()))
        throw Poco::FileNotFoundException("folder not found", dir.toString());

    Poco::DirectoryIterator end;
    for (Poco::DirectoryIterator it(dir); it != end; ++it)
    {
        // An entry can vanish or be unreadable between the listing and the
        // stat; it is simply not part of this listing.
        try
        {
            const Poco::File& entry = *it;
            if (entry.isDirectory())
            {
                if (!entry.isLink())
                    collect(it.path(), found, type, filter, false);
                continue;
            }
            const std::string name = it.name();
            if (name.find(filter) != std::string::npos && wanted(entry, name, type))
                found.push_back(it.path().toString());
        }
        catch (const Poco::FileNotFoundException&)
        {
        }
        catch (const Poco::FileException& e)
        {
            // A folder or file that is there but cannot be read is named, so
            // that a program missing from the launches has a reason.
            poco_error_f2(logger(), "cannot read %s, skipped: %s", it.path().toString(), e.displayText());
        }
    }
}

} // namespace

std::string getCurrentPath()
{
    {
        std::lock_guard<std::mutex> lock(homeMutex);
        if (!homeFolder.empty())
            return homeFolder;
    }
    return executableFolder();
}

void setCurrentPath(const std::string& path)
{
    Poco::Path p(path);
    p.makeAbsolute();
    p.makeDirectory();
    std::lock_guard<std::mutex> lock(homeMutex);
    homeFolder = p.toString();
}

std::string getCurrentChildPath(const std::string& name)
{
    Poco::Path p(getCurrentPath());
    p.makeDirectory();
    p.pushDirectory(name);
    return p.toString();
}

std::string executableFolder()
{
    return Poco::Path(executablePath()).parent().toString();
}

void listFilesRecursively(const Poco::Path& dir, std::list<std::string>& out, const ListFileType& type,
                          const std::string& filter)
{
    Poco::Path folder(dir);
    folder.makeDirectory();
    std::vector<std::string> found;
    collect(folder, found, type, filter, true);
    std::sort(found.begin(), found.end());
    out.insert(out.end(), found.begin(), found.end());
}

} // namespace qrn
