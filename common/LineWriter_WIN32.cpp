#include "LineWriter.h"

#include <io.h>

namespace qrn {

long LineWriter::writeSome(int fd, const char* data, std::size_t size, std::chrono::milliseconds)
{
    // Anonymous pipes cannot be waited on for room: the write waits, on the
    // writer's thread, which is the one thread that may. _write, unlike
    // fwrite, has no buffer of its own to flush; it turns "\n" into "\r\n"
    // on a stream in text mode, as stderr is.
    const int n = ::_write(fd, data, static_cast<unsigned>(size));
    return n < 0 ? -1 : static_cast<long>(n);
}

std::size_t LineWriter::atomicWriteSize()
{
    // Windows keeps no write whole for a reader; this only bounds a batch.
    return 4096;
}

} // namespace qrn
