// A log channel that writes each line to stderr in one piece.
#pragma once

#include <Poco/Channel.h>

#include <cstdio>
#include <string>

namespace qrn {

/// Writes the message text and its newline with one write, so that lines of
/// the host and of the microservices, which share stderr, never interleave
/// within a line (POCO's console channel writes the newline separately).
class LineChannel : public Poco::Channel
{
public:
    /// Lines go to `out`, which the channel does not own (stderr unless a
    /// program such as a benchmark points it elsewhere).
    explicit LineChannel(std::FILE* out = stderr) : out_(out) {}

    void log(const Poco::Message& msg) override;

private:
    std::FILE* out_;
};

/// Writes `line` to `out` at once and in one piece (per platform).
void writeLine(std::FILE* out, const std::string& line);

/// Whether `out` is the stream systemd connected to its journal: the device
/// and inode JOURNAL_STREAM gives ("DEV:INODE", decimal) are those of the
/// stream's file. A child whose stderr was redirected elsewhere inherits the
/// variable all the same, so the variable alone does not tell. Always false
/// on Windows.
bool writesToJournal(std::FILE* out);

} // namespace qrn
