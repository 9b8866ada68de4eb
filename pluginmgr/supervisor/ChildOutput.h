// The standard output and error of the launched programs, captured and
// written out as time-stamped lines. Internal to the library.
//
// Without it every microservice writes into the host's own streams: lines of
// different programs run into each other, nothing says which program wrote
// which, and a program that prints without end fills whatever the host's
// stderr is. Here each program's two streams come through pipes that one
// reader thread serves for all children at once (a thread per child would
// cost a stack each for hundreds of mostly silent programs), and the lines go
// to a file per program that is rotated at a size bound.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace qrn {

struct ChildOutputSettings
{
    /// Where the lines go: "-" for the host's stderr, every line as
    /// "NAME: out TEXT", through the process's one writer of stderr, which
    /// drops and counts what a reader that does not keep up leaves no room
    /// for; otherwise a folder (created if missing) that gets
    /// NAME.log per program, every line as "YYYY-MM-DD HH:MM:SS.mmm out TEXT"
    /// in local time, the time the host read the line.
    std::string dir = "-";
    /// A log file is rotated before it would grow past this. 10 MiB holds
    /// some hundred thousand lines, days of a program that logs its requests,
    /// and is still small enough to open in an editor; with `keepFiles` 3 a
    /// program costs at most 40 MiB of disk, so even hundreds of programs
    /// stay within a few gigabytes however long they run.
    std::size_t rotateBytes = 10 * 1024 * 1024;
    /// Rotated files kept as NAME.log.1 (the newest) to NAME.log.N; the one
    /// that would become N+1 is deleted. 0 keeps none: the file is started
    /// anew.
    int keepFiles = 3;
    /// The most bytes of text in one written line. A longer line is written
    /// in pieces of at most this, each but the last marked as continued; a
    /// program that writes without a newline is written out at this size.
    /// 16 KiB holds any stack trace line or JSON record a program prints on
    /// purpose, and bounds what a runaway program makes the host hold.
    std::size_t maxLine = 16 * 1024;
};

/// Owns the reader thread and the open log files. The markers in a written
/// line, after the stream's name ("out" or "err"):
/// - "out+": the text goes on in the next piece of this stream (the line was
///   longer than maxLine);
/// - a text ending in " [no newline]": the program closed the stream (exit)
///   after this text without ending the line.
/// Bytes that are not printable text (control bytes other than tab, bytes
/// that are no valid UTF-8) are written as \xHH, so the log stays text that
/// a terminal shows as it is; a CR right before the newline is dropped.
///
/// On Windows the output is not captured: open() returns no pipes, and the
/// children keep writing into the host's own streams.
class ChildOutput
{
public:
    /// Throws Poco::SystemException when the reader's wake-up pipe cannot
    /// be made (no descriptors left).
    explicit ChildOutput(ChildOutputSettings settings);
    /// Writes what is still buffered and joins the reader thread. Pipes
    /// still open are read no further: a child that still runs gets EPIPE
    /// (or SIGPIPE) on its next write, so the children are ended first.
    ~ChildOutput();
    ChildOutput(const ChildOutput&) = delete;
    ChildOutput& operator=(const ChildOutput&) = delete;

    /// The child's ends of its two pipes, -1 where there is none. Both are
    /// close-on-exec and above 2: the spawn dup2s them onto 1 and 2 (which
    /// clears close-on-exec there), and no other child inherits them.
    struct Pipes
    {
        int out = -1;
        int err = -1;
    };

    /// Two pipes for one launch of `program` (a path; its file name names
    /// the log), whose read ends the reader thread serves until the child's
    /// ends are all closed. A relaunched program writes on into the same
    /// file. Returns no pipes (-1, -1) when they cannot be made, after one
    /// error line: the child then writes into the host's streams. Any
    /// thread. `launch` names the launch the pipes are for, for release().
    Pipes open(const std::string& program, unsigned long long launch = 0);

    /// Closes the host's read ends of the pipes opened for `launch` (not 0)
    /// once what they hold now has been read, whether or not their other
    /// ends are still open somewhere: for a launch whose program has exited
    /// and been ended with what it started. Returns at once. Any thread.
    void release(unsigned long long launch);

    /// Closes the host's copies of the child's ends (right after the spawn,
    /// whether it succeeded or not) and sets them to -1, so that the pipes
    /// reach end-of-file when the child exits.
    static void closeChildEnds(Pipes& pipes);

    /// Returns once everything the pipes held when it was called has been
    /// read and written (or dropped); with "-", handed to the writer of the
    /// host's stderr (LineWriter::standardError()), whose reader is never
    /// waited for. For tests and for the stop.
    void flush();

    /// The name the log of `program` goes under: its file name without the
    /// extension of a program (.exe), with every byte that is not a letter,
    /// a digit, '.', '-' or '_' replaced by '_'.
    static std::string logNameOf(const std::string& program);

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace qrn

namespace qrn::childoutput {

/// How a piece of a stream's text ends.
enum class Ending
{
    Newline,   ///< the program ended the line
    Continued, ///< the line goes on: it was longer than the bound
    Eof,       ///< the stream closed in the middle of the line
};

/// Receives the pieces of text that a Lines has cut.
class PieceSink
{
public:
    virtual void piece(const std::string& text, Ending ending) = 0;

protected:
    ~PieceSink() = default;
};

/// Turns the bytes of one stream, as they arrive in reads of any size, into
/// lines of printable text of at most `maxLine` bytes (see ChildOutput for
/// the escaping). Platform-neutral; one per pipe.
class Lines
{
public:
    explicit Lines(std::size_t maxLine);
    void feed(const char* data, std::size_t size, PieceSink& sink);
    /// End of the stream: the text since the last newline, if any, as Eof.
    void finish(PieceSink& sink);

private:
    void add(const char* text, std::size_t size, bool whole, PieceSink& sink);
    void addEscaped(unsigned char byte, PieceSink& sink);

    std::size_t maxLine_;
    std::string piece_;
    // The start of a UTF-8 sequence that the read cut off, up to 3 bytes.
    std::string carry_;
    bool cr_ = false;
};

} // namespace qrn::childoutput
