// The image is read as the loader would lay it out, by RVA, without laying
// it out: each RVA is mapped to the section that holds it and from there to
// the file. Fields are assembled byte by byte (PE is little-endian whatever
// the host is), and nothing is read before its range is known to be inside
// the file, its section, or both. Before the table is walked, every part of
// the file that the headers place in it is checked to be there: a file cut
// short is refused as such, whichever of its parts the cut fell in.
#include "pluginhost/PeImports.h"

#include "pluginhost/ImageFileText.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <utility>

namespace qrn {

namespace {

using namespace imagefile;

// From the PE/COFF format.
constexpr std::size_t kDosHeaderSize = 64;
constexpr std::size_t kNtHeaderOffsetAt = 60;      // e_lfanew
constexpr std::uint16_t kDosMagic = 0x5a4d;        // "MZ"
constexpr std::uint32_t kNtSignature = 0x00004550; // "PE\0\0"
constexpr std::uint64_t kFileHeaderSize = 20;
constexpr std::uint16_t kPe32Magic = 0x10b;
constexpr std::uint16_t kPe32PlusMagic = 0x20b;
constexpr std::size_t kPe32Directories = 96; // offset of DataDirectory
constexpr std::size_t kPe32PlusDirectories = 112;
constexpr std::size_t kSizeOfHeadersAt = 60; // the same in both forms
constexpr std::size_t kDirectorySize = 8;
constexpr std::size_t kImportDirectory = 1;
constexpr std::size_t kCertificateDirectory = 4; // a file offset, not an RVA
constexpr std::uint64_t kSectionHeaderSize = 40;
constexpr std::uint64_t kSymbolSize = 18;
constexpr std::uint64_t kStringTableSizeField = 4;
constexpr std::size_t kDescriptorSize = 20;
constexpr std::uint64_t kMaxNameRva = 0x7fffffff; // a name entry is a 31-bit RVA
constexpr std::uint64_t kHintSize = 2;

std::uint16_t get16(const unsigned char* p)
{
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

std::uint32_t get32(const unsigned char* p)
{
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::uint64_t get64(const unsigned char* p)
{
    return static_cast<std::uint64_t>(get32(p)) | static_cast<std::uint64_t>(get32(p + 4)) << 32;
}

/// The 8 bytes of a section header's name, up to the first NUL; a byte that
/// is not printable ASCII, or a backslash, as \xNN. A long name ("/4") is an
/// offset into the COFF string table, which a cut file may no longer hold:
/// it is shown as written.
std::string sectionName(const unsigned char* header)
{
    std::string name;
    for (std::size_t i = 0; i < 8 && header[i]; ++i)
    {
        const unsigned char c = header[i];
        if (c >= 0x20 && c < 0x7f && c != '\\')
        {
            name += static_cast<char>(c);
        }
        else
        {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            name += escaped;
        }
    }
    return name;
}

class Reader
{
public:
    Reader(const unsigned char* data, std::size_t size, const PeTarget& target, PeImports& out)
        : _data(data), _size(size), _target(target), _out(out),
          // A table of distinct entries reads each of its bytes once, so it
          // cannot take more reading than the file holds. Twice that leaves
          // room for oddities a linker might produce; only descriptors
          // sharing lookup tables, or sections mapping the same bytes over
          // and over, get there, and without a bound they can make the walk
          // take hours, and the list of names gigabytes.
          _budget(2 * static_cast<std::uint64_t>(size))
    {
    }

    void run()
    {
        if (!readHeaders())
            return;
        if (!_importRva)
        {
            _out.status = PeImports::Status::Read;
            return;
        }
        walk();
        _out.status = PeImports::Status::Read;
    }

private:
    struct Section
    {
        std::uint64_t rva = 0;
        std::uint64_t span = 0;
        std::uint64_t rawOffset = 0;
        std::uint64_t rawSize = 0;
    };

    bool inFile(std::uint64_t offset, std::uint64_t n) const { return offset <= _size && n <= _size - offset; }

    /// `what`, `n` bytes from `offset`, must lie in the file. Both come from
    /// 32-bit fields (or small multiples of them): their sum, shown, cannot
    /// wrap.
    void inFileOrDamaged(const std::string& what, std::uint64_t offset, std::uint64_t n) const
    {
        if (!inFile(offset, n))
            damaged(what + " at bytes " + decimal(offset) + " to " + decimal(offset + n) + " " + pastTheEnd());
    }

    std::string pastTheEnd() const
    {
        return "runs past the end of the file (" + decimal(_size) + " bytes): truncated?";
    }

    /// What the COFF header says that the reader uses.
    struct CoffHeader
    {
        std::uint16_t machine = 0;
        std::uint16_t sections = 0;
        std::uint32_t symbolTable = 0;
        std::uint32_t symbols = 0;
        std::uint16_t optionalSize = 0;
        std::uint64_t optionalAt = 0; ///< the optional header's file offset
    };

    /// What the optional header says that the reader uses, besides the
    /// import table's RVA.
    struct OptionalHeader
    {
        unsigned pointerSize = 0;
        std::uint32_t sizeOfHeaders = 0;
        std::uint32_t certificatesAt = 0;
        std::uint32_t certificatesSize = 0;
    };

    /// False where the loader would find no PE image at all, or one for
    /// another target; throws when the headers claim one and are damaged.
    bool readHeaders()
    {
        std::uint64_t fileHeader = 0;
        if (!findPeSignature(fileHeader))
            return false;
        const CoffHeader coff = readCoffHeader(fileHeader);
        const OptionalHeader optional = readOptionalHeader(coff);
        _pointerSize = optional.pointerSize;
        _out.machine = coff.machine;
        _out.pointerSize = optional.pointerSize;

        // Before the section table: an image for another target is not
        // looked at further, however damaged the rest of it.
        if ((_target.pointerSize && optional.pointerSize != _target.pointerSize) ||
            (_target.machine && coff.machine != _target.machine))
        {
            _out.status = PeImports::Status::OtherTarget;
            return false;
        }
        readSectionTable(coff, optional.sizeOfHeaders);
        checkTrailingTables(coff.symbolTable, coff.symbols, optional.certificatesAt, optional.certificatesSize);
        index();
        return true;
    }

    /// The DOS header and the PE signature it points to: false, and no
    /// image, without them; else `fileHeader` is where the COFF header is.
    bool findPeSignature(std::uint64_t& fileHeader) const
    {
        if (_size < kDosHeaderSize || get16(_data) != kDosMagic)
            return false;
        const std::int32_t lfanew = static_cast<std::int32_t>(get32(_data + kNtHeaderOffsetAt));
        if (lfanew < 0)
            return false;
        const std::uint64_t nt = static_cast<std::uint64_t>(lfanew);
        // An MZ file without a PE header (a DOS program, or a text that
        // happens to start with "MZ") is not a library at all.
        if (!inFile(nt, 4) || get32(_data + nt) != kNtSignature)
            return false;
        fileHeader = nt + 4;
        return true;
    }

    CoffHeader readCoffHeader(std::uint64_t fileHeader) const
    {
        if (!inFile(fileHeader, kFileHeaderSize))
            damaged("file ends in the COFF header");
        CoffHeader coff;
        coff.machine = get16(_data + fileHeader);
        coff.sections = get16(_data + fileHeader + 2);
        coff.symbolTable = get32(_data + fileHeader + 8);
        coff.symbols = get32(_data + fileHeader + 12);
        coff.optionalSize = get16(_data + fileHeader + 16);
        coff.optionalAt = fileHeader + kFileHeaderSize;
        return coff;
    }

    /// Its form (PE32 or PE32+), SizeOfHeaders and the data directory; sets
    /// the import table's RVA when there is one.
    OptionalHeader readOptionalHeader(const CoffHeader& coff)
    {
        if (!inFile(coff.optionalAt, coff.optionalSize))
            damaged("file ends in the optional header");
        if (coff.optionalSize < 2)
            damaged("no optional header");
        const unsigned char* optional = _data + coff.optionalAt;
        const std::uint16_t magic = get16(optional);
        OptionalHeader out;
        std::size_t directories = 0;
        if (magic == kPe32PlusMagic)
        {
            directories = kPe32PlusDirectories;
            out.pointerSize = 8;
        }
        else if (magic == kPe32Magic)
        {
            directories = kPe32Directories;
            out.pointerSize = 4;
        }
        else
        {
            damaged("unknown optional header magic " + hex(magic));
        }
        if (coff.optionalSize < directories)
            damaged("optional header too short");
        out.sizeOfHeaders = get32(optional + kSizeOfHeadersAt);
        readDirectories(optional, directories, coff.optionalSize, out);
        return out;
    }

    /// The import and certificate entries of the data directory that starts
    /// `directories` bytes into the optional header.
    void readDirectories(const unsigned char* optional, std::size_t directories, std::uint16_t optionalSize,
                         OptionalHeader& out)
    {
        const std::uint32_t directoryCount = get32(optional + directories - 4);
        const std::size_t entry = directories + kImportDirectory * kDirectorySize;
        // The directory may be cut short by either count; then there is no
        // import table.
        if (directoryCount > kImportDirectory && entry + kDirectorySize <= optionalSize && get32(optional + entry + 4))
            _importRva = get32(optional + entry);
        const std::size_t certificates = directories + kCertificateDirectory * kDirectorySize;
        if (directoryCount > kCertificateDirectory && certificates + kDirectorySize <= optionalSize)
        {
            out.certificatesAt = get32(optional + certificates);
            out.certificatesSize = get32(optional + certificates + 4);
        }
    }

    /// The headers' pseudo-section and one per section header, each
    /// section's raw data checked to be in the file.
    void readSectionTable(const CoffHeader& coff, std::uint32_t sizeOfHeaders)
    {
        // The headers are mapped too, at RVA 0; an import table may in
        // principle sit there.
        Section headers;
        headers.span = sizeOfHeaders;
        headers.rawSize = sizeOfHeaders;
        _sections.push_back(headers);

        const std::uint64_t table = coff.optionalAt + coff.optionalSize;
        if (!inFile(table, coff.sections * kSectionHeaderSize))
            damaged("section table at byte " + decimal(table) + " (" + decimal(coff.sections) + " entries) " +
                    pastTheEnd());
        if (!inFile(0, sizeOfHeaders))
            damaged("headers at bytes 0 to " + decimal(sizeOfHeaders) +
                    " (SizeOfHeaders) run past the end of the file (" + decimal(_size) + " bytes): truncated?");
        for (std::uint16_t i = 0; i < coff.sections; ++i)
            _sections.push_back(readSection(i, _data + table + i * kSectionHeaderSize));
    }

    Section readSection(std::uint16_t i, const unsigned char* h) const
    {
        const std::uint32_t virtualSize = get32(h + 8);
        const std::uint32_t rawData = get32(h + 16);
        Section s;
        s.rva = get32(h + 12);
        s.span = virtualSize ? virtualSize : rawData;
        s.rawOffset = get32(h + 20);
        // All of the raw data the header claims, not only what is mapped
        // or read for the import table: a file that does not hold it was
        // cut, or damaged. Without a raw data pointer a section has no
        // bytes in the file.
        if (s.rawOffset && rawData)
            inFileOrDamaged("section " + decimal(i) + " (" + sectionName(h) + ")", s.rawOffset, rawData);
        // Raw data past the virtual size is never mapped; a virtual size
        // past the raw data maps zeros.
        s.rawSize = s.rawOffset ? (std::min<std::uint64_t>)(rawData, s.span) : 0;
        return s;
    }

    /// What the headers place in the file outside every section. No loader
    /// reads the COFF symbols, nor the certificates unless it checks a
    /// signature, but they are where a linker or a signing tool ends the
    /// file: a file that does not hold them is as damaged as one cut in a
    /// section, and a DLL cut there would otherwise load as if whole.
    void checkTrailingTables(std::uint64_t symbolTable, std::uint64_t symbols, std::uint64_t certificatesAt,
                             std::uint64_t certificatesSize)
    {
        // A pointer of zero: no symbol table. Its string table follows it,
        // starting with its own size (which counts that size field).
        if (symbolTable)
        {
            if (!inFile(symbolTable, symbols * kSymbolSize))
                damaged("COFF symbol table at byte " + decimal(symbolTable) + " (" + decimal(symbols) + " symbols) " +
                        pastTheEnd());
            const std::uint64_t strings = symbolTable + symbols * kSymbolSize;
            if (!inFile(strings, kStringTableSizeField))
                damaged("COFF string table at byte " + decimal(strings) + " " + pastTheEnd());
            const std::uint64_t stringsSize = get32(_data + strings);
            if (stringsSize > kStringTableSizeField)
                inFileOrDamaged("COFF string table", strings, stringsSize);
        }
        if (certificatesAt && certificatesSize)
            inFileOrDamaged("certificate table", certificatesAt, certificatesSize);
    }

    /// Cuts the RVA space at every section's start and end. Within each
    /// piece the same sections apply, and the last of them in the table
    /// wins: sections come after the headers, so a match in a real section
    /// wins over the headers' pseudo-section. A lookup is then a binary
    /// search, whatever the section count (up to 65535).
    void index()
    {
        for (const Section& s : _sections)
            if (s.span)
            {
                _bounds.push_back(s.rva);
                _bounds.push_back(s.rva + s.span);
            }
        std::sort(_bounds.begin(), _bounds.end());
        _bounds.erase(std::unique(_bounds.begin(), _bounds.end()), _bounds.end());

        std::vector<std::vector<std::size_t>> opening(_bounds.size()), closing(_bounds.size());
        const auto at = [this](std::uint64_t rva) {
            return static_cast<std::size_t>(std::lower_bound(_bounds.begin(), _bounds.end(), rva) - _bounds.begin());
        };
        for (std::size_t i = 0; i < _sections.size(); ++i)
            if (_sections[i].span)
            {
                opening[at(_sections[i].rva)].push_back(i);
                closing[at(_sections[i].rva + _sections[i].span)].push_back(i);
            }
        std::set<std::size_t> open;
        _owner.resize(_bounds.size());
        for (std::size_t k = 0; k < _bounds.size(); ++k)
        {
            for (const std::size_t i : closing[k])
                open.erase(i);
            for (const std::size_t i : opening[k])
                open.insert(i);
            _owner[k] = open.empty() ? kNone : *open.rbegin();
        }
    }

    Section& sectionAt(std::uint64_t rva, const char* what)
    {
        const auto above = std::upper_bound(_bounds.begin(), _bounds.end(), rva);
        if (above != _bounds.begin())
        {
            const std::size_t owner = _owner[static_cast<std::size_t>(above - _bounds.begin()) - 1];
            if (owner != kNone)
                return _sections[owner];
        }
        damaged(std::string(what) + " at RVA " + hex(rva) + " lies outside every section");
    }

    /// The section's bytes in the file, which the headers were checked to
    /// hold.
    const unsigned char* rawOf(const Section& s) const { return _data + s.rawOffset; }

    void spend(std::uint64_t n)
    {
        if (n > _budget)
            damaged("import table reads more than twice the size of the file (its entries repeat or overlap)");
        _budget -= n;
    }

    /// Copies `n` bytes at `rva`, all of which must lie in one section.
    void read(std::uint64_t rva, unsigned char* out, std::size_t n, const char* what)
    {
        Section& s = sectionAt(rva, what);
        const std::uint64_t at = rva - s.rva;
        if (n > s.span - at)
            damaged(std::string(what) + " at RVA " + hex(rva) + " runs past the end of its section");
        const unsigned char* raw = rawOf(s);
        spend(n);
        std::memset(out, 0, n);
        if (at < s.rawSize)
            std::memcpy(out, raw + at, static_cast<std::size_t>((std::min<std::uint64_t>)(n, s.rawSize - at)));
    }

    /// The NUL-terminated string at `rva`, which must end inside its section.
    std::string readString(std::uint64_t rva, const char* what)
    {
        Section& s = sectionAt(rva, what);
        const std::uint64_t at = rva - s.rva;
        const unsigned char* raw = rawOf(s);
        if (at >= s.rawSize)
        {
            spend(1);
            return std::string(); // in the zero-filled tail
        }
        const std::size_t available = static_cast<std::size_t>(s.rawSize - at);
        const unsigned char* begin = raw + at;
        const void* nul = std::memchr(begin, 0, available);
        if (!nul && s.rawSize >= s.span)
            damaged(std::string(what) + " at RVA " + hex(rva) + " is not terminated inside its section");
        // Without a NUL in the raw data, the zeros mapped after it end it.
        const std::size_t length =
            nul ? static_cast<std::size_t>(static_cast<const unsigned char*>(nul) - begin) : available;
        spend(static_cast<std::uint64_t>(length) + 1);
        return std::string(reinterpret_cast<const char*>(begin), length);
    }

    void walk()
    {
        const std::uint64_t ordinalFlag = _pointerSize == 8 ? std::uint64_t(1) << 63 : std::uint64_t(1) << 31;
        // Each step reads a descriptor in a section, and sections end below
        // 2^33; the budget ends a table that sections repeat much sooner.
        for (std::uint64_t at = _importRva;; at += kDescriptorSize)
        {
            unsigned char descriptor[kDescriptorSize];
            read(at, descriptor, sizeof descriptor, "import descriptor");
            const std::uint32_t lookup = get32(descriptor);
            const std::uint32_t timeDateStamp = get32(descriptor + 4);
            const std::uint32_t nameRva = get32(descriptor + 12);
            const std::uint32_t addresses = get32(descriptor + 16);
            // The loader's own end test: a descriptor without a name or an
            // address table ends the list.
            if (!nameRva || !addresses)
                break;
            std::string dll = readString(nameRva, "imported library name");
            if (dll.empty())
                damaged("import of a library without a name");
            _out.libraries.emplace_back();
            PeImportedLibrary& library = _out.libraries.back();
            library.name = std::move(dll);

            // The lookup table holds the names. Without one, the address
            // table holds them in the file, unless the image was bound, in
            // which case it holds addresses.
            std::uint64_t entries = lookup;
            if (!entries && !timeDateStamp)
                entries = addresses;
            if (!entries)
            {
                library.addressesOnly = true;
                continue;
            }
            library.complete = false;
            for (;; entries += _pointerSize)
            {
                unsigned char bytes[8];
                read(entries, bytes, _pointerSize, "import lookup entry");
                const std::uint64_t entry = _pointerSize == 8 ? get64(bytes) : get32(bytes);
                if (!entry)
                    break;
                PeImport import;
                if (entry & ordinalFlag)
                {
                    import.byOrdinal = true;
                    import.ordinal = static_cast<std::uint16_t>(entry & 0xffff);
                    library.imports.push_back(std::move(import));
                    continue;
                }
                // A name import: the RVA of a hint, then the name.
                if (entry > kMaxNameRva)
                    damaged("import lookup entry " + hex(entry) + " from " + library.name);
                import.name = readString(entry + kHintSize, "imported symbol name");
                if (import.name.empty())
                    damaged("import of a symbol without a name from " + library.name);
                library.imports.push_back(std::move(import));
            }
            library.complete = true;
        }
    }

    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

    const unsigned char* _data;
    std::uint64_t _size;
    PeTarget _target;
    PeImports& _out;
    std::uint64_t _budget;
    unsigned _pointerSize = 0;
    std::uint32_t _importRva = 0;
    std::vector<Section> _sections;
    std::vector<std::uint64_t> _bounds;
    std::vector<std::size_t> _owner; ///< for [_bounds[k], _bounds[k + 1])
};

} // namespace

PeImports readPeImports(const unsigned char* data, std::size_t size, const PeTarget& target)
{
    PeImports out;
    try
    {
        Reader(data, size, target, out).run();
    }
    catch (const Damage& damage)
    {
        out.status = PeImports::Status::Malformed;
        out.error = damage.what;
    }
    return out;
}

} // namespace qrn
