/*
 * Reads both numbers of JOURNAL_STREAM and compares them with what fstat reports; an unset,
 * malformed or out-of-range value, or a failed fstat, gives false.
 */
#include "LineChannel.h"

#include <cerrno>
#include <cstdlib>

#include <sys/stat.h>
#include <unistd.h>

namespace qrn {

bool writesToJournal(std::FILE* out)
{
    const char* value = std::getenv("JOURNAL_STREAM");
    if (value == nullptr || *value == '\0')
        return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long long device = std::strtoull(value, &end, 10);
    // For "8:1234" end stops at the colon; "8" and ":1234" are refused.
    if (errno != 0 || end == value || *end != ':')
        return false;
    const char* inodeText = end + 1;
    const unsigned long long inode = std::strtoull(inodeText, &end, 10);
    // errno is still 0 after the first parse, so an overflow seen here is the inode's.
    if (errno != 0 || end == inodeText || *end != '\0')
        return false;
    struct stat info
    {};
    if (::fstat(fileno(out), &info) != 0)
        return false;
    return static_cast<unsigned long long>(info.st_dev) == device &&
           static_cast<unsigned long long>(info.st_ino) == inode;
}

} // namespace qrn
