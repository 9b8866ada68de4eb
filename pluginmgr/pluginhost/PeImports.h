// The import table of a PE image (a Windows DLL or EXE), read from the
// bytes of its file, once the file is known to hold every part its headers
// place in it. Nothing here asks the system loader, so it builds and
// runs on every platform: the Windows plugin check is one user, the tests
// and the fuzzer on Linux are the others.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qrn {

/// One function a library is asked for.
struct PeImport
{
    bool byOrdinal = false;
    std::uint16_t ordinal = 0; ///< when byOrdinal
    std::string name;          ///< otherwise; never empty
};

/// One entry of the import directory, in table order.
struct PeImportedLibrary
{
    std::string name; ///< as written in the file; never empty
    std::vector<PeImport> imports;
    /// A bound image without a lookup table keeps only addresses in the file:
    /// there is nothing to say which functions it wants.
    bool addressesOnly = false;
    /// False when the image turned out damaged while its lookup table was
    /// read: `imports` then holds the entries before the damage.
    bool complete = true;
};

/// What the image must be built for; 0 takes any.
struct PeTarget
{
    unsigned pointerSize = 0;  ///< 4 (PE32) or 8 (PE32+)
    std::uint16_t machine = 0; ///< IMAGE_FILE_MACHINE_*
};

struct PeImports
{
    enum class Status
    {
        NotAnImage,  ///< no PE header at all; nothing read
        OtherTarget, ///< a PE image, not for the target; its imports not read
        Read,        ///< the whole table was read
        Malformed,   ///< damaged: `error` says how
    };

    Status status = Status::NotAnImage;
    /// From the headers, once they were read far enough (0 before that).
    std::uint16_t machine = 0;
    unsigned pointerSize = 0;
    /// The libraries read before the end of the table, or before the
    /// damage. When Malformed with the last library complete, the damage
    /// came after it: at the next descriptor or the next library's name.
    std::vector<PeImportedLibrary> libraries;
    std::string error;
};

/// Reads the import directory of the image in `data` the way the system
/// loader walks it (delay-load imports are not part of it). First the file
/// must hold what the headers say it does: the section table, the headers
/// (SizeOfHeaders), every section's raw data, the COFF symbol table and the
/// string table after it, the certificate table; a file that does not is
/// Malformed, saying which part runs past its end, and its table is not
/// read. Every offset and RVA is checked against the file and the sections
/// before it is used, and the table may not take more reading than a table
/// of distinct entries could, so damaged or hostile bytes end in Malformed,
/// never in a fault or an endless walk. Does not throw, except
/// std::bad_alloc.
PeImports readPeImports(const unsigned char* data, std::size_t size, const PeTarget& target = PeTarget());

inline PeImports readPeImports(const std::string& bytes, const PeTarget& target = PeTarget())
{
    return readPeImports(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), target);
}

} // namespace qrn
