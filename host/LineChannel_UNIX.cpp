#include "LineChannel.h"

#include <cerrno>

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

} // namespace qrn
