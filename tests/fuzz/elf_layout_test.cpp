// The ELF layout check over images built byte by byte: sound ones of either
// class and byte order pass, each kind of damage is refused with what is
// wrong and where, a built library cut anywhere is refused, and the fuzzer's
// seeds are read as the images they were built as. The check is plain C++,
// so this runs on every platform, not only where plugins are ELF files.
#include "pluginhost/ElfLayout.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Status = qrn::ElfLayout::Status;

// Lets EXPECT_STREQ print a status by name. The switch has no default, so a compiler that warns
// about unhandled enumerators points here when one is added; the return after it serves values
// outside the enum.
const char* statusName(Status status)
{
    switch (status)
    {
    case Status::NotAnImage:
        return "NotAnImage";
    case Status::OtherTarget:
        return "OtherTarget";
    case Status::Sound:
        return "Sound";
    case Status::Malformed:
        return "Malformed";
    case Status::Incomplete:
        return "Incomplete";
    }
    return "?";
}

// Values of p_type. A stack marker carries flags only, which is why the default shape gives it
// neither an offset nor a size.
constexpr std::uint32_t kLoad = 1, kDynamic = 2, kNote = 4, kGnuStack = 0x6474e551;

// One program header, reduced to the fields that build() writes; p_flags, p_paddr and p_align stay
// zero in the image.
struct Segment
{
    std::uint32_t type;
    std::uint64_t offset, vaddr, filesz, memsz;
};

/// What to build: a library with a read-only and a writable loadable
/// segment, its dynamic section in the second, a note in the first, a
/// stack marker without file bytes, and a section header table at the end.
struct Shape
{
    bool is64 = true;
    bool bigEndian = false;
    std::uint16_t machine = 62; // x86-64
    // The order matters: setSegment() and the expected messages refer to these by index. Segment 1
    // maps file bytes 0x300 to 0x400 to addresses 0x1300 to 0x1400, and its memory runs on,
    // zero-filled, to 0x1480. The dynamic section, at 0x1340 to 0x13c0, therefore lies within the
    // file bytes of segment 1.
    std::vector<Segment> segments = {
        {kLoad, 0, 0, 0x300, 0x300},
        {kLoad, 0x300, 0x1300, 0x100, 0x180},
        {kDynamic, 0x340, 0x1340, 0x80, 0x80},
        {kNote, 0x200, 0x200, 0x20, 0x20},
        {kGnuStack, 0, 0, 0, 0},
    };
    // Number of section headers, all of them zeroed. With 4, the 64-bit image has 0x400 + 4 * 64 =
    // 1280 bytes and the 32-bit one 0x400 + 4 * 40 = 1184, the file sizes that the expected
    // messages quote.
    std::uint16_t sections = 4;
};

/// Where the builder put what a damage changes.
struct Layout
{
    std::size_t headerSize, phoff, phentsize, shoff, shentsize;
    // Field offsets in the header.
    std::size_t phoffAt, phentsizeAt, phnumAt, shoffAt, shnumAt;
    // Field offsets in a program header.
    std::size_t pTypeAt = 0, pOffsetAt, pVaddrAt, pFileszAt, pMemszAt;
    int word; // bytes of an address-sized field
    bool bigEndian;

    // File offset of program header i, without a bounds check; adding one of the p...At offsets
    // gives the field itself.
    std::size_t segment(std::size_t i) const { return phoff + i * phentsize; }
};

