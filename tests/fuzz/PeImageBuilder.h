// Builds PE images from scratch, byte by byte, for the import table reader's
// tests and seeds: headers, an optional .text and .data, an .idata section
// holding the import table, and optionally the COFF symbols and a
// certificate table after the sections, with the file offset of every part
// that a test may want to damage or cut.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace petest {

struct Import
{
    std::string name;          ///< empty: by ordinal
    std::uint16_t ordinal = 0; ///< used when name is empty
};

struct Library
{
    std::string name;
    std::vector<Import> imports;
};

/// The parts of the import table, which .idata holds in the order asked.
enum class Block
{
    Descriptors,
    Lookup,
    Addresses,
    HintNames,
    LibraryNames,
};

struct ImageShape
{
    bool pe32plus = true;
    std::uint16_t machine = 0x8664;
    std::vector<Library> libraries;
    /// GNU ld's order; putting a block last lets a test cut its end off.
    std::vector<Block> order = {Block::Descriptors, Block::Lookup, Block::Addresses, Block::HintNames,
                                Block::LibraryNames};
    /// False: no lookup tables, the names are in the address tables only.
    bool lookupTables = true;
    /// Non-zero with no lookup tables: a bound image, addresses only.
    std::uint32_t timeDateStamp = 0;
    /// A DOS stub, .text and .data before .idata, raw data padded to the
    /// file alignment: what a linker writes.
    bool linkerShaped = false;
    /// Room left, zeroed, after the section table, for a test's own headers.
    unsigned spareSectionHeaders = 0;
    /// A COFF symbol table of this many (zeroed) symbols after the sections,
    /// and the string table after it holding `strings`: what GNU ld leaves
    /// in an image it was not asked to strip.
    bool symbolTable = false;
    unsigned symbols = 0;
    std::string strings;
    /// An attribute certificate table of this many bytes at the very end,
    /// as a signing tool appends it.
    std::uint32_t certificateSize = 0;
};

/// File offsets (and RVAs where said) of the parts of a built image.
struct Layout
{
    std::size_t ntHeaders = 0;
    std::size_t fileHeader = 0;
    std::size_t optionalHeader = 0;
    std::size_t importDirectory = 0;      ///< the import entry of the data directory
    std::size_t certificateDirectory = 0; ///< and its certificate entry
    std::size_t sectionTable = 0;
    unsigned sections = 0;
    std::vector<std::size_t> raw;     ///< each section's raw data, in table order
    std::vector<std::size_t> rawSize; ///< and its SizeOfRawData
    std::size_t sectionsEnd = 0;      ///< after the last section's raw data
    std::size_t symbolTable = 0;      ///< when asked for
    std::size_t stringTable = 0;      ///< its size field
    std::size_t certificates = 0;     ///< when asked for
    std::size_t fileSize = 0;
    std::size_t idataHeader = 0;
    std::uint32_t idataRva = 0;
    std::size_t idataRaw = 0;
    std::uint32_t idataSize = 0; ///< without padding
    std::uint32_t descriptorsRva = 0;
    std::size_t descriptors = 0;     ///< the first descriptor
    std::vector<std::size_t> lookup; ///< each library's lookup table
    std::vector<std::uint32_t> lookupRva;
    std::vector<std::vector<std::uint32_t>> hintNameRva; ///< per library, per named import
    std::vector<std::uint32_t> libraryNameRva;
};

inline void put16(std::string& bytes, std::size_t at, std::uint16_t value)
{
    for (int i = 0; i < 2; ++i)
        bytes[at + i] = static_cast<char>(value >> (8 * i));
}

inline void put32(std::string& bytes, std::size_t at, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        bytes[at + i] = static_cast<char>(value >> (8 * i));
}

inline void put64(std::string& bytes, std::size_t at, std::uint64_t value)
{
    put32(bytes, at, static_cast<std::uint32_t>(value));
    put32(bytes, at + 4, static_cast<std::uint32_t>(value >> 32));
}

inline std::uint32_t alignUp(std::uint32_t value, std::uint32_t alignment)
{
    return (value + alignment - 1) / alignment * alignment;
}

