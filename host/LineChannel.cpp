#include "LineChannel.h"

#include <Poco/Message.h>

#include <cstdio>
#include <string>

namespace qrn {

void LineChannel::log(const Poco::Message& msg)
{
    std::string line = msg.getText();
    line += '\n';
    // stderr is unbuffered: one fwrite is one write for a line this size.
    std::fwrite(line.data(), 1, line.size(), stderr);
}

} // namespace qrn