// Derives the offsets from the shape alone, never from an image. build() and the damage functions
// can thus each work from their own copy and still mean the same bytes.
Layout layoutOf(const Shape& s)
{
    Layout l{};
    l.bigEndian = s.bigEndian;
    if (s.is64)
    {
        l.headerSize = 64;
        l.phentsize = 56;
        l.shentsize = 64;
        l.phoffAt = 32, l.shoffAt = 40, l.phentsizeAt = 54, l.phnumAt = 56, l.shnumAt = 60;
        // The 64-bit program header has p_flags right after p_type, the 32-bit one has it after
        // p_memsz. The 64-bit offsets are therefore not simply the 32-bit ones doubled.
        l.pOffsetAt = 8, l.pVaddrAt = 16, l.pFileszAt = 32, l.pMemszAt = 40;
        l.word = 8;
    }
    else
    {
        l.headerSize = 52;
        l.phentsize = 32;
        l.shentsize = 40;
        l.phoffAt = 28, l.shoffAt = 32, l.phentsizeAt = 42, l.phnumAt = 44, l.shnumAt = 48;
        l.pOffsetAt = 4, l.pVaddrAt = 8, l.pFileszAt = 16, l.pMemszAt = 20;
        l.word = 4;
    }
    // The table follows the header directly: five 56-byte entries from byte 64 end at byte 344,
    // short of the note at 0x200.
    l.phoff = l.headerSize;
    l.shoff = 0x400; // past every segment's bytes
    return l;
}

// Writes the low `bytes` bytes of value in the image's byte order. Higher bits are dropped, so an
// all-ones 64-bit value becomes all ones in a 32-bit field too. Because of at(), a write past the
// end throws instead of corrupting memory, so a damage must change fields before it shortens the
// image.
void put(std::string& image, const Layout& l, std::size_t at, int bytes, std::uint64_t value)
{
    for (int i = 0; i < bytes; ++i)
    {
        // For 0x0102 in two bytes, little-endian shifts by 0 then 8 and stores 02 01; big-endian
        // shifts by 8 then 0 and stores 01 02.
        const int shift = 8 * (l.bigEndian ? bytes - 1 - i : i);
        image.at(at + static_cast<std::size_t>(i)) = static_cast<char>((value >> shift) & 0xff);
    }
}

std::string build(const Shape& s)
{
    const Layout l = layoutOf(s);
    // Everything not set below stays zero, the contents of the segments included: the images have
    // sound headers but hold no code or data.
    std::string image(l.shoff + s.sections * l.shentsize, '\0');
    // The magic is split in two literals because E is a hex digit: in one piece, the escape would
    // swallow it.
    image.replace(0, 4,
                  "\x7f"
                  "ELF");
    // Bytes 4 and 5 are the class and the byte order. They are single bytes, so they can be read
    // before the byte order of the rest is known.
    image[4] = s.is64 ? 2 : 1;
    image[5] = s.bigEndian ? 2 : 1;
    image[6] = 1;
    put(image, l, 16, 2, 3); // ET_DYN
    put(image, l, 18, 2, s.machine);
    put(image, l, 20, 4, 1);
    put(image, l, l.phoffAt, l.word, l.phoff);
    // Without sections e_shoff is zero as well, the usual way to say that there is no table.
    put(image, l, l.shoffAt, l.word, s.sections ? l.shoff : 0);
    put(image, l, l.phentsizeAt - 2, 2, l.headerSize); // e_ehsize
    put(image, l, l.phentsizeAt, 2, l.phentsize);
    put(image, l, l.phnumAt, 2, s.segments.size());
    // e_shentsize, the two-byte field just before e_shnum.
    put(image, l, l.shnumAt - 2, 2, l.shentsize);
    put(image, l, l.shnumAt, 2, s.sections);
    for (std::size_t i = 0; i < s.segments.size(); ++i)
    {
        const Segment& g = s.segments[i];
        // p_type needs no offset added, as it comes first in a program header of either class. It
        // has four bytes in both, unlike the fields after it, which are as wide as an address.
        const std::size_t at = l.segment(i);
        put(image, l, at, 4, g.type);
        put(image, l, at + l.pOffsetAt, l.word, g.offset);
        put(image, l, at + l.pVaddrAt, l.word, g.vaddr);
        put(image, l, at + l.pFileszAt, l.word, g.filesz);
        put(image, l, at + l.pMemszAt, l.word, g.memsz);
    }
    return image;
}

// Takes the shape by value and returns the changed copy, so that a case can state its difference
// from the default inside an initializer.
Shape with(Shape shape, const std::function<void(Shape&)>& change)
{
    change(shape);
    return shape;
}

