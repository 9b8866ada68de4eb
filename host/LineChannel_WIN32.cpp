#include "LineChannel.h"

namespace qrn {

void writeLine(std::FILE* out, const std::string& line)
{
    // Windows' C runtime buffers stderr when it is not a console, so the line
    // is flushed at once (a no-op where it is unbuffered).
    std::fwrite(line.data(), 1, line.size(), out);
    std::fflush(out);
}

bool writesToJournal(std::FILE*)
{
    return false;
}

} // namespace qrn
