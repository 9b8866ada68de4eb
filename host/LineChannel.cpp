#include "LineChannel.h"

#include <Poco/Message.h>

#include <cstdio>
#include <string>

namespace qrn {

void LineChannel::log(const Poco::Message& msg)
{
    std::string line = msg.getText();
    line += '\n';
    // stderr is unbuffered on Linux: one fwrite is one write for a line this
    // size. Windows' C runtime buffers it when it is not a console, so the
    // line is flushed at once there (a no-op where it is unbuffered).
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

} // namespace qrn