// The class, byte order and machine that a default Shape is built with, so a default image is one
// for this target.
const qrn::ElfTarget kX64{2, 1, 62};

// One row of the table: build() makes the image from shape, damage changes it, and the check must
// then give exactly this status and this error.
struct Case
{
    const char* what;
    Shape shape;
    std::function<void(std::string&, const Layout&)> damage;
    Status status;
    std::string error; ///< the whole error text; empty when there is none
    // Left empty, it restricts nothing: the 32-bit and big-endian images pass with it. Only the
    // rows that give a target can expect OtherTarget.
    qrn::ElfTarget target = {};
};

// For the rows whose image is checked unchanged.
const auto asBuilt = [](std::string&, const Layout&) {};

// The size is captured by value because the returned function runs long after this call has ended.
// Sizes are meant to be below the image's own, since resize() would otherwise append zeros.
std::function<void(std::string&, const Layout&)> cutTo(std::size_t size)
{
    return [size](std::string& image, const Layout&) { image.resize(size); };
}

/// Sets `field` (an address-sized field of a program header) of segment `i`.
std::function<void(std::string&, const Layout&)> setSegment(std::size_t i, std::size_t Layout::*field,
                                                            std::uint64_t value)
{
    // The member pointer is resolved only when the damage runs, against the layout of that case's
    // shape. One call thus fits both classes: pFileszAt is 32 in a 64-bit header and 16 in a
    // 32-bit one.
    return [=](std::string& image, const Layout& l) { put(image, l, l.segment(i) + l.*field, l.word, value); };
}

