// Fuzz target: the ELF layout check over whole files and over their starts.
// Whatever the bytes, the check returns (no fault), what it returns holds
// together, a start of the file decides what it decides or asks for more
// (never for more than the file), and asking for a target only decides
// whether the layout is read, never what is found in it.
#include "pluginhost/ElfLayout.h"

#include <cstdint>
#include <cstdlib>

namespace {

using qrn::ElfLayout;
using Status = ElfLayout::Status;

bool same(const ElfLayout& a, const ElfLayout& b)
{
    return a.status == b.status && a.error == b.error && a.elfClass == b.elfClass && a.byteOrder == b.byteOrder &&
           a.machine == b.machine && a.needed == b.needed;
}

void check(const ElfLayout& l)
{
    if ((l.status == Status::Malformed) == l.error.empty())
        std::abort();
    if (l.status != Status::Incomplete && l.needed != 0)
        std::abort();
    if (l.status == Status::NotAnImage && (l.elfClass || l.byteOrder || l.machine))
        std::abort();
    if ((l.status == Status::Sound || l.status == Status::OtherTarget) &&
        (l.elfClass < 1 || l.elfClass > 2 || l.byteOrder < 1 || l.byteOrder > 2))
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const ElfLayout whole = qrn::checkElfLayout(data, size, size);
    check(whole);
    // The whole file is all there is to read.
    if (whole.status == Status::Incomplete)
        std::abort();

    // A start of the file: the same answer, or a request for a range of
    // the file past that start, read with which the answer is the same.
    for (const std::size_t available : {std::size_t(16), std::size_t(64), size / 2})
    {
        if (available >= size)
            continue;
        const ElfLayout part = qrn::checkElfLayout(data, available, size);
        check(part);
        if (part.status != Status::Incomplete)
        {
            if (!same(part, whole))
                std::abort();
            continue;
        }
        if (part.needed <= available || part.needed > size)
            std::abort();
        const ElfLayout more = qrn::checkElfLayout(data, static_cast<std::size_t>(part.needed), size);
        if (more.status != Status::Incomplete && !same(more, whole))
            std::abort();
    }

    if (whole.status == Status::Sound)
    {
        const qrn::ElfTarget own{whole.elfClass, whole.byteOrder, whole.machine};
        if (!same(qrn::checkElfLayout(data, size, size, own), whole))
            std::abort();
        const qrn::ElfTarget other{whole.elfClass == 1 ? 2u : 1u, 0, 0};
        const ElfLayout elsewhere = qrn::checkElfLayout(data, size, size, other);
        if (elsewhere.status != Status::OtherTarget || !elsewhere.error.empty() || elsewhere.machine != whole.machine)
            std::abort();
    }
    return 0;
}