inline std::string build(const ImageShape& shape, Layout* layoutOut = nullptr)
{
    constexpr std::uint32_t kFileAlignment = 0x200;
    constexpr std::uint32_t kSectionAlignment = 0x1000;
    const std::uint32_t ps = shape.pe32plus ? 8 : 4;
    const std::uint64_t ordinalFlag = shape.pe32plus ? std::uint64_t(1) << 63 : std::uint64_t(1) << 31;
    Layout layout;

    // --- .idata, laid out first: the headers point into it.
    std::uint32_t descriptorsSize = static_cast<std::uint32_t>((shape.libraries.size() + 1) * 20);
    std::vector<std::uint32_t> tableSize, hintNameSize, nameSize;
    for (const Library& l : shape.libraries)
    {
        tableSize.push_back(static_cast<std::uint32_t>((l.imports.size() + 1) * ps));
        std::uint32_t hints = 0;
        for (const Import& i : l.imports)
            if (!i.name.empty())
                hints += alignUp(static_cast<std::uint32_t>(2 + i.name.size() + 1), 2);
        hintNameSize.push_back(hints);
        nameSize.push_back(static_cast<std::uint32_t>(l.name.size() + 1));
    }
    const std::size_t n = shape.libraries.size();
    std::vector<std::uint32_t> lookupAt(n), addressAt(n), hintAt(n), nameAt(n);
    std::uint32_t descriptorsAt = 0;
    std::uint32_t offset = 0;
    for (const Block b : shape.order)
    {
        switch (b)
        {
        case Block::Descriptors:
            descriptorsAt = offset;
            offset += descriptorsSize;
            break;
        case Block::Lookup:
            for (std::size_t i = 0; i < n; ++i)
                lookupAt[i] = offset, offset += tableSize[i];
            break;
        case Block::Addresses:
            for (std::size_t i = 0; i < n; ++i)
                addressAt[i] = offset, offset += tableSize[i];
            break;
        case Block::HintNames:
            for (std::size_t i = 0; i < n; ++i)
                hintAt[i] = offset, offset += hintNameSize[i];
            break;
        case Block::LibraryNames:
            for (std::size_t i = 0; i < n; ++i)
                nameAt[i] = offset, offset += nameSize[i];
            break;
        }
    }
    const std::uint32_t idataSize = offset;

    // --- Sections and headers.
    struct Section
    {
        const char* name;
        std::uint32_t rva, size, raw, rawSize, characteristics;
        std::string content;
    };
    std::vector<Section> sections;
    std::uint32_t rva = kSectionAlignment;
    if (shape.linkerShaped)
    {
        // Enough of a function body to look like one: push rbp; mov rbp,rsp;
        // xor eax,eax; pop rbp; ret.
        std::string text("\x55\x48\x89\xe5\x31\xc0\x5d\xc3", 8);
        text.resize(0x48, '\xcc');
        sections.push_back({".text", rva, static_cast<std::uint32_t>(text.size()), 0, 0, 0x60000020, text});
        rva += kSectionAlignment;
        std::string data = "quarn plugin data";
        data.resize(0x30, '\0');
        sections.push_back({".data", rva, static_cast<std::uint32_t>(data.size()), 0, 0, 0xc0000040, data});
        rva += kSectionAlignment;
    }
    const std::uint32_t idataRva = rva;
    sections.push_back({".idata", idataRva, idataSize, 0, 0, 0xc0000040, std::string(idataSize, '\0')});

    const std::size_t nt = shape.linkerShaped ? 0x80 : 0x40;
    const std::uint16_t optionalSize = shape.pe32plus ? 240 : 224;
    const std::size_t sectionTable = nt + 4 + 20 + optionalSize;
    const std::size_t headersEnd = sectionTable + (sections.size() + shape.spareSectionHeaders) * 40;
    const std::uint32_t sizeOfHeaders = alignUp(static_cast<std::uint32_t>(headersEnd), kFileAlignment);
    std::uint32_t raw = sizeOfHeaders;
    for (Section& s : sections)
    {
        s.raw = raw;
        s.rawSize = shape.linkerShaped ? alignUp(s.size, kFileAlignment) : s.size;
        raw += s.rawSize;
    }
    const std::uint32_t sizeOfImage = alignUp(sections.back().rva + sections.back().size, kSectionAlignment);

    // --- The import table, now that its RVAs are known.
    std::string& idata = sections.back().content;
    layout.lookup.resize(n);
    layout.lookupRva.resize(n);
    layout.hintNameRva.resize(n);
    layout.libraryNameRva.resize(n);
    for (std::size_t i = 0; i < n; ++i)
    {
        const Library& l = shape.libraries[i];
        const std::size_t d = descriptorsAt + i * 20;
        put32(idata, d, shape.lookupTables ? idataRva + lookupAt[i] : 0);
        put32(idata, d + 4, shape.timeDateStamp);
        put32(idata, d + 12, idataRva + nameAt[i]);
        put32(idata, d + 16, idataRva + addressAt[i]);
        idata.replace(nameAt[i], l.name.size(), l.name);
        layout.libraryNameRva[i] = idataRva + nameAt[i];
        layout.lookupRva[i] = idataRva + lookupAt[i];

        std::uint32_t hint = hintAt[i];
        for (std::size_t k = 0; k < l.imports.size(); ++k)
        {
            const Import& import = l.imports[k];
            std::uint64_t entry = ordinalFlag | import.ordinal;
            if (!import.name.empty())
            {
                entry = idataRva + hint;
                layout.hintNameRva[i].push_back(idataRva + hint);
                put16(idata, hint, static_cast<std::uint16_t>(k));
                idata.replace(hint + 2, import.name.size(), import.name);
                hint += alignUp(static_cast<std::uint32_t>(2 + import.name.size() + 1), 2);
            }
            // What the loader wrote into a bound image: made-up addresses.
            const std::uint64_t bound = (shape.pe32plus ? 0x7ffb12340000ull : 0x77e10000ull) + 0x10 * k;
            const std::uint64_t address = !shape.lookupTables && shape.timeDateStamp ? bound : entry;
            if (shape.pe32plus)
            {
                if (shape.lookupTables)
                    put64(idata, lookupAt[i] + k * 8, entry);
                put64(idata, addressAt[i] + k * 8, address);
            }
            else
            {
                if (shape.lookupTables)
                    put32(idata, lookupAt[i] + k * 4, static_cast<std::uint32_t>(entry));
                put32(idata, addressAt[i] + k * 4, static_cast<std::uint32_t>(address));
            }
        }
    }
    // Without lookup tables, their space stays zero; the block is still laid
    // out, which keeps every other offset the same.

    const std::size_t symbolTable = raw;
    const std::size_t stringTable = symbolTable + shape.symbols * 18;
    const std::size_t certificates = shape.symbolTable ? stringTable + 4 + shape.strings.size() : raw;
    std::string image(certificates + shape.certificateSize, '\0');
    // DOS header and, when linker-shaped, the stub that says so.
    put16(image, 0, 0x5a4d);
    put16(image, 2, 0x90);
    put16(image, 4, 3);
    put16(image, 8, 4);
    put16(image, 0x18, 0x40);
    put32(image, 0x3c, static_cast<std::uint32_t>(nt));
    if (shape.linkerShaped)
    {
        static const char stub[] = "\x0e\x1f\xba\x0e\x00\xb4\x09\xcd\x21\xb8\x01\x4c\xcd\x21"
                                   "This program cannot be run in DOS mode.\r\r\n$";
        image.replace(0x40, sizeof stub - 1, stub, sizeof stub - 1);
    }
    image.replace(nt, 4, std::string("PE\0\0", 4));

    const std::size_t fh = nt + 4;
    put16(image, fh, shape.machine);
    put16(image, fh + 2, static_cast<std::uint16_t>(sections.size()));
    put32(image, fh + 4, 0x65f0a1b2);
    if (shape.symbolTable)
    {
        put32(image, fh + 8, static_cast<std::uint32_t>(symbolTable));
        put32(image, fh + 12, shape.symbols);
        put32(image, stringTable, static_cast<std::uint32_t>(4 + shape.strings.size()));
        image.replace(stringTable + 4, shape.strings.size(), shape.strings);
    }
    put16(image, fh + 16, optionalSize);
    put16(image, fh + 18, shape.pe32plus ? 0x2022 : 0x2102); // DLL, executable, address space

    const std::size_t oh = fh + 20;
    put16(image, oh, shape.pe32plus ? 0x20b : 0x10b);
    image[oh + 2] = 2;
    image[oh + 3] = 40;
    put32(image, oh + 4, shape.linkerShaped ? sections[0].rawSize : 0);
    put32(image, oh + 16, shape.linkerShaped ? sections[0].rva : 0); // entry point
    put32(image, oh + 20, shape.linkerShaped ? sections[0].rva : 0); // base of code
    if (shape.pe32plus)
        put64(image, oh + 24, 0x3a9c00000ull);
    else
        put32(image, oh + 28, 0x6b440000);
    put32(image, oh + 32, kSectionAlignment);
    put32(image, oh + 36, kFileAlignment);
    put16(image, oh + 40, 4);
    put16(image, oh + 48, 5);
    put16(image, oh + 50, 2);
    put32(image, oh + 56, sizeOfImage);
    put32(image, oh + 60, sizeOfHeaders);
    put16(image, oh + 68, 3);     // console
    put16(image, oh + 70, 0x160); // dynamic base, NX, high entropy
    const std::size_t directories = oh + (shape.pe32plus ? 112 : 96);
    if (shape.pe32plus)
    {
        put64(image, oh + 72, 0x200000);
        put64(image, oh + 80, 0x1000);
        put64(image, oh + 88, 0x100000);
        put64(image, oh + 96, 0x1000);
    }
    else
    {
        put32(image, oh + 72, 0x200000);
        put32(image, oh + 76, 0x1000);
        put32(image, oh + 80, 0x100000);
        put32(image, oh + 84, 0x1000);
    }
    put32(image, directories - 4, 16);
    if (shape.certificateSize)
    {
        put32(image, directories + 4 * 8, static_cast<std::uint32_t>(certificates));
        put32(image, directories + 4 * 8 + 4, shape.certificateSize);
        // WIN_CERTIFICATE: its length, revision 2, PKCS#7 signed data; the
        // signature itself is not needed by any reader here.
        if (shape.certificateSize >= 8)
        {
            put32(image, certificates, shape.certificateSize);
            put16(image, certificates + 4, 0x200);
            put16(image, certificates + 6, 2);
        }
    }
    if (n)
    {
        put32(image, directories + 8, idataRva + descriptorsAt);
        put32(image, directories + 12, descriptorsSize);
        std::uint32_t first = idataSize, last = 0;
        for (std::size_t i = 0; i < n; ++i)
        {
            first = std::min(first, addressAt[i]);
            last = std::max(last, addressAt[i] + tableSize[i]);
        }
        put32(image, directories + 12 * 8, idataRva + first); // the address tables
        put32(image, directories + 12 * 8 + 4, last - first);
    }

    for (std::size_t i = 0; i < sections.size(); ++i)
    {
        const Section& s = sections[i];
        const std::size_t h = sectionTable + i * 40;
        image.replace(h, std::string(s.name).size(), s.name);
        put32(image, h + 8, s.size);
        put32(image, h + 12, s.rva);
        put32(image, h + 16, s.rawSize);
        put32(image, h + 20, s.raw);
        put32(image, h + 36, s.characteristics);
        image.replace(s.raw, s.content.size(), s.content);
    }

    layout.ntHeaders = nt;
    layout.fileHeader = fh;
    layout.optionalHeader = oh;
    layout.importDirectory = directories + 8;
    layout.certificateDirectory = directories + 4 * 8;
    layout.sectionTable = sectionTable;
    layout.sections = static_cast<unsigned>(sections.size());
    for (const Section& s : sections)
    {
        layout.raw.push_back(s.raw);
        layout.rawSize.push_back(s.rawSize);
    }
    layout.sectionsEnd = raw;
    layout.symbolTable = symbolTable;
    layout.stringTable = stringTable;
    layout.certificates = certificates;
    layout.fileSize = image.size();
    layout.idataHeader = sectionTable + (sections.size() - 1) * 40;
    layout.idataRva = idataRva;
    layout.idataRaw = sections.back().raw;
    layout.idataSize = idataSize;
    layout.descriptorsRva = idataRva + descriptorsAt;
    layout.descriptors = sections.back().raw + descriptorsAt;
    for (std::size_t i = 0; i < n; ++i)
        layout.lookup[i] = sections.back().raw + lookupAt[i];
    if (layoutOut)
        *layoutOut = layout;
    return image;
}

} // namespace petest
