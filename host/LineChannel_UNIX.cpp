#include "LineChannel.h"

#include <cerrno>
#include <cstdlib>

#include <sys/stat.h>
#include <unistd.h>

namespace qrn {

void writeLine(std::FILE* out, const std::string& line)
{
    // One write(2) per line, past stdio: stdio would hold the stream's lock
    // across the system call, and threads that log at once (the server's
    // event loops, a line per report) would queue on it and be put to sleep
    // and woken for every line. The kernel keeps each write whole.
    const int fd = fileno(out);
    std::size_t done = 0;
    while (done < line.size())
    {
        const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return; // nowhere to write: the line is lost, the host goes on
        done += static_cast<std::size_t>(n);
    }
}

bool writesToJournal(std::FILE* out)
{
    const char* value = std::getenv("JOURNAL_STREAM");
    if (value == nullptr || *value == '\0')
        return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long long device = std::strtoull(value, &end, 10);
    if (errno != 0 || end == value || *end != ':')
        return false;
    const char* inodeText = end + 1;
    const unsigned long long inode = std::strtoull(inodeText, &end, 10);
    if (errno != 0 || end == inodeText || *end != '\0')
        return false;
    struct stat info{};
    if (::fstat(fileno(out), &info) != 0)
        return false;
    return static_cast<unsigned long long>(info.st_dev) == device &&
           static_cast<unsigned long long>(info.st_ino) == inode;
}

} // namespace qrn
