// Fields are assembled byte by byte in the image's own byte order, whatever
// the host's is, and nothing is read before its range is known to lie in the
// bytes given. Offsets and sizes are 64-bit in ELF64 and may hold anything:
// every sum is taken as "offset <= size && n <= size - offset", never as
// "offset + n <= size", which a large offset wraps.
#include "pluginhost/ElfLayout.h"

#include "pluginhost/ImageFileText.h"

#include <cstdio>
#include <utility>
#include <vector>

namespace qrn {

namespace {

using namespace imagefile;

// From the ELF format (the System V ABI).
constexpr std::size_t kIdentSize = 16;
constexpr std::size_t kClassAt = 4;
constexpr std::size_t kDataAt = 5;
constexpr unsigned kClass32 = 1;
constexpr unsigned kClass64 = 2;
constexpr unsigned kLittleEndian = 1;
constexpr unsigned kBigEndian = 2;
constexpr std::uint32_t kLoad = 1;    // PT_LOAD
constexpr std::uint32_t kDynamic = 2; // PT_DYNAMIC

/// Where the fields of the header and a program header sit, by class.
struct Shape
{
    std::uint64_t headerSize;
    std::size_t machineAt;
    std::size_t phoffAt, shoffAt, phentsizeAt, phnumAt, shentsizeAt, shnumAt;
    std::uint64_t phentSize;
    std::size_t pOffsetAt, pVaddrAt, pFileszAt;
    int addressBytes;
};

constexpr Shape kShape32{52, 18, 28, 32, 42, 44, 46, 48, 32, 4, 8, 16, 4};
constexpr Shape kShape64{64, 18, 32, 40, 54, 56, 58, 60, 56, 8, 16, 32, 8};

std::string segmentName(std::size_t index, std::uint32_t type)
{
    std::string kind;
    switch (type)
    {
    case kLoad:
        kind = "PT_LOAD";
        break;
    case kDynamic:
        kind = "PT_DYNAMIC";
        break;
    case 3:
        kind = "PT_INTERP";
        break;
    case 4:
        kind = "PT_NOTE";
        break;
    case 6:
        kind = "PT_PHDR";
        break;
    case 7:
        kind = "PT_TLS";
        break;
    default:
        kind = "type " + hex(type);
        break;
    }
    return "segment " + std::to_string(index) + " (" + kind + ")";
}

/// Unwinds it when the bytes given end before what is to be read.
struct ShortRead
{
    std::uint64_t needed;
};

class Checker
{
public:
    Checker(const unsigned char* data, std::size_t available, std::uint64_t fileSize, const ElfTarget& target,
            ElfLayout& out)
        : _data(data), _available(available < fileSize ? available : fileSize), _size(fileSize), _target(target),
          _out(out)
    {
    }

    void run()
    {
        if (_size < 4)
            return; // NotAnImage: the loader says the file is too short
        readable(0, 4);
        if (_data[0] != 0x7f || _data[1] != 'E' || _data[2] != 'L' || _data[3] != 'F')
            return;
        if (_size < kIdentSize)
            damaged("file ends in the ELF identification (" + decimal(_size) + " of " + decimal(kIdentSize) +
                    " bytes)");
        readable(0, kIdentSize);
        const unsigned elfClass = _data[kClassAt];
        const unsigned byteOrder = _data[kDataAt];
        if (elfClass != kClass32 && elfClass != kClass64)
            damaged("unknown ELF class " + decimal(elfClass));
        if (byteOrder != kLittleEndian && byteOrder != kBigEndian)
            damaged("unknown ELF byte order " + decimal(byteOrder));
        _bigEndian = byteOrder == kBigEndian;
        _shape = elfClass == kClass64 ? &kShape64 : &kShape32;
        _out.elfClass = elfClass;
        _out.byteOrder = byteOrder;

        const Shape& s = *_shape;
        if (_size < s.headerSize)
            damaged("file ends in the ELF header (" + decimal(_size) + " of " + decimal(s.headerSize) + " bytes)");
        readable(0, s.headerSize);
        const std::uint16_t machine = get16(s.machineAt);
        _out.machine = machine;
        // Before anything else of the header: an image for another target
        // is not looked at further, however damaged the rest of it.
        if ((_target.elfClass && elfClass != _target.elfClass) ||
            (_target.byteOrder && byteOrder != _target.byteOrder) || (_target.machine && machine != _target.machine))
        {
            _out.status = ElfLayout::Status::OtherTarget;
            return;
        }

        checkSegments();
        checkSectionTable();
        _out.status = ElfLayout::Status::Sound;
    }

private:
    bool inFile(std::uint64_t offset, std::uint64_t n) const { return offset <= _size && n <= _size - offset; }

    /// The range is in the file: is it in the bytes given too?
    void readable(std::uint64_t offset, std::uint64_t n) const
    {
        if (offset > _available || n > _available - offset)
            throw ShortRead{offset + n};
    }

