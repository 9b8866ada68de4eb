// Fuzz target: the PE import table reader over whole files. Whatever the
// bytes, the reader returns (no fault, no endless walk), what it returns
// holds together, it stays within its reading bound, a start of the file
// that reads as a whole image reads as the file does, and asking for a
// target only decides whether the table is read, never what is read from it.
#include "pluginhost/PeImports.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

using qrn::PeImports;

bool same(const PeImports& a, const PeImports& b)
{
    if (a.status != b.status || a.error != b.error || a.machine != b.machine || a.pointerSize != b.pointerSize ||
        a.libraries.size() != b.libraries.size())
        return false;
    for (std::size_t i = 0; i < a.libraries.size(); ++i)
    {
        const qrn::PeImportedLibrary& x = a.libraries[i];
        const qrn::PeImportedLibrary& y = b.libraries[i];
        if (x.name != y.name || x.addressesOnly != y.addressesOnly || x.complete != y.complete ||
            x.imports.size() != y.imports.size())
            return false;
        for (std::size_t k = 0; k < x.imports.size(); ++k)
            if (x.imports[k].byOrdinal != y.imports[k].byOrdinal || x.imports[k].ordinal != y.imports[k].ordinal ||
                x.imports[k].name != y.imports[k].name)
                return false;
    }
    return true;
}

void check(const PeImports& t, std::size_t size)
{
    const bool malformed = t.status == PeImports::Status::Malformed;
    if (malformed == t.error.empty())
        std::abort();
    if ((t.status == PeImports::Status::NotAnImage || t.status == PeImports::Status::OtherTarget) &&
        !t.libraries.empty())
        std::abort();
    if (t.pointerSize != 0 && t.pointerSize != 4 && t.pointerSize != 8)
        std::abort();
    if (t.status != PeImports::Status::NotAnImage && t.status != PeImports::Status::Malformed && t.pointerSize == 0)
        std::abort();
    std::uint64_t nameBytes = 0;
    for (std::size_t i = 0; i < t.libraries.size(); ++i)
    {
        const qrn::PeImportedLibrary& library = t.libraries[i];
        // Only the last library can have been cut short, and only by damage.
        if (!library.complete && (!malformed || i + 1 != t.libraries.size()))
            std::abort();
        if (library.name.empty() || (library.addressesOnly && !library.imports.empty()))
            std::abort();
        nameBytes += library.name.size();
        for (const qrn::PeImport& import : library.imports)
        {
            if (import.byOrdinal != import.name.empty())
                std::abort();
            nameBytes += import.name.size();
        }
    }
    // Every name was read, and the reading is bounded by twice the file.
    if (nameBytes > 2 * static_cast<std::uint64_t>(size))
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const PeImports any = qrn::readPeImports(data, size);
    check(any, size);

    // A start of the file that reads whole holds every part its headers
    // place in the file, so all that is read: the whole file reads the same.
    for (const std::size_t start : {size / 2, size ? size - 1 : 0})
    {
        const PeImports prefix = qrn::readPeImports(data, start);
        if (prefix.status == PeImports::Status::Read && !same(prefix, any))
            std::abort();
    }

    if (any.pointerSize == 0)
    {
        // Stopped before the optional header said what the image is for: no
        // target can change that.
        if (!same(any, qrn::readPeImports(data, size, {8, 0x8664})))
            std::abort();
        return 0;
    }
    if (!same(any, qrn::readPeImports(data, size, {any.pointerSize, any.machine})))
        std::abort();
    const PeImports other = qrn::readPeImports(data, size, {any.pointerSize == 8 ? 4u : 8u, 0});
    if (other.status != PeImports::Status::OtherTarget || !other.libraries.empty() || !other.error.empty() ||
        other.machine != any.machine || other.pointerSize != any.pointerSize)
        std::abort();
    return 0;
}