std::vector<Case> cases()
{
    // The highest 64-bit value: adding any size to it wraps, which a check written as offset +
    // size <= file size would miss.
    const std::uint64_t top = ~std::uint64_t(0);
    // The rows also fix the order of the checks. A cut at 0x2ff removes the section header table
    // too, yet the message must name segment 0. Several rows sit on a boundary: a dynamic section
    // of 0xc0 bytes from 0x1340 ends at 0x1400, exactly where the file bytes of segment 1 end, and
    // passes; 0xc1 bytes are refused.
    return {
        // Sound.
        {"a 64-bit little-endian library", Shape(), asBuilt, Status::Sound, ""},
        {"a 32-bit library",
         with(Shape(),
              [](Shape& s) {
                  s.is64 = false;
                  s.machine = 3;
              }),
         asBuilt, Status::Sound, ""},
        {"a big-endian library",
         with(Shape(),
              [](Shape& s) {
                  s.bigEndian = true;
                  s.machine = 22;
              }),
         asBuilt, Status::Sound, ""},
        {"a 32-bit big-endian library",
         with(Shape(),
              [](Shape& s) {
                  s.is64 = false;
                  s.bigEndian = true;
                  s.machine = 8;
              }),
         asBuilt, Status::Sound, ""},
        {"no section headers, whatever e_shoff says", with(Shape(), [](Shape& s) { s.sections = 0; }),
         [](std::string& image, const Layout& l) { put(image, l, l.shoffAt, l.word, ~std::uint64_t(0)); },
         Status::Sound, ""},
        {"a segment without file bytes at any offset", Shape(), setSegment(4, &Layout::pOffsetAt, top), Status::Sound,
         ""},
        {"the dynamic section ending with its segment's file bytes", Shape(), setSegment(2, &Layout::pFileszAt, 0xc0),
         Status::Sound, ""},
        {"a library for this process", Shape(), asBuilt, Status::Sound, "", kX64},

        // No ELF image at all: the loader refuses those itself.
        {"an empty file", Shape(), cutTo(0), Status::NotAnImage, ""},
        {"three bytes of the magic", Shape(), cutTo(3), Status::NotAnImage, ""},
        {"a text", Shape(), [](std::string& image, const Layout&) { image = "INPUT(libfoo.so.1)\n"; },
         Status::NotAnImage, ""},
        {"another magic", Shape(), [](std::string& image, const Layout&) { image[3] = 'G'; }, Status::NotAnImage, ""},

        // For another target: not read further, however damaged.
        {"a 32-bit library for a 64-bit process",
         with(Shape(),
              [](Shape& s) {
                  // Cut to 52 bytes, this is a bare 32-bit header whose program header table is
                  // gone. OtherTarget is still expected, so the target must be compared before the
                  // tables are looked at.
                  s.is64 = false;
                  s.machine = 3;
              }),
         cutTo(52), Status::OtherTarget, "", kX64},
        {"a big-endian library for a little-endian process",
         with(Shape(),
              [](Shape& s) {
                  s.bigEndian = true;
                  // The same machine as in kX64, so that the byte order alone makes the
                  // difference.
                  s.machine = 62;
              }),
         asBuilt, Status::OtherTarget, "", kX64},
        {"a library for another machine", with(Shape(), [](Shape& s) { s.machine = 183; }), asBuilt,
         Status::OtherTarget, "", kX64},

        // Cut short, from the identification to the last byte.
        {"cut in the identification", Shape(), cutTo(10), Status::Malformed,
         "file ends in the ELF identification (10 of 16 bytes)"},
        {"cut after the identification", Shape(), cutTo(16), Status::Malformed,
         "file ends in the ELF header (16 of 64 bytes)"},
        {"cut in the 32-bit header",
         with(Shape(),
              [](Shape& s) {
                  // The 32-bit header has 52 bytes, so the cut takes just its last one. The
                  // message must give 52 and not 64, which means the class is read before the
                  // header's size is judged.
                  s.is64 = false;
                  s.machine = 3;
              }),
         cutTo(51), Status::Malformed, "file ends in the ELF header (51 of 52 bytes)"},
        {"cut after the header", Shape(), cutTo(64), Status::Malformed,
         "program header table at byte 64 (5 entries) runs past the end of the file (64 bytes): truncated?"},
        {"cut in the last program header", Shape(), cutTo(64 + 5 * 56 - 1), Status::Malformed,
         "program header table at byte 64 (5 entries) runs past the end of the file (343 bytes): truncated?"},
        {"cut in the first loadable segment", Shape(), cutTo(0x2ff), Status::Malformed,
         "segment 0 (PT_LOAD) at bytes 0 to 768 runs past the end of the file (767 bytes): truncated?"},
        {"cut in the second loadable segment", Shape(), cutTo(0x380), Status::Malformed,
         "segment 1 (PT_LOAD) at bytes 768 to 1024 runs past the end of the file (896 bytes): truncated?"},
        {"cut in the section header table", Shape(), cutTo(0x400 + 4 * 64 - 1), Status::Malformed,
         "section header table at byte 1024 (4 entries) runs past the end of the file (1279 bytes): truncated?"},
        {"cut in the 32-bit section header table",
         with(Shape(),
              [](Shape& s) {
                  // The table ends at 0x400 + 4 * 40 = 1184, so the file is one byte short at
                  // 1183.
                  s.is64 = false;
                  s.machine = 3;
              }),
         cutTo(0x400 + 4 * 40 - 1), Status::Malformed,
         "section header table at byte 1024 (4 entries) runs past the end of the file (1183 bytes): truncated?"},

        // Damaged headers.
        {"an unknown class", Shape(), [](std::string& image, const Layout&) { image[4] = 3; }, Status::Malformed,
         "unknown ELF class 3"},
        {"an unknown byte order", Shape(), [](std::string& image, const Layout&) { image[5] = 0; }, Status::Malformed,
         "unknown ELF byte order 0"},
        {"no program headers", Shape(), [](std::string& image, const Layout& l) { put(image, l, l.phnumAt, 2, 0); },
         Status::Malformed, "no program headers"},
        {"program header entries of another size", Shape(),
         [](std::string& image, const Layout& l) { put(image, l, l.phentsizeAt, 2, 55); }, Status::Malformed,
         "program header entries of 55 bytes, not 56"},
        {"a program header table past the end", Shape(),
         [](std::string& image, const Layout& l) { put(image, l, l.phoffAt, l.word, 0x10000); }, Status::Malformed,
         "program header table at byte 65536 (5 entries) runs past the end of the file (1280 bytes): truncated?"},
        {"a program header table whose end wraps", Shape(),
         [](std::string& image, const Layout& l) { put(image, l, l.phoffAt, l.word, ~std::uint64_t(0) - 8); },
         Status::Malformed,
         "program header table at byte 18446744073709551607 (5 entries) runs past the end of the file (1280 "
         "bytes): truncated?"},
        {"a segment whose end wraps", Shape(), setSegment(0, &Layout::pOffsetAt, top - 1), Status::Malformed,
         "segment 0 (PT_LOAD) at bytes 18446744073709551614 to beyond 2^64 runs past the end of the file (1280 "
         "bytes): truncated?"},
        {"a note past the end", Shape(), setSegment(3, &Layout::pOffsetAt, 0x4f0), Status::Malformed,
         "segment 3 (PT_NOTE) at bytes 1264 to 1296 runs past the end of the file (1280 bytes): truncated?"},
        {"a segment whose addresses wrap", Shape(), setSegment(1, &Layout::pVaddrAt, top - 0x10), Status::Malformed,
         "segment 1 (PT_LOAD) at address 0xffffffffffffffef wraps around the address space"},
        {"no loadable segment", Shape(),
         [](std::string& image, const Layout& l) {
             // Retyped as notes, both segments keep valid file ranges, so no bounds check fires
             // first. The dynamic section now lies in no loadable segment either, but the missing
             // loadable segment has to be reported before that.
             put(image, l, l.segment(0), 4, kNote);
             put(image, l, l.segment(1), 4, kNote);
         },
         Status::Malformed, "no loadable segment"},
        {"the dynamic section outside every loadable segment", Shape(), setSegment(2, &Layout::pVaddrAt, 0x9000),
         Status::Malformed,
         "segment 2 (PT_DYNAMIC) at address 0x9000 lies outside the file bytes of every loadable "
         "segment"},
        {"the dynamic section in the zero-filled part of its segment", Shape(),
         setSegment(2, &Layout::pVaddrAt, 0x1400), Status::Malformed,
         "segment 2 (PT_DYNAMIC) at address 0x1400 lies outside the file bytes of every loadable segment"},
        {"the dynamic section running past its segment's file bytes", Shape(), setSegment(2, &Layout::pFileszAt, 0xc1),
         Status::Malformed,
         "segment 2 (PT_DYNAMIC) at address 0x1340 lies outside the file bytes of every loadable segment"},
        {"a section header table whose end wraps", Shape(),
         [](std::string& image, const Layout& l) { put(image, l, l.shoffAt, l.word, ~std::uint64_t(0)); },
         Status::Malformed,
         "section header table at byte 18446744073709551615 (4 entries) runs past the end of the file (1280 "
         "bytes): truncated?"},
        {"a 32-bit segment past the end",
         with(Shape(),
              [](Shape& s) {
                  // The segment ends at 768 + 4294967295 = 4294968063, which no longer fits in 32
                  // bits. The sum has to be made in 64 bits even for this class, or it would wrap
                  // to 767 and seem to lie within the file.
                  s.is64 = false;
                  s.machine = 3;
              }),
         setSegment(1, &Layout::pFileszAt, 0xffffffff), Status::Malformed,
         "segment 1 (PT_LOAD) at bytes 768 to 4294968063 runs past the end of the file (1184 bytes): truncated?"},
        {"a damaged library for this process", Shape(), cutTo(100), Status::Malformed,
         "program header table at byte 64 (5 entries) runs past the end of the file (100 bytes): truncated?", kX64},
    };
}