    std::uint64_t get(std::uint64_t at, int bytes) const
    {
        std::uint64_t value = 0;
        for (int i = 0; i < bytes; ++i)
        {
            const std::uint64_t byte = _data[at + static_cast<std::uint64_t>(_bigEndian ? i : bytes - 1 - i)];
            value = value << 8 | byte;
        }
        return value;
    }

    std::uint16_t get16(std::uint64_t at) const { return static_cast<std::uint16_t>(get(at, 2)); }
    std::uint32_t get32(std::uint64_t at) const { return static_cast<std::uint32_t>(get(at, 4)); }
    std::uint64_t address(std::uint64_t at) const { return get(at, _shape->addressBytes); }

    /// Where the program headers say the file's bytes go.
    struct Span
    {
        std::uint64_t vaddr;
        std::uint64_t size;
    };

    void checkSegments()
    {
        const Shape& s = *_shape;
        const std::uint64_t phoff = address(s.phoffAt);
        const std::uint64_t entrySize = get16(s.phentsizeAt);
        const std::uint64_t count = get16(s.phnumAt);
        if (count == 0)
            damaged("no program headers");
        // The loader reads entries of exactly its own size, and refuses others.
        if (entrySize != s.phentSize)
            damaged("program header entries of " + decimal(entrySize) + " bytes, not " + decimal(s.phentSize));
        const std::uint64_t tableSize = count * entrySize; // at most 65535 * 65535
        if (!inFile(phoff, tableSize))
            damaged("program header table at byte " + decimal(phoff) + " (" + decimal(count) +
                    " entries) runs past the end of the file (" + decimal(_size) + " bytes): truncated?");
        readable(phoff, tableSize);

        std::vector<Span> loaded;
        std::vector<std::pair<std::size_t, Span>> dynamic;
        for (std::uint64_t i = 0; i < count; ++i)
        {
            const std::uint64_t at = phoff + i * entrySize;
            const std::uint32_t type = get32(at);
            const std::uint64_t offset = address(at + s.pOffsetAt);
            const std::uint64_t vaddr = address(at + s.pVaddrAt);
            const std::uint64_t filesz = address(at + s.pFileszAt);
            const std::size_t index = static_cast<std::size_t>(i);
            // Every segment's file bytes, not only the loadable ones: notes,
            // the interpreter's name and the like are read from the file too.
            if (filesz && !inFile(offset, filesz))
                damaged(segmentName(index, type) + " at bytes " + decimal(offset) + " to " +
                        (offset > ~filesz ? "beyond 2^64" : decimal(offset + filesz)) +
                        " runs past the end of the file (" + decimal(_size) + " bytes): truncated?");
            if (type != kLoad && type != kDynamic)
                continue;
            if (filesz > ~vaddr)
                damaged(segmentName(index, type) + " at address " + hex(vaddr) + " wraps around the address space");
            if (type == kLoad)
                loaded.push_back({vaddr, filesz});
            else
                dynamic.push_back({index, {vaddr, filesz}});
        }
        if (loaded.empty())
            damaged("no loadable segment");
        // The loader reads the dynamic section where it is mapped, not from
        // the file: it must be mapped from the file's own bytes.
        for (const auto& d : dynamic)
        {
            bool inside = false;
            for (const Span& l : loaded)
                inside = inside || (d.second.vaddr >= l.vaddr && d.second.vaddr - l.vaddr < l.size &&
                                    d.second.size <= l.size - (d.second.vaddr - l.vaddr));
            if (!inside)
                damaged(segmentName(d.first, kDynamic) + " at address " + hex(d.second.vaddr) +
                        " lies outside the file bytes of every loadable segment");
        }
    }

    // The loader does not read the section headers, but debuggers, stack
    // traces and the tools that inspect a library do; a table cut short is
    // also the mark of a file that was cut after its segments.
    void checkSectionTable()
    {
        const Shape& s = *_shape;
        const std::uint64_t count = get16(s.shnumAt);
        if (count == 0)
            return;
        const std::uint64_t shoff = address(s.shoffAt);
        const std::uint64_t tableSize = count * get16(s.shentsizeAt);
        if (!inFile(shoff, tableSize))
            damaged("section header table at byte " + decimal(shoff) + " (" + decimal(count) +
                    " entries) runs past the end of the file (" + decimal(_size) + " bytes): truncated?");
    }

    const unsigned char* _data;
    std::uint64_t _available;
    std::uint64_t _size;
    ElfTarget _target;
    ElfLayout& _out;
    bool _bigEndian = false;
    const Shape* _shape = nullptr;
};

} // namespace

ElfLayout checkElfLayout(const unsigned char* data, std::size_t available, std::uint64_t fileSize,
                         const ElfTarget& target)
{
    ElfLayout out;
    try
    {
        Checker(data, available, fileSize, target, out).run();
    }
    catch (const Damage& damage)
    {
        out.status = ElfLayout::Status::Malformed;
        out.error = damage.what;
    }
    catch (const ShortRead& shortRead)
    {
        out.status = ElfLayout::Status::Incomplete;
        out.needed = shortRead.needed;
    }
    return out;
}

} // namespace qrn
