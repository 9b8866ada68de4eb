// Windows refuses, in LoadLibrary, a DLL with an import it cannot bind. Wine
// does not: it binds a missing import to a stub that aborts the process the
// first time it is called, so there such a plugin loads, is filed, and ends
// the host in its "PluginLoad". Walking the import table here and looking
// every import up before LoadLibrary sees the file refuses it the same way,
// in the same words as the POSIX check, on both.
//
// The file is read, not mapped by the loader: nothing of the plugin runs
// before its imports are known to bind, and a damaged file cannot take the
// host down. Every offset and RVA read from it is checked before use.
#include "LibraryCheck.h"

#include <Poco/Error.h>
#include <Poco/Exception.h>
#include <Poco/FileStream.h>
#include <Poco/Path.h>
#include <Poco/String.h>
#include <Poco/UnicodeConverter.h>

#include <windows.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ios>
#include <map>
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

std::string hex(std::uint64_t value)
{
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

std::string systemMessage(DWORD code)
{
    std::string text = Poco::trim(Poco::Error::getMessage(code));
    return text.empty() ? "error " + std::to_string(code) : text;
}

/// The library file, read at offsets that are checked against its size.
class ImageFile
{
public:
    explicit ImageFile(const std::string& path) : _path(path)
    {
        try
        {
            _in.open(path, std::ios::in | std::ios::binary);
            _in.seekg(0, std::ios::end);
            const std::streamoff end = _in.tellg();
            _in.seekg(0, std::ios::beg);
            if (!_in.good() || end < 0)
                refuse(path, "cannot read the file");
            _size = static_cast<std::uint64_t>(end);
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

    std::uint64_t size() const { return _size; }

    /// False when [offset, offset + n) is not all inside the file.
    bool read(std::uint64_t offset, void* out, std::size_t n)
    {
        if (offset > _size || n > _size - offset)
            return false;
        if (n == 0)
            return true;
        _in.clear();
        _in.seekg(static_cast<std::streamoff>(offset), std::ios::beg);
        _in.read(static_cast<char*>(out), static_cast<std::streamsize>(n));
        // The range is inside the file: a short read is an I/O error, not a
        // truncated image.
        if (_in.gcount() != static_cast<std::streamsize>(n))
            refuse(_path, "cannot read the file");
        return true;
    }

private:
    std::string _path;
    Poco::FileInputStream _in;
    std::uint64_t _size = 0;
};

/// A PE image as the loader would lay it out, read back by RVA: the headers
/// and the sections, each loaded from the file on first use.
class Image
{
public:
    Image(const std::string& path, ImageFile& file) : _path(path), _file(file) {}

    /// False when the file is not a PE image for this process, which
    /// LoadLibrary refuses with its own reason; throws when it claims to be
    /// one and is damaged.
    bool parse()
    {
        IMAGE_DOS_HEADER dos;
        if (!_file.read(0, &dos, sizeof dos) || dos.e_magic != IMAGE_DOS_SIGNATURE || dos.e_lfanew < 0)
            return false;
        const std::uint64_t nt = static_cast<std::uint64_t>(dos.e_lfanew);
        DWORD signature = 0;
        // An MZ file without a PE header (a DOS program, or a text that
        // happens to start with "MZ") is not a library at all.
        if (!_file.read(nt, &signature, sizeof signature) || signature != IMAGE_NT_SIGNATURE)
            return false;

        IMAGE_FILE_HEADER header;
        if (!_file.read(nt + sizeof signature, &header, sizeof header))
            malformed(_path, "file ends in the COFF header");
        const std::uint64_t optionalAt = nt + sizeof signature + sizeof header;
        std::vector<unsigned char> optional(header.SizeOfOptionalHeader);
        if (!_file.read(optionalAt, optional.data(), optional.size()))
            malformed(_path, "file ends in the optional header");
        if (optional.size() < sizeof(WORD))
            malformed(_path, "no optional header");
        WORD magic = 0;
        std::memcpy(&magic, optional.data(), sizeof magic);

        bool ok = false;
        if (magic == IMAGE_NT_OPTIONAL_HDR64_MAGIC)
            ok = readOptional<IMAGE_OPTIONAL_HEADER64>(optional, 8);
        else if (magic == IMAGE_NT_OPTIONAL_HDR32_MAGIC)
            ok = readOptional<IMAGE_OPTIONAL_HEADER32>(optional, 4);
        else
            malformed(_path, "unknown optional header magic " + hex(magic));
        if (!ok)
            return false;
        // An image for another word size or machine: LoadLibrary refuses it
        // (ERROR_BAD_EXE_FORMAT), and its imports would be looked up among
        // modules it could never bind to.
        if (_thunkSize != sizeof(void*))
            return false;
#if defined(_M_X64) || defined(__x86_64__)
        if (header.Machine != IMAGE_FILE_MACHINE_AMD64)
            return false;
#elif defined(_M_IX86) || defined(__i386__)
        if (header.Machine != IMAGE_FILE_MACHINE_I386)
            return false;
#endif

        // The headers are mapped too, at RVA 0; an import table may in
        // principle sit there.
        Section headers;
        headers.rva = 0;
        headers.span = _sizeOfHeaders;
        headers.rawOffset = 0;
        headers.rawSize = _sizeOfHeaders;
        _sections.push_back(std::move(headers));

        std::vector<IMAGE_SECTION_HEADER> table(header.NumberOfSections);
        if (!_file.read(optionalAt + header.SizeOfOptionalHeader, table.data(),
                        table.size() * sizeof(IMAGE_SECTION_HEADER)))
            malformed(_path, "file ends in the section table");
        for (const IMAGE_SECTION_HEADER& s : table)
        {
            Section section;
            section.rva = s.VirtualAddress;
            section.span = s.Misc.VirtualSize ? s.Misc.VirtualSize : s.SizeOfRawData;
            section.rawOffset = s.PointerToRawData;
            // Raw data past the virtual size is never mapped; a virtual size
            // past the raw data maps zeros.
            section.rawSize = (std::min<std::uint64_t>)(s.SizeOfRawData, section.span);
            if (section.rawOffset == 0)
                section.rawSize = 0;
            _sections.push_back(std::move(section));
        }
        return true;
    }

    DWORD importDirectory() const { return _importRva; }
    std::size_t thunkSize() const { return _thunkSize; }

    /// Copies `n` bytes at `rva`; throws, naming `what`, unless all of them
    /// lie in one section.
    void read(std::uint64_t rva, void* out, std::size_t n, const char* what)
    {
        Section& s = sectionAt(rva, what);
        const std::uint64_t at = rva - s.rva;
        if (n > s.span - at)
            malformed(_path, std::string(what) + " at RVA " + hex(rva) + " runs past the end of its section");
        const std::vector<char>& data = load(s);
        unsigned char* dest = static_cast<unsigned char*>(out);
        std::memset(dest, 0, n);
        if (at < data.size())
            std::memcpy(dest, data.data() + at, (std::min<std::uint64_t>)(n, data.size() - at));
    }

    /// The NUL-terminated string at `rva`, which must end inside its section.
    std::string readString(std::uint64_t rva, const char* what)
    {
        Section& s = sectionAt(rva, what);
        const std::uint64_t at = rva - s.rva;
        const std::vector<char>& data = load(s);
        if (at >= data.size())
            return std::string(); // in the zero-filled tail
        const char* begin = data.data() + at;
        const char* end = static_cast<const char*>(std::memchr(begin, 0, data.size() - at));
        if (!end && data.size() >= s.span)
            malformed(_path, std::string(what) + " at RVA " + hex(rva) + " is not terminated inside its section");
        // Without a NUL in the raw data, the zeros mapped after it end it.
        return std::string(begin, end ? end : data.data() + data.size());
    }

private:
    struct Section
    {
        std::uint64_t rva = 0;
        std::uint64_t span = 0;
        std::uint64_t rawOffset = 0;
        std::uint64_t rawSize = 0;
        bool loaded = false;
        std::vector<char> data;
    };

    template <typename Optional>
    bool readOptional(const std::vector<unsigned char>& bytes, std::size_t thunkSize)
    {
        const std::size_t directories = offsetof(Optional, DataDirectory);
        if (bytes.size() < directories)
            malformed(_path, "optional header too short");
        Optional optional;
        std::memset(&optional, 0, sizeof optional);
        std::memcpy(&optional, bytes.data(), (std::min)(bytes.size(), sizeof optional));
        _thunkSize = thunkSize;
        _sizeOfHeaders = optional.SizeOfHeaders;
        const std::size_t entry = IMAGE_DIRECTORY_ENTRY_IMPORT;
        const bool present = optional.NumberOfRvaAndSizes > entry &&
                             directories + (entry + 1) * sizeof(IMAGE_DATA_DIRECTORY) <= bytes.size();
        _importRva = present && optional.DataDirectory[entry].Size ? optional.DataDirectory[entry].VirtualAddress : 0;
        return true;
    }

    Section& sectionAt(std::uint64_t rva, const char* what)
    {
        // Sections come after the headers, so a match in a real section wins
        // over the headers' pseudo-section.
        for (auto it = _sections.rbegin(); it != _sections.rend(); ++it)
            if (rva >= it->rva && rva - it->rva < it->span)
                return *it;
        malformed(_path, std::string(what) + " at RVA " + hex(rva) + " lies outside every section");
    }

    const std::vector<char>& load(Section& s)
    {
        if (!s.loaded)
        {
            s.data.resize(static_cast<std::size_t>(s.rawSize));
            if (!_file.read(s.rawOffset, s.data.data(), s.data.size()))
                malformed(_path, "file ends inside a section that the import table uses (truncated?)");
            s.loaded = true;
        }
        return s.data;
    }

    std::string _path;
    ImageFile& _file;
    std::vector<Section> _sections;
    std::size_t _thunkSize = 0;
    DWORD _sizeOfHeaders = 0;
    DWORD _importRva = 0;
};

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
            if (!_folder.empty() && attributes != INVALID_FILE_ATTRIBUTES &&
                !(attributes & FILE_ATTRIBUTE_DIRECTORY))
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

void checkImports(const std::string& path, Image& image)
{
    const std::size_t thunkSize = image.thunkSize();
    const std::uint64_t ordinalFlag = thunkSize == 8 ? IMAGE_ORDINAL_FLAG64 : IMAGE_ORDINAL_FLAG32;
    Modules modules(path, folderOf(path));

    // Only the import directory proper. Delay-loaded imports are bound at
    // their first call, by a helper linked into the plugin that reports a
    // missing one as an exception the plugin can handle; Windows itself does
    // not refuse them at load, so neither does this.
    for (std::uint64_t at = image.importDirectory();; at += sizeof(IMAGE_IMPORT_DESCRIPTOR))
    {
        IMAGE_IMPORT_DESCRIPTOR descriptor;
        image.read(at, &descriptor, sizeof descriptor, "import descriptor");
        // The loader's own end test: a descriptor without a name or an
        // address table ends the list.
        if (!descriptor.Name || !descriptor.FirstThunk)
            break;
        const std::string dll = image.readString(descriptor.Name, "imported library name");
        if (dll.empty())
            malformed(path, "import of a library without a name");
        HMODULE module = modules.find(dll);

        // The lookup table holds the names. Without one, the address table
        // holds them in the file, unless the image was bound, in which case
        // it holds addresses and only the library can be checked.
        std::uint64_t thunks = descriptor.OriginalFirstThunk;
        if (!thunks && !descriptor.TimeDateStamp)
            thunks = descriptor.FirstThunk;
        if (!thunks)
            continue;
        for (;; thunks += thunkSize)
        {
            std::uint64_t thunk = 0;
            if (thunkSize == 8)
            {
                image.read(thunks, &thunk, 8, "import lookup entry");
            }
            else
            {
                std::uint32_t narrow = 0;
                image.read(thunks, &narrow, 4, "import lookup entry");
                thunk = narrow;
            }
            if (!thunk)
                break;
            if (thunk & ordinalFlag)
            {
                const WORD ordinal = static_cast<WORD>(thunk & 0xffff);
                if (!::GetProcAddress(module, MAKEINTRESOURCEA(ordinal)))
                    refuse(path, "undefined symbol: ordinal " + std::to_string(ordinal) + " (from " + dll + ")");
                continue;
            }
            // A name import: a 31-bit RVA of a hint, then the name.
            if (thunk > 0x7fffffffu)
                malformed(path, "import lookup entry " + hex(thunk) + " from " + dll);
            const std::string name = image.readString(thunk + sizeof(WORD), "imported symbol name");
            if (name.empty())
                malformed(path, "import of a symbol without a name from " + dll);
            if (!::GetProcAddress(module, name.c_str()))
                refuse(path, "undefined symbol: " + name + " (from " + dll + ")");
        }
    }
}

} // namespace

// As the POSIX form does, the library is then loaded, and stays loaded:
// Poco::SharedLibrary::load, which follows, takes another reference. Loading
// it here also gives a refusal its system error in clear; POCO 1.11 formats
// its own with a broken format string ("Error [ERRFMT]l while loading").
void checkLibraryBinds(const std::string& path)
{
    {
        ImageFile file(path);
        Image image(path, file);
        // What is no PE image at all is for the system loader to refuse.
        if (image.parse() && image.importDirectory())
            checkImports(path, image);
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
