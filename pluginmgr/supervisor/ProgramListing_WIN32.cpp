// What the supervisor launches on Windows: a regular file whose name ends
// in ".exe". A Windows program under another name, and a script or batch
// file, were meant to run: they are named with what they would need. A DLL
// beside the programs is what they load, and stays quiet, as does data.
#include "supervisor/ProgramListing.h"

#include <Poco/String.h>

#include <cstdint>

namespace qrn {

namespace {

// Lower case, without the dot; empty when the name has none.
std::string extensionOf(const std::string& name)
{
    const auto dot = name.rfind('.');
    return dot == std::string::npos ? std::string() : Poco::toLower(name.substr(dot + 1));
}

std::uint32_t littleEndian(const std::string& bytes, std::size_t at, std::size_t size)
{
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < size; ++i)
        value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
    return value;
}

// Whether the file is a PE image that is not a DLL, one the loader would
// take as a program: the COFF header's characteristics (IMAGE_FILE_DLL,
// 0x2000) tell the two apart.
bool peProgram(const std::string& path)
{
    const std::string dos = leadingBytes(path, 64);
    if (dos.size() < 64 || dos.compare(0, 2, "MZ") != 0)
        return false;
    const std::uint32_t peOffset = littleEndian(dos, 0x3c, 4);
    // A linker puts the PE header within the first pages; anything further
    // is not an image, and is not read.
    if (peOffset > 64 * 1024)
        return false;
    const std::string head = leadingBytes(path, peOffset + 24);
    if (head.size() < peOffset + 24 || head.compare(peOffset, 4, std::string("PE\0\0", 4)) != 0)
        return false;
    return (littleEndian(head, peOffset + 22, 2) & 0x2000) == 0;
}

} // namespace

ProgramFileVerdict judgeProgramFile(const FolderFile& file)
{
    ProgramFileVerdict verdict;
    const std::string extension = extensionOf(file.name);
    // Case-insensitive, as Windows names are: "SETUP.EXE" runs too.
    if (extension == "exe")
        verdict.program = true;
    else if (extension == "bat" || extension == "cmd" || extension == "com" || extension == "ps1")
        verdict.skipReason = "only .exe programs are launched on Windows, not ." + extension + " files";
    else if (leadingBytes(file.path, 2) == "#!")
        verdict.skipReason = "a script: only .exe programs are launched on Windows";
    else if (peProgram(file.path))
        verdict.skipReason = "a Windows program without the .exe extension (rename it NAME.exe)";
    return verdict;
}

} // namespace qrn
