// Windows refuses, in LoadLibrary, a DLL with an import it cannot bind. Wine
// does not: it binds a missing import to a stub that aborts the process the
// first time it is called, so there such a plugin loads, is filed, and ends
// the host in its "PluginLoad". Walking the import table here and looking
// every import up before LoadLibrary sees the file refuses it the same way,
// in the same words as the POSIX check, on both.
//
// The file is read, not mapped by the loader: nothing of the plugin runs
// before its imports are known to bind, and a damaged file cannot take the
// host down. The table itself is read by PeImports, which checks every
// offset and RVA it reads; here is only what the table is looked up against.
// PeImports first checks that the file holds every part its headers place
// in it, so a DLL cut short is refused here as such, saying where: the
// system loader says no more of one cut in a section than "Bad EXE
// format", and one cut in its COFF symbols, which no loader reads, it loads
// as if whole.
#include "pluginhost/LibraryCheck.h"
#include "pluginhost/PeImports.h"

#include <Poco/Error.h>
#include <Poco/Exception.h>
#include <Poco/FileStream.h>
#include <Poco/Path.h>
#include <Poco/String.h>
#include <Poco/UnicodeConverter.h>

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <ios>
#include <map>
#include <string>
#include <vector>

namespace qrn {

namespace {

[[noreturn]] void refuse(const std::string& path, const std::string& why)
{
    throw Poco::LibraryLoadException(path + ": " + why);
}

[[noreturn]] void malformed(const std::string& path, const std::string& what)
{
    refuse(path, "malformed PE image: " + what);
}

std::string systemMessage(DWORD code)
{
    std::string text = Poco::trim(Poco::Error::getMessage(code));
    return text.empty() ? "error " + std::to_string(code) : text;
}

/// The whole library file: the import table may sit anywhere in it.
std::string readImageFile(const std::string& path)
{
    try
    {
        Poco::FileInputStream in(path, std::ios::in | std::ios::binary);
        in.seekg(0, std::ios::end);
        const std::streamoff end = in.tellg();
        in.seekg(0, std::ios::beg);
        if (!in.good() || end < 0 || static_cast<std::uint64_t>(end) > std::string().max_size())
            refuse(path, "cannot read the file");
        std::string bytes(static_cast<std::size_t>(end), '\0');
        if (!bytes.empty())
            in.read(&bytes[0], static_cast<std::streamsize>(bytes.size()));
        if (in.gcount() != static_cast<std::streamsize>(bytes.size()))
            refuse(path, "cannot read the file");
        return bytes;
    }
    catch (const Poco::LibraryLoadException&)
    {
        throw;
    }
    catch (const Poco::Exception& e)
    {
        refuse(path, "cannot read the file: " + e.displayText());
    }
}

/// Finds the imported modules as the loader does for a library loaded by
/// full path with LOAD_WITH_ALTERED_SEARCH_PATH: one already in the process
/// by that name, else the plugin's own folder, else the normal search. What
/// it had to load, it releases when it goes.
class Modules
{
public:
    Modules(const std::string& path, std::wstring folder) : _path(path), _folder(std::move(folder)) {}

    Modules(const Modules&) = delete;
    Modules& operator=(const Modules&) = delete;

    ~Modules()
    {
        for (auto it = _loaded.rbegin(); it != _loaded.rend(); ++it)
            ::FreeLibrary(*it);
    }

    HMODULE find(const std::string& name)
    {
        const std::string key = Poco::toLower(name);
        const auto known = _byName.find(key);
        if (known != _byName.end())
            return known->second;

        const std::wstring wide = widen(name);
        HMODULE module = ::GetModuleHandleW(wide.c_str());
        if (!module)
        {
            const std::wstring local = _folder + L"\\" + wide;
            const DWORD attributes = ::GetFileAttributesW(local.c_str());
            if (!_folder.empty() && attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY))
                module = ::LoadLibraryExW(local.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
            else
                module = ::LoadLibraryExW(wide.c_str(), nullptr, 0);
            if (!module)
            {
                const DWORD error = ::GetLastError();
                refuse(_path, std::string(error == ERROR_MOD_NOT_FOUND ? "cannot find " : "cannot load ") + name +
                                  " (" + systemMessage(error) + ")");
            }
            _loaded.push_back(module);
        }
        _byName.emplace(key, module);
        return module;
    }

private:
    // Import names are in the ANSI code page, as the loader reads them.
    static std::wstring widen(const std::string& text)
    {
        if (text.empty())
            return std::wstring();
        const int n = ::MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
        if (n <= 0)
            return std::wstring(text.begin(), text.end());
        std::wstring wide(static_cast<std::size_t>(n), L'\0');
        ::MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), &wide[0], n);
        return wide;
    }

