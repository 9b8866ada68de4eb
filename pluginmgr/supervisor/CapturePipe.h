// One of a program's capture pipes (its stdout or its stderr) as the output
// reader serves it: made for a launch, read a buffer at a time into lines,
// and closed at its end or when its launch is let go. Linux; internal to the
// library. Everything here is used by the reader thread only, apart from
// makeCapturePipes, which any thread may call.
#pragma once

#include "supervisor/ChildOutput.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qrn::childoutput {

/// Where a pipe's lines go: the stream ("out" or "err"), the text of a line
/// or of its piece, and how it ends.
using LineTarget = std::function<void(const char* stream, const std::string& text, Ending ending)>;

/// One read end and the state of its stream's current line.
struct CapturePipe final : PieceSink
{
    CapturePipe(int fd, std::string name, const char* stream, std::size_t maxLine, unsigned long long launch)
        : fd(fd), name(std::move(name)), stream(stream), lines(maxLine), launch(launch)
    {
    }
    void piece(const std::string& text, Ending ending) override { target(stream, text, ending); }

    int fd;
    std::string name;
    const char* stream;
    Lines lines;
    LineTarget target;
    unsigned long long launch; // the launch it was opened for
};

/// Makes the two pipes of one launch of the program whose log goes under
/// `name`: the read ends, in non-blocking mode, in `readOut` and `readErr`;
/// the write ends, above the standard streams, for the program. Both
/// close-on-exec. When they cannot be made, logs why and returns no pipes
/// (the program then writes into the host's streams).
ChildOutput::Pipes makeCapturePipes(const std::string& name, int& readOut, int& readErr);

/// What one read of a pipe found.
enum class Read
{
    Data,
    Empty,
    Done, // end of file or an error: the last piece was written, the read end closed
};

/// Reads what the pipe holds, up to `buffer`'s size, and hands its lines on.
Read readOnce(CapturePipe& pipe, std::vector<char>& buffer);

/// Reads what every pipe holds now, up to a bound for a program that writes
/// as fast as it is read; the pipes that reached their end are reset.
void drainAll(std::vector<std::unique_ptr<CapturePipe>>& pipes, std::vector<char>& buffer);

/// Closes the pipes of the launches in `released`, once what they hold now
/// is read, whatever still holds their other ends; empties `released`.
void closeReleased(std::vector<std::unique_ptr<CapturePipe>>& pipes, std::vector<unsigned long long>& released,
                   std::vector<char>& buffer);

/// Takes the reset entries out of `pipes`, keeping the order of the rest.
void compact(std::vector<std::unique_ptr<CapturePipe>>& pipes);

} // namespace qrn::childoutput
