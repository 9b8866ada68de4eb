// The import table reader over images built byte by byte: well-formed ones
// read entry for entry, each kind of damage refused with what is wrong and
// where, and the fuzzer's seeds read as the images they were built as. The
// reader is plain C++, so this runs on every platform, not only where
// plugins are DLLs.
#include "PeImageBuilder.h"
#include "pluginhost/PeImports.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using petest::Block;
using petest::ImageShape;
using petest::Import;
using petest::Layout;
using petest::Library;
using Status = qrn::PeImports::Status;

/// "LIB: name #ordinal; LIB2: ..."; " ..." marks a library whose lookup
/// table the damage cut short.
std::string listing(const qrn::PeImports& table)
{
    // Libraries and imports keep the order of the table and nothing is sorted, so a listing also
    // pins the order in which the reader returned them. For example, a library holding ordinals
    // 115 and 3 gives "WS2_32.dll: #115 #3".
    std::string out;
    for (const qrn::PeImportedLibrary& library : table.libraries)
    {
        if (!out.empty())
            out += "; ";
        out += library.name + ":";
        for (const qrn::PeImport& import : library.imports)
            out += import.byOrdinal ? " #" + std::to_string(import.ordinal) : " " + import.name;
        // Both marks can follow the imports, and they say different things: this one that the
        // names could not be known, the next that the reader stopped partway. A library that
        // failed at its very first entry lists as "KERNEL32.dll: ...".
        if (library.addressesOnly)
            out += " (addresses only)";
        if (!library.complete)
            out += " ...";
    }
    return out;
}

