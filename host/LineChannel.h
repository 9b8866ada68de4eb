// A log channel that writes each line to stderr in one piece.
#pragma once

#include <Poco/Channel.h>

namespace qrn {

/// Writes the message text and its newline with one write, so that lines of
/// the host and of the microservices, which share stderr, never interleave
/// within a line (POCO's console channel writes the newline separately).
class LineChannel : public Poco::Channel
{
public:
    void log(const Poco::Message& msg) override;
};

} // namespace qrn
