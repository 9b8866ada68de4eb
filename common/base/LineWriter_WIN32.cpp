#include "base/LineWriter.h"

#include <io.h>
#include <windows.h>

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

long LineWriter::writeNow(int fd, const char* data, std::size_t size)
{
    // A file or a console takes a write at once; whether a pipe has room
    // cannot be asked, so its lines go to the thread.
    const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
    if (handle == INVALID_HANDLE_VALUE || ::GetFileType(handle) == FILE_TYPE_PIPE)
        return 0;
    return writeSome(fd, data, size, std::chrono::milliseconds(0));
}

std::size_t LineWriter::atomicWriteSize()
{
    // Windows keeps no write whole for a reader; this only bounds a batch.
    return 4096;
}

} // namespace qrn
