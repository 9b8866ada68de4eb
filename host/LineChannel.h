// A log channel that writes each line to stderr in one piece.
#pragma once

#include <Poco/Channel.h>

#include <cstdio>
#include <memory>
#include <string>

namespace qrn {

class LineWriter;

/// Hands each message's text with its newline, as one line, to the writer
/// of its stream (LineWriter), which writes it whole, so that lines of the
/// host and of the microservices, which share stderr, never interleave
/// within a line (POCO's console channel writes the newline separately).
/// Logging never waits for the stream's reader: a line that finds the
/// writer's queue full is dropped and counted there.
class LineChannel : public Poco::Channel
{
public:
    /// Lines go to `out`, which the channel does not own: stderr through the
    /// process's one stderr writer, any other stream (a benchmark's file)
    /// through a writer of the channel's own.
    explicit LineChannel(std::FILE* out = stderr);
    ~LineChannel() override;

    void log(const Poco::Message& msg) override;

private:
    std::unique_ptr<LineWriter> own_;
    LineWriter* writer_;
};

/// Whether `out` is the stream systemd connected to its journal: the device
/// and inode JOURNAL_STREAM gives ("DEV:INODE", decimal) are those of the
/// stream's file. A child whose stderr was redirected elsewhere inherits the
/// variable all the same, so the variable alone does not tell. Always false
/// on Windows.
bool writesToJournal(std::FILE* out);

} // namespace qrn