TEST(ElfLayout, CraftedImages)
{
    for (const Case& c : cases())
    {
        // Names the row in each failure, as all rows share the expectations below.
        SCOPED_TRACE(c.what);
        std::string image = build(c.shape);
        // The layout is computed afresh from the same shape, so it matches the offsets that
        // build() used.
        c.damage(image, layoutOf(c.shape));
        const qrn::ElfLayout layout = qrn::checkElfLayout(image, c.target);
        EXPECT_STREQ(statusName(c.status), statusName(layout.status)) << layout.error;
        EXPECT_EQ(c.error, layout.error);
        // Both statuses mean that the header was read, so its fields must be reported, for another
        // target as well. The other statuses can come from a file that ends before the machine
        // field, so nothing is expected of the fields there.
        if (c.status == Status::Sound || c.status == Status::OtherTarget)
        {
            // The values of bytes 4 and 5 as build() writes them.
            EXPECT_EQ(c.shape.is64 ? 2u : 1u, layout.elfClass);
            EXPECT_EQ(c.shape.bigEndian ? 2u : 1u, layout.byteOrder);
            EXPECT_EQ(c.shape.machine, layout.machine);
        }
    }
}

// Given only the start of the file, the check asks for what it reads, never
// for more than the file holds, and decides from the start what the start
// decides.
TEST(ElfLayout, StartOfAFileIsReadAsFarAsTheHeadersGo)
{
    const std::string image = build(Shape());
    // A view into image, which has to stay alive and unchanged while it is used.
    const auto bytes = reinterpret_cast<const unsigned char*>(image.data());
    struct Row
    {
        // How many bytes from the start of the file the check is given; the file's full size is
        // passed separately.
        std::size_t available;
        Status status;
        // How many bytes from the start the check wants before it can go on; 0 once it has
        // decided.
        std::uint64_t needed;
    };
    // Each answer leads to the next stage: 4 bytes for the magic, 16 for the identification, 64
    // for the header, and 64 + 5 * 56 = 344 with the program headers. At 344 of 1280 bytes the
    // image is already sound, as segments and section headers are only compared with the file
    // size, not read. The last row offers more bytes than the file has.
    const std::vector<Row> rows = {
        {0, Status::Incomplete, 4},      {10, Status::Incomplete, 16},
        {40, Status::Incomplete, 64},    {100, Status::Incomplete, 64 + 5 * 56},
        {64 + 5 * 56, Status::Sound, 0}, {image.size() + 100, Status::Sound, 0},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.available);
        const qrn::ElfLayout layout = qrn::checkElfLayout(bytes, row.available, image.size());
        EXPECT_STREQ(statusName(row.status), statusName(layout.status)) << layout.error;
        EXPECT_EQ(row.needed, layout.needed);
    }
    // Damage the start shows is said without reading further.
    std::string damaged = image;
    // An unknown class, in a byte that the first 16 already include. The answer must be Malformed
    // and not a request for the rest of the header.
    damaged[4] = 7;
    const qrn::ElfLayout early =
        qrn::checkElfLayout(reinterpret_cast<const unsigned char*>(damaged.data()), 16, damaged.size());
    EXPECT_STREQ("Malformed", statusName(early.status));
    EXPECT_EQ("unknown ELF class 7", early.error);
}

