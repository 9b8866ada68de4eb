// Whether an ELF file's headers and segments lie within the file, read from
// its bytes. The system loader maps a library's segments as its program
// headers say, and a page of a mapping past the file's end raises SIGBUS on
// the first touch: a library cut short (a copy that was interrupted, a
// full disk) ends the process inside dlopen, with no error to catch. Nothing
// here asks the loader, so it builds and runs on every platform: the POSIX
// plugin check is one user, the tests and the fuzzer are the others.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qrn {

/// What the image must be built for; 0 takes any.
struct ElfTarget
{
    unsigned elfClass = 0;     ///< 1 (ELFCLASS32) or 2 (ELFCLASS64)
    unsigned byteOrder = 0;    ///< 1 (ELFDATA2LSB) or 2 (ELFDATA2MSB)
    std::uint16_t machine = 0; ///< EM_*
};

struct ElfLayout
{
    enum class Status
    {
        NotAnImage,  ///< no ELF magic: for the loader to refuse; nothing read
        OtherTarget, ///< an ELF image, not for the target; its layout not read
        Sound,       ///< every header and segment lies within the file
        Malformed,   ///< damaged or cut short: `error` says how
        Incomplete,  ///< the bytes given end before what must be read: `needed`
    };

    Status status = Status::NotAnImage;
    /// From the identification and the header, once read far enough (0
    /// before that).
    unsigned elfClass = 0;
    unsigned byteOrder = 0;
    std::uint16_t machine = 0;
    /// When Incomplete: how many bytes from the start of the file the check
    /// reads; never more than the file's size.
    std::uint64_t needed = 0;
    std::string error;
};

/// Checks the image whose first `available` bytes are at `data`, of a file
/// of `fileSize` bytes: the ELF header, the program header table and the
/// file bytes of every segment lie within the file; the dynamic section lies
/// within the file bytes of a loadable segment, so the loader reads it from
/// the file and not from past its end; the section header table, when the
/// header counts any sections, lies within the file. Only the headers are
/// read, so `available` may be a prefix of the file: when it is too short
/// for the program headers the result is Incomplete. All arithmetic is
/// checked against overflow: hostile values end in Malformed, never in a
/// fault. Does not throw, except std::bad_alloc.
ElfLayout checkElfLayout(const unsigned char* data, std::size_t available, std::uint64_t fileSize,
                         const ElfTarget& target = ElfTarget());

/// The same over a whole file in memory.
inline ElfLayout checkElfLayout(const std::string& bytes, const ElfTarget& target = ElfTarget())
{
    return checkElfLayout(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), bytes.size(), target);
}

} // namespace qrn