    std::string _path;
    std::wstring _folder;
    std::vector<HMODULE> _loaded;
    std::map<std::string, HMODULE> _byName;
};

std::wstring folderOf(const std::string& path)
{
    std::wstring wide;
    Poco::UnicodeConverter::toUTF16(path, wide);
    const DWORD n = ::GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    if (n > 0)
    {
        std::wstring full(n, L'\0');
        const DWORD written = ::GetFullPathNameW(wide.c_str(), n, &full[0], nullptr);
        if (written > 0 && written < n)
        {
            full.resize(written);
            wide = full;
        }
    }
    const std::size_t slash = wide.find_last_of(L"\\/");
    return slash == std::wstring::npos ? std::wstring() : wide.substr(0, slash);
}

// The lookups follow the table in its order, and a damage the reader met
// is reported where the walk reaches it: a plugin whose first library is
// missing is refused for that, however damaged the entries after it.
void checkImports(const std::string& path, const PeImports& table)
{
    Modules modules(path, folderOf(path));

    // Only the import directory proper. Delay-loaded imports are bound at
    // their first call, by a helper linked into the plugin that reports a
    // missing one as an exception the plugin can handle; Windows itself does
    // not refuse them at load, so neither does this. A bound library without
    // a lookup table has only addresses: only the library can be checked.
    for (const PeImportedLibrary& library : table.libraries)
    {
        HMODULE module = modules.find(library.name);
        for (const PeImport& import : library.imports)
        {
            if (import.byOrdinal)
            {
                if (!::GetProcAddress(module, MAKEINTRESOURCEA(import.ordinal)))
                    refuse(path, "undefined symbol: ordinal " + std::to_string(import.ordinal) + " (from " +
                                     library.name + ")");
            }
            else if (!::GetProcAddress(module, import.name.c_str()))
            {
                refuse(path, "undefined symbol: " + import.name + " (from " + library.name + ")");
            }
        }
        if (!library.complete)
            malformed(path, table.error);
    }
    if (table.status == PeImports::Status::Malformed)
        malformed(path, table.error);
}

/// What the system loader accepts in this process: an image for its word
/// size and, where known, its machine. Any other it refuses itself
/// (ERROR_BAD_EXE_FORMAT), and its imports would be looked up among modules
/// it could never bind to.
PeTarget thisProcess()
{
    PeTarget target;
    target.pointerSize = sizeof(void*);
#if defined(_M_X64) || defined(__x86_64__)
    target.machine = IMAGE_FILE_MACHINE_AMD64;
#elif defined(_M_IX86) || defined(__i386__)
    target.machine = IMAGE_FILE_MACHINE_I386;
#endif
    return target;
}

} // namespace

// As the POSIX form does, the library is then loaded, and stays loaded:
// Poco::SharedLibrary::load, which follows, takes another reference. Loading
// it here also gives a refusal its system error in clear; POCO 1.11 formats
// its own with a broken format string ("Error [ERRFMT]l while loading").
void checkLibraryBinds(const std::string& path)
{
    {
        const PeImports table = readPeImports(readImageFile(path), thisProcess());
        // What is no PE image for this process is for the system loader to
        // refuse.
        if (table.status == PeImports::Status::Read || table.status == PeImports::Status::Malformed)
            checkImports(path, table);
    }
    std::wstring wide;
    Poco::UnicodeConverter::toUTF16(path, wide);
    const DWORD flags = Poco::Path(path).isAbsolute() ? LOAD_WITH_ALTERED_SEARCH_PATH : 0;
    if (!::LoadLibraryExW(wide.c_str(), nullptr, flags))
    {
        const DWORD code = ::GetLastError();
        refuse(path, "error " + std::to_string(code) + ": " + systemMessage(code));
    }
}

} // namespace qrn
