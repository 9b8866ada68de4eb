#include "pluginhost/PluginListing.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/String.h>

#include <algorithm>

namespace qrn {

namespace {

#if defined(_WIN32)
const char* const librarySuffix = ".dll";
#else
const char* const librarySuffix = ".so";
#endif

// Case-insensitive: a Windows user may name a library "X.DLL", and a name
// that only differs in case from a library's is one on any platform.
bool endsWith(const std::string& name, const std::string& suffix)
{
    return name.size() >= suffix.size() &&
           Poco::icompare(name, name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Exactly as the plugin host has always matched its libraries: case-blind
// on Windows only.
bool platformLibraryName(const std::string& name)
{
#if defined(_WIN32)
    return endsWith(name, librarySuffix);
#else
    return name.size() >= 3 && name.compare(name.size() - 3, 3, librarySuffix) == 0;
#endif
}

// A library, by its bytes or its name, that the host does not load as it
// is: built for another platform, or under a versioned or foreign name.
bool looksLikeLibrary(const FolderFile& file)
{
    if (endsWith(file.name, ".so") || endsWith(file.name, ".dll") || endsWith(file.name, ".dylib") ||
        Poco::toLower(file.name).find(".so.") != std::string::npos)
        return true;
    const std::string head = leadingBytes(file.path, 4);
    return head == std::string("\x7f"
                               "ELF",
                               4) ||
           head.compare(0, 2, "MZ") == 0;
}

} // namespace

PluginListing listPluginFiles(const std::string& folder, const std::string& mark)
{
    PluginListing listing;
    for (const FolderFile& file : listFolderFiles(folder, listing.skipped))
    {
        try
        {
            if (!Poco::File(file.path).isFile())
                continue;
            const bool marked = file.name.find(mark) != std::string::npos;
            if (platformLibraryName(file.name))
            {
                if (marked)
                    listing.libraries.push_back(file.path);
                else
                    listing.skipped.push_back(SkippedFile{file.path, "its name lacks the plugin mark '" + mark + "'"});
            }
            else if (looksLikeLibrary(file))
            {
                listing.skipped.push_back(
                    SkippedFile{file.path, std::string("only files ending in ") + librarySuffix +
                                               " are loaded as plugin libraries on this platform"});
            }
        }
        catch (const Poco::FileNotFoundException&)
        {
        }
        catch (const Poco::Exception& e)
        {
            listing.skipped.push_back(SkippedFile{file.path, "cannot read: " + e.displayText()});
        }
    }
    std::sort(listing.skipped.begin(), listing.skipped.end(),
              [](const SkippedFile& a, const SkippedFile& b) { return a.path < b.path; });
    return listing;
}

} // namespace qrn