// Gives an empty string when the file cannot be opened, so callers check the size or the content
// first. Binary mode keeps Windows from translating line ends, which would shift every offset.
std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

#ifdef QUARN_ELF_SAMPLE
// A library as the toolchain built it passes; cut anywhere, as an
// interrupted copy leaves it, it does not: before its segments end, by
// them; after, by the section header table at the file's end.
TEST(ElfLayout, BuiltLibraryPassesAndEveryCutOfItIsRefused)
{
    const std::string built = readFile(QUARN_ELF_SAMPLE);
    // Also keeps the fixed cuts below, up to 3000, inside the file: the check is told that `at`
    // bytes can be read, so no cut may exceed the size.
    ASSERT_GT(built.size(), 4096u);
    const qrn::ElfLayout whole = qrn::checkElfLayout(built);
    ASSERT_STREQ("Sound", statusName(whole.status)) << whole.error;

    // Chosen around the edges: nothing at all, the end of the identification, either side of the
    // end of a 64-bit header, and one byte short of the whole.
    std::vector<std::size_t> cuts = {0, 16, 63, 64, 1000, 3000, built.size() / 2, built.size() - 1};
    // A step just below 4096 makes the cuts drift by three bytes against page boundaries (1, 4094,
    // 8187), so that they do not all fall at the same place in a page.
    for (std::size_t at = 1; at < built.size(); at += 4093)
        cuts.push_back(at);
    for (const std::size_t at : cuts)
    {
        SCOPED_TRACE(at);
        // Passing `at` as the file size too makes this a file that really ends there. With the
        // full size instead, a short start could be answered with Incomplete.
        const qrn::ElfLayout layout = qrn::checkElfLayout(reinterpret_cast<const unsigned char*>(built.data()), at, at);
        // Without all four bytes of the magic, the file is not known to be ELF; this covers the
        // cuts at 0 and 1.
        if (at < 4)
        {
            EXPECT_STREQ("NotAnImage", statusName(layout.status));
            continue;
        }
        EXPECT_STREQ("Malformed", statusName(layout.status));
        // Matches both wordings, "file ends in" and "runs past the end of the file", since which
        // one applies depends on the cut.
        EXPECT_NE(std::string::npos, layout.error.find("end")) << layout.error;
    }
}
#endif