// Lower-case digits without leading zeros, because the result is compared character by character
// with the reader's own messages.
std::string hex(std::uint64_t value)
{
    // The longest value takes "0x", 16 digits and the NUL, 19 characters in all, so nothing is
    // ever cut off here.
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

// The reason for an item whose first byte no section maps. The RVA is that of the item itself, not
// of the entry holding it: a symbol name comes after a 2-byte hint, so a lookup entry of 0x70000
// is expected to be reported at 0x70002.
std::string outside(const char* what, std::uint64_t rva)
{
    return std::string(what) + " at RVA " + hex(rva) + " lies outside every section";
}

// The reason for an item of fixed size that starts inside a section but does not fit in what is
// left of it. A 20-byte descriptor with only 10 bytes remaining gives this one; with none
// remaining it gives outside().
std::string pastTheEnd(const char* what, std::uint64_t rva)
{
    return std::string(what) + " at RVA " + hex(rva) + " runs past the end of its section";
}

// The reason for a string that starts inside a section and meets no NUL before the section ends.
// The RVA is where the string starts, not where the search stopped.
std::string unterminated(const char* what, std::uint64_t rva)
{
    return std::string(what) + " at RVA " + hex(rva) + " is not terminated inside its section";
}

/// The reason for a part of the file, `from` to `to`, that a file of `size`
/// bytes does not hold.
std::string runsPast(const std::string& what, std::uint64_t from, std::uint64_t to, std::uint64_t size)
{
    // `to` is one past the last byte, so a part that ends with the file has `to` equal to the
    // uncut file size. Cut by one byte, a table at 5698 in a file of 6677 bytes reads "at bytes
    // 5698 to 6677 runs past the end of the file (6676 bytes)".
    return what + " at bytes " + std::to_string(from) + " to " + std::to_string(to) +
           " runs past the end of the file (" + std::to_string(size) + " bytes): truncated?";
}

// The form for parts reported by their start alone. The caller puts the position into `what` with
// at(), followed by the number of entries or symbols where the message has one.
std::string runsPast(const std::string& what, std::uint64_t size)
{
    return what + " runs past the end of the file (" + std::to_string(size) + " bytes): truncated?";
}

// Starts with a space so that it can be appended straight to the name of a part, as in "section
// table" + at(n) + " (1 entries)".
std::string at(std::uint64_t offset)
{
    return " at byte " + std::to_string(offset);
}

// Kept apart from runsPast() because the wording differs: the headers are plural and "run" past
// the end, and the message names the field that `end` came from.
std::string headersPast(std::uint64_t end, std::uint64_t size)
{
    return "headers at bytes 0 to " + std::to_string(end) + " (SizeOfHeaders) run past the end of the file (" +
           std::to_string(size) + " bytes): truncated?";
}

// The base of most rows. Everything but the library list stays at the builder's defaults, which
// make a PE32+ image for x64 with lookup tables: the row that reads it for an x64 process depends
// on that.
ImageShape minimal()
{
    ImageShape shape;
    shape.libraries = {{"KERNEL32.dll", {{"GetTickCount"}}}};
    return shape;
}

ImageShape threeLibraries()
{
    ImageShape shape;
    // An import with an empty name and a number is one by ordinal. Mixing both kinds makes the
    // reader tell them apart for each entry, and two imports per library make it step through a
    // table and stop at its end.
    shape.libraries = {{"KERNEL32.dll", {{"GetTickCount"}, {"Sleep"}}},
                       {"WS2_32.dll", {{"", 115}, {"", 3}}},
                       {"msvcrt.dll", {{"malloc"}, {"free"}}}};
    return shape;
}
// Shared by every row that stores these same imports in another way (PE32, or names in the address
// tables only), since the storage must not show in the result.
const char* const kThreeLibraries = "KERNEL32.dll: GetTickCount Sleep; WS2_32.dll: #115 #3; msvcrt.dll: malloc free";

// Without an argument it uses the builder's own block order, which ends .idata with the library
// names. The row that takes one byte off the section relies on this: the byte lost is the NUL of
// "msvcrt.dll".
ImageShape twoLibraries(std::vector<Block> order = ImageShape().order)
{
    ImageShape shape;
    shape.libraries = {{"KERNEL32.dll", {{"GetTickCount"}, {"Sleep"}}}, {"msvcrt.dll", {{"malloc"}, {"free"}}}};
    shape.order = std::move(order);
    return shape;
}

// Works on its own copy and returns it, so a row can describe a variant within one expression and
// calls can be nested, as signed on top of unstripped on top of linked, without touching the shape
// they started from.
ImageShape with(ImageShape shape, const std::function<void(ImageShape&)>& change)
{
    change(shape);
    return shape;
}

/// As a linker lays it out: .text, .data, .idata, raw data padded.
ImageShape linked()
{
    return with(minimal(), [](ImageShape& s) { s.linkerShaped = true; });
}

/// And the COFF symbols after the sections, as GNU ld leaves them.
ImageShape unstripped()
{
    return with(linked(), [](ImageShape& s) {
        s.symbolTable = true;
        s.symbols = 12;
        // The length has to be given because the text contains NULs: two names of 11 characters,
        // each with its NUL, make 24 bytes. Built from the pointer alone, the string would stop
        // after ".debug_info".
        s.strings = std::string(".debug_info\0.debug_line\0", 24);
    });
}

ImageShape signedImage()
{
    // With no COFF symbols in this shape the certificates are the last thing in the file, so a cut
    // of one byte falls into them.
    return with(linked(), [](ImageShape& s) { s.certificateSize = 0x100; });
}

/// Cuts the image to its first `n` bytes.
std::function<void(std::string&, const Layout&)> cutAt(std::function<std::size_t(const Layout&)> n)
{
    // The length is a function because offsets are known only once the image is built. `n` is
    // captured by value, since the returned function outlives this call and runs later, from the
    // table of cases.
    return [n](std::string& image, const Layout& l) { image.resize(n(l)); };
}

/// Moves the end of .idata `by` bytes closer, in memory and in the file, as
/// if the linker had not written what was there.
void shrinkIdata(std::string& image, const Layout& l, std::uint32_t by)
{
    // Both sizes must shrink: offset 8 of a section header is the size in memory, offset 16 the
    // size in the file. With only the second reduced, the loader fills the gap with zeros, and
    // those would serve as the very terminator that the damage is meant to remove. Rows that want
    // that effect write offset 16 alone. The file keeps its length either way.
    petest::put32(image, l.idataHeader + 8, l.idataSize - by);
    petest::put32(image, l.idataHeader + 16, l.idataSize - by);
}

/// Fills the `spare`-th header of the room the builder left.
void addSection(std::string& image, const Layout& l, unsigned spare, std::uint32_t rva, std::uint32_t size,
                std::uint32_t raw, std::uint32_t rawSize)
{
    // A section header is 40 bytes, and the spare ones follow directly after those in use. The
    // shape must have asked for more than `spare` of them through spareSectionHeaders, or this
    // writes over whatever comes next.
    const std::size_t h = l.sectionTable + (l.sections + spare) * 40;
    image.replace(h, 6, ".alias");
    petest::put32(image, h + 8, size);
    petest::put32(image, h + 12, rva);
    petest::put32(image, h + 16, rawSize);
    petest::put32(image, h + 20, raw);
    // The section count is set from `spare`, not incremented, so spare headers must be filled in
    // order from 0. Filling number 1 first would count header 0 while it is still empty.
    petest::put16(image, l.fileHeader + 2, static_cast<std::uint16_t>(l.sections + spare + 1));
}

// The block named last ends .idata, so taking bytes off the section damages that block and no
// other. Here the final 20 bytes are the empty descriptor that ends the list: taking 20 leaves the
// next descriptor outside the section, taking 10 leaves half of it.
const std::vector<Block> kDescriptorsLast = {Block::Lookup, Block::Addresses, Block::HintNames, Block::LibraryNames,
                                             Block::Descriptors};
// The section ends with the last library's lookup table, whose terminator is one 8-byte zero entry
// in a PE32+ image. Taking off 8 bytes keeps both of that library's imports and puts the read of a
// third entry, 16 bytes in, outside the section.
const std::vector<Block> kLookupLast = {Block::Descriptors, Block::Addresses, Block::HintNames, Block::LibraryNames,
                                        Block::Lookup};
// For the single import of minimal(), the last entry is 16 bytes: a 2-byte hint, "GetTickCount", a
// NUL and a pad byte. Shrinking by 2 removes the NUL. Leaving 14 bytes out of the file alone keeps
// only the hint, so the name reads as zeros and is empty.
const std::vector<Block> kHintNamesLast = {Block::Descriptors, Block::Lookup, Block::Addresses, Block::LibraryNames,
                                           Block::HintNames};

// One row of the table: an image to build, a change to its bytes, and what the reader must say
// about the result. The last two members have defaults, so rows that expect no error and name no
// target can leave them out.
struct Case
{
    const char* what;
    ImageShape shape;
    // Runs on the finished bytes, with the layout of the image as built, so it can break fields
    // that the builder would always write consistently.
    std::function<void(std::string&, const Layout&)> damage;
    Status status;
    std::optional<std::string> listing; ///< unset: not compared
    // A function because most messages contain offsets or RVAs that exist only after the build.
    // The default expects an empty error, which also holds for the rows that expect NotAnImage.
    std::function<std::string(const Layout&)> error = [](const Layout&) { return std::string(); };
    // Pointer size and machine of the process that would load the image. The default, all zeros,
    // sets no demand: rows with it expect both x64 and i386 images to be read.
    qrn::PeTarget target = {};
};

// For messages whose text does not depend on the layout. It is also used with an empty text, in
// rows that must fill in the error only to reach the target after it.
std::function<std::string(const Layout&)> says(std::string text)
{
    return [text](const Layout&) { return text; };
}

const auto asBuilt = [](std::string&, const Layout&) {};

std::vector<Case> cases()
{
    // 8-byte pointers and the machine number for x64, in the member order of PeTarget.
    const qrn::PeTarget x64{8, 0x8664};
    return {
        // Read.
        {"the minimal image", minimal(), asBuilt, Status::Read, "KERNEL32.dll: GetTickCount"},
        {"libraries by name and by ordinal", threeLibraries(), asBuilt, Status::Read, kThreeLibraries},
        {"a PE32 image for i386",
         with(threeLibraries(),
              [](ImageShape& s) {
                  // Width and machine are separate settings of the builder and must be changed
                  // together. The width decides the optional header's format and the size of
                  // lookup entries, 4 bytes instead of 8; the machine is only a number in the COFF
                  // header.
                  s.pe32plus = false;
                  s.machine = 0x14c;
              }),
         asBuilt, Status::Read, kThreeLibraries},
        {"names in the address tables only", with(threeLibraries(), [](ImageShape& s) { s.lookupTables = false; }),
         asBuilt, Status::Read, kThreeLibraries},
        {"a bound image without lookup tables",
         with(threeLibraries(),
              [](ImageShape& s) {
                  s.lookupTables = false;
                  // The nonzero stamp is what separates this row from the one before it. It marks
                  // the address tables as already filled with addresses, so without lookup tables
                  // there are no names left to read. The libraries themselves are still known, and
                  // the image is not damaged.
                  s.timeDateStamp = 0xffffffff;
              }),
         asBuilt, Status::Read,
         "KERNEL32.dll: (addresses only); WS2_32.dll: (addresses only); msvcrt.dll: (addresses only)"},
        {"the last descriptor in the zero-filled tail of the section",
         with(minimal(), [](ImageShape& s) { s.order = kDescriptorsLast; }),
         [](std::string& image, const Layout& l) { petest::put32(image, l.idataHeader + 16, l.idataSize - 20); },
         Status::Read, "KERNEL32.dll: GetTickCount"},
        {"a library name ended by the zero-filled tail of the section", twoLibraries(),
         [](std::string& image, const Layout& l) { petest::put32(image, l.idataHeader + 16, l.idataSize - 1); },
         Status::Read, "KERNEL32.dll: GetTickCount Sleep; msvcrt.dll: malloc free"},
        {"no import directory", ImageShape(), asBuilt, Status::Read, ""},
        {"a later section over .idata's RVAs", with(minimal(), [](ImageShape& s) { s.spareSectionHeaders = 1; }),
         [](std::string& image, const Layout& l) { addSection(image, l, 0, l.idataRva, l.idataSize, 0, 0); },
         Status::Read, ""},
        {"a section without a raw data pointer", with(minimal(), [](ImageShape& s) { s.spareSectionHeaders = 1; }),
         // It maps zeros. Were it the file's first bytes, the descriptor
         // would be the COFF header's, naming a library at 0x202200f0.
         [](std::string& image, const Layout& l) {
             addSection(image, l, 0, 0x20000, 0x1000, 0, 0x1000);
             // The signature takes 4 bytes, so this points 4 bytes into the COFF header. A
             // descriptor's name RVA is at offset 12, which would fall on the last 4 bytes of that
             // header: optional header size 0x00f0 and characteristics 0x2022, little-endian
             // 0x202200f0. Mapped as zeros, the descriptor is empty and ends the list at once.
             petest::put32(image, l.importDirectory, static_cast<std::uint32_t>(0x20000 + l.ntHeaders + 8));
         },
         Status::Read, ""},
        {"an import table in the headers", with(minimal(), [](ImageShape& s) { s.spareSectionHeaders = 2; }),
         [](std::string& image, const Layout& l) {
             // Into the spare room after the section table, which the headers
             // map at the RVA of its file offset.
             const std::size_t room = l.sectionTable + l.sections * 40;
             // Only the descriptor moves. The RVAs in it still point into .idata, so its name and
             // tables are found there. The second spare header leaves room for the 20 bytes after
             // it, where the list has to end.
             image.replace(room, 20, image, l.descriptors, 20);
             petest::put32(image, l.importDirectory, static_cast<std::uint32_t>(room));
         },
         Status::Read, "KERNEL32.dll: GetTickCount"},
        {"a descriptor without an address table, ending the list", threeLibraries(),
         [](std::string& image, const Layout& l) { petest::put32(image, l.descriptors + 20 + 16, 0); }, Status::Read,
         "KERNEL32.dll: GetTickCount Sleep"},
        {"an image for this process", minimal(), asBuilt, Status::Read, "KERNEL32.dll: GetTickCount", says(""), x64},

        // No PE image at all.
        {"cut inside the DOS header", minimal(), [](std::string& image, const Layout&) { image.resize(40); },
         Status::NotAnImage, ""},
        {"a text that starts with MZ", minimal(),
         [](std::string& image, const Layout&) {
             // The four bytes at 0x3c, where the offset of the PE header is kept, are " unt" from
             // the second line. Read as a number they give 0x746e7520, far past the end of these
             // 99 bytes.
             image = "MZ is not a PE image, however long it goes on for...\n"
                     "and on, until it is longer than a DOS header.\n";
         },
         Status::NotAnImage, ""},
        {"e_lfanew past the end of the file", minimal(),
         [](std::string& image, const Layout&) {
             // Two bytes before the end: the offset itself lies inside the file, but the 4-byte
             // signature does not fit behind it. A check of the offset alone would let this
             // through.
             petest::put32(image, 0x3c, static_cast<std::uint32_t>(image.size()) - 2);
         },
         Status::NotAnImage, ""},
        {"e_lfanew negative", minimal(),
         [](std::string& image, const Layout&) { petest::put32(image, 0x3c, 0x80000040); }, Status::NotAnImage, ""},
        {"cut inside the PE signature", minimal(),
         [](std::string& image, const Layout& l) { image.resize(l.ntHeaders + 2); }, Status::NotAnImage, ""},

        // Damaged headers.
        {"cut inside the COFF header", minimal(),
         [](std::string& image, const Layout& l) { image.resize(l.fileHeader + 10); }, Status::Malformed, "",
         says("file ends in the COFF header")},
        {"cut inside the optional header", minimal(),
         [](std::string& image, const Layout& l) { image.resize(l.optionalHeader + 100); }, Status::Malformed, "",
         says("file ends in the optional header")},
        {"cut inside the section table", minimal(),
         [](std::string& image, const Layout& l) { image.resize(l.sectionTable + 20); }, Status::Malformed, "",
         [](const Layout& l) {
             // The table of one section is 40 bytes and the cut leaves 20. The message does not
             // adapt to the number, hence "1 entries".
             return runsPast("section table" + at(l.sectionTable) + " (1 entries)", l.sectionTable + 20);
         }},
        {"cut inside .idata", minimal(),
         [](std::string& image, const Layout& l) { image.resize(l.idataRaw + l.idataSize / 2); }, Status::Malformed, "",
         [](const Layout& l) {
             return runsPast("section 0 (.idata)", l.idataRaw, l.idataRaw + l.idataSize, l.idataRaw + l.idataSize / 2);
         }},
        {"an unknown optional header magic", minimal(),
         [](std::string& image, const Layout& l) { petest::put16(image, l.optionalHeader, 0x107); }, Status::Malformed,
         "", says("unknown optional header magic 0x107")},
        {"an optional header too short for its data directories", minimal(),
         [](std::string& image, const Layout& l) { petest::put16(image, l.fileHeader + 16, 100); }, Status::Malformed,
         "", says("optional header too short")},

        // Damaged import table.
        {"the import directory outside every section", minimal(),
         [](std::string& image, const Layout& l) { petest::put32(image, l.importDirectory, 0x50000); },
         Status::Malformed, "", says(outside("import descriptor", 0x50000))},
        {"a library name outside every section", minimal(),
         [](std::string& image, const Layout& l) { petest::put32(image, l.descriptors + 12, 0x60000); },
         Status::Malformed, "", says(outside("imported library name", 0x60000))},
        {"a symbol name outside every section", minimal(),
         [](std::string& image, const Layout& l) { petest::put64(image, l.lookup[0], 0x70000); }, Status::Malformed,
         "KERNEL32.dll: ...", says(outside("imported symbol name", 0x70002))},
        {"a lookup entry neither an ordinal nor a 31-bit RVA", minimal(),
         [](std::string& image, const Layout& l) { petest::put64(image, l.lookup[0], 0x100000000ull); },
         Status::Malformed, "KERNEL32.dll: ...", says("import lookup entry 0x100000000 from KERNEL32.dll")},
        {"a library without a name", minimal(),
         [](std::string& image, const Layout& l) {
             // The terminating descriptor: zeros.
             petest::put32(image, l.descriptors + 12, l.descriptorsRva + 20);
         },
         Status::Malformed, "", says("import of a library without a name")},
        {"the descriptor list without its terminator",
         with(minimal(), [](ImageShape& s) { s.order = kDescriptorsLast; }),
         [](std::string& image, const Layout& l) { shrinkIdata(image, l, 20); }, Status::Malformed,
         "KERNEL32.dll: GetTickCount",
         [](const Layout& l) { return outside("import descriptor", l.descriptorsRva + 20); }},
        {"the descriptor list ending halfway through a descriptor",
         with(minimal(), [](ImageShape& s) { s.order = kDescriptorsLast; }),
         [](std::string& image, const Layout& l) { shrinkIdata(image, l, 10); }, Status::Malformed,
         "KERNEL32.dll: GetTickCount",
         [](const Layout& l) { return pastTheEnd("import descriptor", l.descriptorsRva + 20); }},
        {"a lookup table without its terminator", twoLibraries(kLookupLast),
         [](std::string& image, const Layout& l) { shrinkIdata(image, l, 8); }, Status::Malformed,
         "KERNEL32.dll: GetTickCount Sleep; msvcrt.dll: malloc free ...",
         [](const Layout& l) { return outside("import lookup entry", l.lookupRva[1] + 16); }},
        {"a library name without its NUL", twoLibraries(),
         [](std::string& image, const Layout& l) { shrinkIdata(image, l, 1); }, Status::Malformed,
         "KERNEL32.dll: GetTickCount Sleep",
         [](const Layout& l) { return unterminated("imported library name", l.libraryNameRva[1]); }},
        {"a symbol name without its NUL", with(minimal(), [](ImageShape& s) { s.order = kHintNamesLast; }),
         // Its entry: a 2-byte hint, the 12 letters, the NUL, a pad byte.
         [](std::string& image, const Layout& l) { shrinkIdata(image, l, 2); }, Status::Malformed, "KERNEL32.dll: ...",
         [](const Layout& l) { return unterminated("imported symbol name", l.hintNameRva[0][0] + 2); }},
        {"a symbol name all in the zero-filled tail", with(minimal(), [](ImageShape& s) { s.order = kHintNamesLast; }),
         [](std::string& image, const Layout& l) { petest::put32(image, l.idataHeader + 16, l.idataSize - 14); },
         Status::Malformed, "KERNEL32.dll: ...", says("import of a symbol without a name from KERNEL32.dll")},
        {"a lookup table pointing back at its own descriptor", minimal(),
         [](std::string& image, const Layout& l) { petest::put32(image, l.descriptors, l.descriptorsRva); },
         Status::Malformed, "KERNEL32.dll: ...", says("import of a symbol without a name from KERNEL32.dll")},
        {"a descriptor list that runs on through sections mapping it again",
         with(minimal(),
              [](ImageShape& s) {
                  s.order = kDescriptorsLast;
                  s.spareSectionHeaders = 32;
                  // Together with the import minimal() already has, this makes 32 names for each
                  // copy of the descriptor to read, so the repeated work soon outgrows the small
                  // file.
                  for (int i = 0; i < 31; ++i)
                      s.libraries[0].imports.push_back({"SomeKernelFunctionNumber" + std::to_string(i)});
              }),
         [](std::string& image, const Layout& l) {
             // Takes the terminator off, so .idata ends right behind its only descriptor and the
             // next RVA belongs to the first of the sections added below.
             shrinkIdata(image, l, 20);
             const auto raw = static_cast<std::uint32_t>(l.descriptors);
             // Each added section maps the same 20 bytes of the file at the next 20 RVAs: k = 0 at
             // descriptorsRva + 20, k = 1 at + 40, and so on. The walk therefore meets the one
             // real descriptor again at every step, 33 times in all, and no terminator in between.
             for (unsigned k = 0; k < 32; ++k)
                 addSection(image, l, k, l.descriptorsRva + 20 * (k + 1), 20, raw, 20);
         },
         // Every copy reads the whole lookup table and its names again; with
         // thousands of copies and a long table, the walk would take hours.
         Status::Malformed, std::nullopt,
         says("import table reads more than twice the size of the file (its entries repeat or overlap)")},

        // The file holds every part its headers place in it, or it is refused
        // as cut short before its table is read. Parts without bytes in the
        // file, and fields that place none there, are not checked.
        {"an unstripped image: COFF symbols and strings after the sections", unstripped(), asBuilt, Status::Read,
         "KERNEL32.dll: GetTickCount"},
        {"a signed image: certificates at the end", signedImage(), asBuilt, Status::Read, "KERNEL32.dll: GetTickCount"},
        {"unstripped and signed", with(unstripped(), [](ImageShape& s) { s.certificateSize = 0x200; }), asBuilt,
         Status::Read, "KERNEL32.dll: GetTickCount"},
        {"a string table without strings", with(unstripped(), [](ImageShape& s) { s.strings.clear(); }), asBuilt,
         Status::Read, "KERNEL32.dll: GetTickCount"},
        {"a symbol table without symbols, only the string table's size",
         with(unstripped(),
              [](ImageShape& s) {
                  s.symbols = 0;
                  // Even without symbols and strings the string table keeps its 4-byte size field,
                  // and that is all that follows the sections here.
                  s.strings.clear();
              }),
         asBuilt, Status::Read, "KERNEL32.dll: GetTickCount"},
        {"a string table size below its own size field, the file ending after it", unstripped(),
         [](std::string& image, const Layout& l) {
             // The size counts its own 4 bytes, so a value below 4 cannot be right. The row
             // expects it to be taken as a table of nothing but the size field, which the file,
             // cut to end just there, still holds.
             petest::put32(image, l.stringTable, 0);
             image.resize(l.stringTable + 4);
         },
         Status::Read, "KERNEL32.dll: GetTickCount"},
        {"a symbol count without a symbol table", linked(),
         [](std::string& image, const Layout& l) { petest::put32(image, l.fileHeader + 12, 0xffffffff); }, Status::Read,
         "KERNEL32.dll: GetTickCount"},
        {"a certificate directory of no bytes, its offset past the end", linked(),
         [](std::string& image, const Layout& l) { petest::put32(image, l.certificateDirectory, 0x7ffffff0); },
         Status::Read, "KERNEL32.dll: GetTickCount"},
        {"an uninitialized section: no raw data, its pointer past the end",
         with(minimal(), [](ImageShape& s) { s.spareSectionHeaders = 1; }),
         [](std::string& image, const Layout& l) { addSection(image, l, 0, 0x20000, 0x100, 0xfffff000, 0); },
         Status::Read, "KERNEL32.dll: GetTickCount"},

        {"cut after the section table, before the end of the headers", minimal(),
         cutAt([](const Layout& l) { return l.sectionTable + 40 + 8; }), Status::Malformed, "",
         [](const Layout& l) { return headersPast(l.idataRaw, l.sectionTable + 48); }},
        {"SizeOfHeaders past the end of the file", minimal(),
         [](std::string& image, const Layout& l) { petest::put32(image, l.optionalHeader + 60, 0x10000); },
         Status::Malformed, "", [](const Layout& l) { return headersPast(0x10000, l.fileSize); }},
        {"cut inside .text", linked(), cutAt([](const Layout& l) { return l.raw[0] + 0x100; }), Status::Malformed, "",
         [](const Layout& l) { return runsPast("section 0 (.text)", l.raw[0], l.raw[1], l.raw[0] + 0x100); }},
        {"cut inside .data", linked(), cutAt([](const Layout& l) { return l.raw[1] + 1; }), Status::Malformed, "",
         [](const Layout& l) { return runsPast("section 1 (.data)", l.raw[1], l.raw[2], l.raw[1] + 1); }},
        {"cut one byte short, in the padding of the last section", linked(),
         // The import table is all in the first bytes of .idata; the loader
         // would have found it whole.
         cutAt([](const Layout& l) { return l.fileSize - 1; }), Status::Malformed, "",
         [](const Layout& l) { return runsPast("section 2 (.idata)", l.raw[2], l.fileSize, l.fileSize - 1); }},
        {"cut inside the COFF symbols", unstripped(), cutAt([](const Layout& l) { return l.symbolTable + 100; }),
         Status::Malformed, "",
         [](const Layout& l) {
             // Twelve symbols of 18 bytes take 216, so 100 bytes end inside the sixth. The string
             // table is missing too, but the symbols come first and are the part reported.
             return runsPast("COFF symbol table" + at(l.symbolTable) + " (12 symbols)", l.symbolTable + 100);
         }},
        {"cut right after the COFF symbols", unstripped(), cutAt([](const Layout& l) { return l.stringTable; }),
         Status::Malformed, "",
         [](const Layout& l) { return runsPast("COFF string table" + at(l.stringTable), l.stringTable); }},
        {"cut inside the string table's size", unstripped(), cutAt([](const Layout& l) { return l.stringTable + 3; }),
         Status::Malformed, "",
         [](const Layout& l) { return runsPast("COFF string table" + at(l.stringTable), l.stringTable + 3); }},
        {"cut one byte short, in the string table", unstripped(), cutAt([](const Layout& l) { return l.fileSize - 1; }),
         Status::Malformed, "",
         [](const Layout& l) { return runsPast("COFF string table", l.stringTable, l.fileSize, l.fileSize - 1); }},
        {"cut one byte short, in the certificates", signedImage(),
         cutAt([](const Layout& l) { return l.fileSize - 1; }), Status::Malformed, "",
         [](const Layout& l) { return runsPast("certificate table", l.certificates, l.fileSize, l.fileSize - 1); }},
        {"unstripped and signed, cut in the symbols", with(unstripped(), [](ImageShape& s) { s.certificateSize = 8; }),
         cutAt([](const Layout& l) { return l.symbolTable + 18; }), Status::Malformed, "",
         [](const Layout& l) {
             // Cut exactly between the first symbol and the second, so whole records remain and
             // only the count shows that some are missing. The certificates are gone as well; the
             // symbols are still what is reported.
             return runsPast("COFF symbol table" + at(l.symbolTable) + " (12 symbols)", l.symbolTable + 18);
         }},

        {"raw data past the end of the file", minimal(),
         [](std::string& image, const Layout& l) { petest::put32(image, l.idataHeader + 20, 0x40000); },
         Status::Malformed, "",
         [](const Layout& l) { return runsPast("section 0 (.idata)", 0x40000, 0x40000 + l.idataSize, l.fileSize); }},
        {"raw data whose end wraps 2^32 into the file", linked(),
         // In 32 bits its end would be 0x100, inside the headers.
         [](std::string& image, const Layout& l) { petest::put32(image, l.sectionTable + 20, 0xffffff00); },
         Status::Malformed, "",
         [](const Layout& l) { return runsPast("section 0 (.text)", 0xffffff00, 0x100000100, l.fileSize); }},
        {"a raw data size of 2^32 - 1", linked(),
         [](std::string& image, const Layout& l) { petest::put32(image, l.sectionTable + 40 + 16, 0xffffffff); },
         Status::Malformed, "",
         [](const Layout& l) { return runsPast("section 1 (.data)", l.raw[1], l.raw[1] + 0xffffffffull, l.fileSize); }},
        {"a section name that is not all printable, past the end", linked(),
         [](std::string& image, const Layout& l) {
             // Exactly 8 bytes, which fills the name field without a NUL: the reader must stop at
             // the field's end. Replacing 8 bytes with 8 also keeps everything behind them in
             // place.
             image.replace(l.sectionTable + 40, 8, ".d\x7f\\ata\x01");
             petest::put32(image, l.sectionTable + 40 + 20, 0x7ffff000);
         },
         Status::Malformed, "",
         [](const Layout& l) {
             // Unprintable bytes appear as \x and two digits. The backslash is printable but
             // escaped too, as \x5c, so that a name containing one cannot be mistaken for an
             // escape.
             return runsPast("section 1 (.d\\x7f\\x5cata\\x01)", 0x7ffff000, 0x7ffff000 + l.rawSize[1], l.fileSize);
         }},
        {"a long section name, cut in its section", with(linked(), [](ImageShape& s) { s.symbolTable = true; }),
         [](std::string& image, const Layout& l) {
             // A slash and a number stand for an offset into the COFF string table, where the long
             // name is kept. That table lies behind the cut made next, so the message has to show
             // the field as it is, "/4". The six NULs overwrite what was left of ".data".
             image.replace(l.sectionTable + 40, 8, std::string("/4\0\0\0\0\0\0", 8));
             image.resize(l.raw[1] + 0x10);
         },
         Status::Malformed, "",
         [](const Layout& l) { return runsPast("section 1 (/4)", l.raw[1], l.raw[2], l.raw[1] + 0x10); }},
        {"a symbol count of 2^32 - 1", unstripped(),
         [](std::string& image, const Layout& l) { petest::put32(image, l.fileHeader + 12, 0xffffffff); },
         Status::Malformed, "",
         [](const Layout& l) {
             // At 18 bytes each, that many symbols take some 77 billion bytes, more than 32 bits
             // can count. The message gives their number rather than an end.
             return runsPast("COFF symbol table" + at(l.symbolTable) + " (4294967295 symbols)", l.fileSize);
         }},
        {"a symbol table pointer past the end", unstripped(),
         [](std::string& image, const Layout& l) { petest::put32(image, l.fileHeader + 8, 0xfffffff0); },
         Status::Malformed, "",
         [](const Layout& l) { return runsPast("COFF symbol table at byte 4294967280 (12 symbols)", l.fileSize); }},
        {"a string table size of 2^32 - 1", unstripped(),
         [](std::string& image, const Layout& l) { petest::put32(image, l.stringTable, 0xffffffff); },
         Status::Malformed, "",
         [](const Layout& l) {
             // The size includes its own field, so the end is counted from the start of the table,
             // not from behind the field. The ull suffix makes the sum 64 bits wide; in 32 bits it
             // would wrap to one byte before the table.
             return runsPast("COFF string table", l.stringTable, l.stringTable + 0xffffffffull, l.fileSize);
         }},
        {"a certificate table whose end wraps 2^32 into the file", signedImage(),
         [](std::string& image, const Layout& l) { petest::put32(image, l.certificateDirectory, 0xfffffff8); },
         Status::Malformed, "",
         [](const Layout& l) { return runsPast("certificate table", 0xfffffff8, 0xfffffff8 + 0x100ull, l.fileSize); }},

        {"a PE32+ image, a 32-bit process", minimal(), asBuilt, Status::OtherTarget, "", says(""), {4, 0}},
        {"an x64 image, an ARM64 process", minimal(), asBuilt, Status::OtherTarget, "", says(""), {8, 0xaa64}},
        {"an x64 image cut inside .text, an ARM64 process",
         linked(),
         cutAt([](const Layout& l) { return l.raw[0] + 1; }),
         Status::OtherTarget,
         "",
         says(""),
         {8, 0xaa64}},
        {"an i386 image with a cut section table, an x64 process",
         with(minimal(),
              [](ImageShape& s) {
                  // With its section table cut, this image would be Malformed if it were meant for
                  // the process. The row expects OtherTarget and no error: the target is judged
                  // from the headers before the section table, and a mismatch ends the reading
                  // there, damaged or not.
                  s.pe32plus = false;
                  s.machine = 0x14c;
              }),
         [](std::string& image, const Layout& l) { image.resize(l.sectionTable + 20); }, Status::OtherTarget, "",
         says(""), x64},
    };
}

// Statuses are compared as text so that a failed check prints "Read" or "Malformed" and not the
// bare value of an enumerator.
const char* statusName(Status s)
{
    switch (s)
    {
    case Status::NotAnImage:
        return "NotAnImage";
    case Status::OtherTarget:
        return "OtherTarget";
    case Status::Read:
        return "Read";
    case Status::Malformed:
        return "Malformed";
    }
    // Reached only by a value outside the enumerators above. With no default label, compilers that
    // check switches can warn when a new status is added without a name.
    return "?";
}

// Runs each row in a fixed order: build, damage, read, compare. The checks are EXPECTs, so one
// failing row does not keep the later ones from running.
TEST(PeImports, CraftedImages)
{
    for (const Case& c : cases())
    {
        SCOPED_TRACE(c.what);
        Layout layout;
        std::string image = petest::build(c.shape, &layout);
        // The layout is not updated: it goes on describing the image as built. Expected messages
        // rely on that, as when a row cut by one byte gives l.fileSize as the end of a part and
        // l.fileSize - 1 as the size of the file.
        c.damage(image, layout);

        const qrn::PeImports table = qrn::readPeImports(image, c.target);
        EXPECT_STREQ(statusName(c.status), statusName(table.status));
        EXPECT_EQ(c.error(layout), table.error);
        // Where no listing is given, how many copies get read before the limit stops the walk is
        // not pinned down. More than one library shows that the walk did go on into the copies.
        if (c.listing)
            EXPECT_EQ(*c.listing, listing(table));
        else
            EXPECT_LT(1u, table.libraries.size()) << "the repeated descriptors, read until the reader gave up";
        // An image for another target must still report its machine and pointer size, although
        // none of its libraries are listed. For the other two statuses these fields are not
        // checked.
        if (table.status == Status::Read || table.status == Status::OtherTarget)
        {
            EXPECT_EQ(c.shape.machine, table.machine);
            EXPECT_EQ(c.shape.pe32plus ? 8u : 4u, table.pointerSize);
        }
    }
}

// A file that cannot be opened gives an empty string and no error, so callers check the size or
// emptiness before they use the bytes.
std::string readFile(const std::string& path)
{
    // Binary mode matters on Windows, where text mode would turn CR LF pairs into LF and could
    // stop at a 0x1a byte.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// A PE32+ image that mixes plain C names, mangled C++ names and, in its last library, imports by
// ordinal only.
ImageShape mingwPlugin()
{
    ImageShape shape;
    shape.linkerShaped = true;
    shape.libraries = {{"KERNEL32.dll",
                        {{"DeleteCriticalSection"},
                         {"EnterCriticalSection"},
                         {"GetLastError"},
                         {"GetModuleHandleW"},
                         {"GetProcAddress"},
                         {"LeaveCriticalSection"},
                         {"LoadLibraryExW"},
                         {"Sleep"}}},
                       {"msvcrt.dll", {{"_errno"}, {"calloc"}, {"free"}, {"malloc"}, {"memcpy"}, {"strlen"}}},
                       {"libQuarnPlugins.dll", {{"PluginCurrentCall"}, {"_ZN3qrn13PluginManager8instanceEv"}}},
                       {"libstdc++-6.dll", {{"_ZdlPvy"}, {"_Znwy"}}},
                       {"WS2_32.dll", {{"", 115}, {"", 3}, {"", 23}}}};
    return shape;
}

// The 32-bit counterpart: 4-byte table entries, the i386 machine number and a block order that
// does not start with the descriptors, so the import directory points into the middle of .idata.
ImageShape msvcPlugin()
{
    ImageShape shape;
    shape.linkerShaped = true;
    shape.pe32plus = false;
    shape.machine = 0x14c;
    // The address tables first, as MSVC's linker puts them.
    shape.order = {Block::Addresses, Block::Descriptors, Block::Lookup, Block::HintNames, Block::LibraryNames};
    shape.libraries = {{"KERNEL32.dll", {{"GetTickCount"}, {"OutputDebugStringA"}}},
                       {"USER32.dll", {{"MessageBoxA"}}},
                       {"OLEAUT32.dll", {{"", 2}, {"", 6}}}};
    return shape;
}

// The fuzzer's seeds are these images, as linkers lay them out: if the
// reader stopped reading one, the fuzzer would start from a dead end. With
// QUARN_PE_SEEDS_WRITE set, this writes them first (after a change to
// PeImageBuilder or to the list).
TEST(PeImports, SeedCorpus)
{
    // The shape is used twice: to write the file on request, and to supply the machine and pointer
    // size that the file read back must have.
    struct Seed
    {
        const char* file;
        ImageShape shape;
        const char* listing;
    };
    const Seed seeds[] = {
        {"minimal", minimal(), "KERNEL32.dll: GetTickCount"},
        {"mingw-x64-plugin", mingwPlugin(),
         "KERNEL32.dll: DeleteCriticalSection EnterCriticalSection GetLastError GetModuleHandleW GetProcAddress "
         "LeaveCriticalSection LoadLibraryExW Sleep; msvcrt.dll: _errno calloc free malloc memcpy strlen; "
         "libQuarnPlugins.dll: PluginCurrentCall _ZN3qrn13PluginManager8instanceEv; "
         "libstdc++-6.dll: _ZdlPvy _Znwy; WS2_32.dll: #115 #3 #23"},
        {"msvc-x86-plugin", msvcPlugin(),
         "KERNEL32.dll: GetTickCount OutputDebugStringA; USER32.dll: MessageBoxA; OLEAUT32.dll: #2 #6"},
        {"bound-x64",
         with(mingwPlugin(),
              [](ImageShape& s) {
                  // Only the linker's layout and the x64 format remain from mingwPlugin(); the
                  // libraries are replaced below. The stamp makes the address tables count as
                  // filled in, so the listing has no names.
                  s.lookupTables = false;
                  s.timeDateStamp = 0xffffffff;
                  s.libraries = {{"KERNEL32.dll", {{"GetTickCount"}, {"Sleep"}}}, {"USER32.dll", {{"MessageBoxW"}}}};
              }),
         "KERNEL32.dll: (addresses only); USER32.dll: (addresses only)"},
        {"names-in-iat-x86",
         with(ImageShape(),
              [](ImageShape& s) {
                  s.pe32plus = false;
                  s.machine = 0x14c;
                  // The stamp stays at its default here, unlike in the seed above, so the address
                  // tables are taken to hold names and the imports can be listed.
                  s.lookupTables = false;
                  s.libraries = {{"KERNEL32.dll", {{"ExitProcess"}, {"GetModuleHandleA"}}}};
              }),
         "KERNEL32.dll: ExitProcess GetModuleHandleA"},
        {"unstripped-signed-x64",
         with(mingwPlugin(),
              [](ImageShape& s) {
                  s.symbolTable = true;
                  s.symbols = 40;
                  // Three names with their NULs: 12, 14 and 12 bytes, 38 in all. The count has to
                  // follow any change to the text.
                  s.strings = std::string(".debug_info\0.debug_abbrev\0.debug_line\0", 38);
                  s.certificateSize = 0x200;
              }),
         "KERNEL32.dll: DeleteCriticalSection EnterCriticalSection GetLastError GetModuleHandleW GetProcAddress "
         "LeaveCriticalSection LoadLibraryExW Sleep; msvcrt.dll: _errno calloc free malloc memcpy strlen; "
         "libQuarnPlugins.dll: PluginCurrentCall _ZN3qrn13PluginManager8instanceEv; "
         "libstdc++-6.dll: _ZdlPvy _Znwy; WS2_32.dll: #115 #3 #23"},
    };
    // Only whether the variable is set counts, not its value.
    const bool write = std::getenv("QUARN_PE_SEEDS_WRITE") != nullptr;
    for (const Seed& seed : seeds)
    {
        SCOPED_TRACE(seed.file);
        const std::string path = std::string(QUARN_PE_SEEDS) + "/" + seed.file;
        // The stream is a temporary, closed at the end of its statement, so the file is complete
        // on disk before it is read back. The same checks then run on what was written.
        if (write)
            std::ofstream(path, std::ios::binary) << petest::build(seed.shape);
        const std::string image = readFile(path);
        // Stops the whole test at the first seed that is missing or empty, which is also how a
        // failed write shows up.
        ASSERT_FALSE(image.empty());
        // No target is given, because the seeds include images for both x64 and i386.
        const qrn::PeImports table = qrn::readPeImports(image);
        EXPECT_STREQ("Read", statusName(table.status)) << table.error;
        EXPECT_EQ(seed.shape.machine, table.machine);
        EXPECT_EQ(seed.shape.pe32plus ? 8u : 4u, table.pointerSize);
        EXPECT_EQ(seed.listing, listing(table));
    }
}

/// Every cut of a whole image: below its PE signature it is none; from there
/// on it is refused as cut short, however little is missing.
void expectEveryCutRefused(const std::string& image, std::size_t step)
{
    // Reads the 32-bit offset at 0x3c from its highest byte down, so the result does not depend on
    // the byte order of the machine running the test. Bytes 80 00 00 00 give 0x80, and the 4 bytes
    // of the signature then end at 0x84.
    std::size_t signatureEnd = 0;
    for (int i = 3; i >= 0; --i)
        signatureEnd = signatureEnd << 8 | static_cast<unsigned char>(image.at(0x3c + i));
    signatureEnd += 4;
    // The cut of a single byte is added by hand because a larger step would usually jump over it;
    // with a step of 1 it is simply tried twice. The image must not be empty, or the subtraction
    // wraps.
    std::vector<std::size_t> cuts = {image.size() - 1};
    for (std::size_t at = 0; at < image.size(); at += step)
        cuts.push_back(at);
    for (const std::size_t at : cuts)
    {
        SCOPED_TRACE(at);
        // Passes a pointer and a shorter length instead of a shortened string, which saves a copy
        // of the image for each cut.
        const qrn::PeImports table = qrn::readPeImports(reinterpret_cast<const unsigned char*>(image.data()), at);
        // With the signature ending at 132, a cut to 131 bytes is not an image, while one to 132
        // holds the full signature and must be refused as ending in the COFF header.
        if (at < signatureEnd)
        {
            EXPECT_STREQ("NotAnImage", statusName(table.status));
            continue;
        }
        // A failed ASSERT leaves only this function: the remaining cuts are skipped, but the
        // calling test goes on after the call.
        ASSERT_STREQ("Malformed", statusName(table.status));
        // Two kinds of message count as cut short: one that starts with "file ends in the ", or
        // one that gives the size of this very cut. The searched text begins behind the word
        // "past", so it matches both "runs past" and the headers' "run past".
        const bool cutShort = table.error.rfind("file ends in the ", 0) == 0 ||
                              table.error.find(" the end of the file (" + std::to_string(at) + " bytes): truncated?") !=
                                  std::string::npos;
        EXPECT_TRUE(cutShort) << table.error;
        // The refusal has to come before the import table is read, so not even libraries that lie
        // whole in front of the cut may be listed.
        EXPECT_TRUE(table.libraries.empty()) << listing(table);
    }
}

// A DLL as GNU ld links it, not stripped ("x86_64-w64-mingw32-gcc -shared
// -nostdlib -Os -Wl,--no-insert-timestamp" of one function calling
// GetTickCount): it reads whole, and every one of its cuts is refused. Its
// last 979 bytes are the COFF string table, the 1,602 before them its
// symbols, which no loader reads: cut there, it would load as if whole.
TEST(PeImports, LinkedLibraryReadsAndEveryCutOfItIsRefused)
{
    const std::string linked = readFile(std::string(QUARN_PE_SEEDS) + "/mingw-shared-library");
    // The byte positions expected below hold for this exact file: 6677 - 979 = 5698 is where the
    // string table starts, and 5698 - 1602 = 4096 is where the symbols start, right behind .idata.
    ASSERT_EQ(6677u, linked.size());
    const qrn::PeImports whole = qrn::readPeImports(linked, {8, 0x8664});
    ASSERT_STREQ("Read", statusName(whole.status)) << whole.error;
    EXPECT_EQ("KERNEL32.dll: GetTickCount", listing(whole));
    EXPECT_EQ("COFF string table at bytes 5698 to 6677 runs past the end of the file (6676 bytes): truncated?",
              qrn::readPeImports(linked.substr(0, 6676)).error);
    // Cut 116 bytes into the 512 of .idata. The symbols and strings are missing too, but the
    // section is the part reported.
    EXPECT_EQ("section 5 (.idata) at bytes 3584 to 4096 runs past the end of the file (3700 bytes): truncated?",
              qrn::readPeImports(linked.substr(0, 3700)).error);
    // A step of 1 tries every length from 0 to 6676.
    expectEveryCutRefused(linked, 1);
}

#ifdef QUARN_PE_SAMPLE
// The same of the plugin library as this build linked it, at every 4,093rd
// byte.
TEST(PeImports, BuiltLibraryReadsAndEveryCutOfItIsRefused)
{
    const std::string built = readFile(QUARN_PE_SAMPLE);
    // Also fails when the library could not be read, since readFile() then returns nothing, and it
    // makes sure that the walk below has more than its first cut to try.
    ASSERT_GT(built.size(), 4096u);
    const qrn::PeImports whole = qrn::readPeImports(built);
    ASSERT_STREQ("Read", statusName(whole.status)) << whole.error;
    // What the library imports depends on the toolchain that built it, so only the fact that it
    // imports something is checked.
    EXPECT_FALSE(whole.libraries.empty());
    // 4093 is 3 less than 8 * 512, so each cut falls 3 bytes earlier within a 512-byte block than
    // the one before. The cuts thus land at changing places in the sections instead of on their
    // boundaries.
    expectEveryCutRefused(built, 4093);
}
#endif

} // namespace
