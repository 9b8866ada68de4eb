// What the supervisor launches on POSIX: a regular file the host's user may
// execute. A file that is not executable but starts as a program does (a
// "#!" line, the ELF magic) was meant as one: most often it lost its
// execute bit in a copy or an archive.
#include "supervisor/ProgramListing.h"

#include <Poco/File.h>

#include <sys/stat.h>

namespace qrn {

namespace {

bool startsWith(const std::string& bytes, const char* magic, std::size_t size)
{
    return bytes.size() >= size && bytes.compare(0, size, magic, size) == 0;
}

} // namespace

ProgramFileVerdict judgeProgramFile(const FolderFile& file)
{
    ProgramFileVerdict verdict;
    // Poco's test, as the supervisor's listing has always made it.
    if (Poco::File(file.path).canExecute())
    {
        verdict.program = true;
        return verdict;
    }
    // A settings file, an environment file, any other data: quiet.
    const std::string head = leadingBytes(file.path, 4);
    if (!startsWith(head, "#!", 2) && !startsWith(head,
                                                  "\x7f"
                                                  "ELF",
                                                  4))
        return verdict;
    struct stat st = {};
    if (::stat(file.path.c_str(), &st) == 0 && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0)
        // Some execute bit is set, not the one that applies to the host's user.
        verdict.skipReason = "not executable: no execute permission for the host's user (check the file's owner "
                             "and mode)";
    else
        verdict.skipReason = "not executable: no execute permission (chmod +x)";
    return verdict;
}

} // namespace qrn