// The fuzzer's seeds are these images: if the check stopped early on one,
// the fuzzer would start from a dead end. With QUARN_ELF_SEEDS_WRITE set,
// this writes them first (after a change to the builder or to the list).
TEST(ElfLayout, SeedCorpus)
{
    struct Seed
    {
        const char* file;
        Shape shape;
    };
    const Seed seeds[] = {
        {"library-64", Shape()},
        {"library-32", with(Shape(),
                            [](Shape& s) {
                                s.is64 = false;
                                s.machine = 3;
                            })},
        {"library-64-big-endian", with(Shape(),
                                       [](Shape& s) {
                                           s.bigEndian = true;
                                           s.machine = 22;
                                       })},
        {"library-32-big-endian", with(Shape(),
                                       [](Shape& s) {
                                           s.is64 = false;
                                           s.bigEndian = true;
                                           s.machine = 8;
                                       })},
        {"library-without-sections", with(Shape(), [](Shape& s) { s.sections = 0; })},
    };
    // Only whether the variable is set counts, not its value.
    const bool write = std::getenv("QUARN_ELF_SEEDS_WRITE") != nullptr;
    for (const Seed& seed : seeds)
    {
        SCOPED_TRACE(seed.file);
        const std::string path = std::string(QUARN_ELF_SEEDS) + "/" + seed.file;
        // The stream is a temporary, destroyed at the end of its statement. The file is thus
        // flushed and closed before it is read back below.
        if (write)
            std::ofstream(path, std::ios::binary) << build(seed.shape);
        const std::string image = readFile(path);
        // Compares byte for byte, so a change to build() or to a default of Shape fails here until
        // the seeds are written again. A seed that is missing or could not be written reads as
        // empty and fails as well; being an ASSERT, it ends the test at the first such seed.
        ASSERT_EQ(build(seed.shape), image);
        const qrn::ElfLayout layout = qrn::checkElfLayout(image);
        EXPECT_STREQ("Sound", statusName(layout.status)) << layout.error;
    }
    // And one as a toolchain wrote it ("gcc -shared -nostdlib -s" of one
    // function, linked for 4 KiB pages): sound whole, refused cut.
    const std::string gcc = readFile(std::string(QUARN_ELF_SEEDS) + "/gcc-shared-object");
    // This seed is not in the list above, so QUARN_ELF_SEEDS_WRITE does not produce it; if it is
    // missing, the test stops here.
    ASSERT_GT(gcc.size(), 1000u);
    EXPECT_STREQ("Sound", statusName(qrn::checkElfLayout(gcc).status)) << qrn::checkElfLayout(gcc).error;
    // The cut at 4000 falls inside segment 1, which takes bytes 3920 to 4096. A file linked with
    // another layout would need another cut and other numbers in the message.
    EXPECT_EQ("segment 1 (PT_LOAD) at bytes 3920 to 4096 runs past the end of the file (4000 bytes): truncated?",
              qrn::checkElfLayout(gcc.substr(0, 4000)).error);
}

} // namespace
