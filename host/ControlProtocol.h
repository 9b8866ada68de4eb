// What the control channel carries: one request line from the client, one
// reply line from the host, both bounded, both plain text an operator can
// type and read (`echo 'stop ping' | socat - UNIX:quarn-host.sock`).
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace qrn {

/// The most bytes a request or a reply line may take, its newline included.
/// A program's name is a file name or a short path below the
/// "microservices" folder; this leaves room for any the system allows.
constexpr std::size_t maxControlLine = 4096;

/// What an operator asks the running host.
enum class ControlVerb
{
    stop,    ///< "stop NAME": end the program gracefully and keep it stopped
    start,   ///< "start NAME": launch it now
    restart, ///< "restart NAME": a stop, then a start
    reload,  ///< "reload": what SIGHUP does
};

struct ControlRequest
{
    ControlVerb verb = ControlVerb::reload;
    std::string name; ///< empty for reload
};

/// The word of `verb` ("stop", ...), and the verb of a word.
const char* controlVerbWord(ControlVerb verb);
std::optional<ControlVerb> controlVerbOf(const std::string& word);
/// Whether the verb names a program.
bool controlVerbTakesName(ControlVerb verb);

/// The request `line` (without its newline; a trailing CR is taken off):
/// "VERB NAME" or "reload". Empty, with the reason in `problem` (for the
/// reply), when it is none: an unknown verb, a missing or extra name, a
/// control character, a line past maxControlLine.
std::optional<ControlRequest> parseControlRequest(std::string line, std::string& problem);

/// The request as sent, with its newline.
std::string controlRequestLine(const ControlRequest& request);

/// How a request ended; the reply line's first word.
enum class ControlOutcome
{
    done,    ///< "done": it was done, or there was nothing to do
    unknown, ///< "unknown": no program of that name
    refused, ///< "refused": not now (the host stops), or not for this peer
    failed,  ///< "failed": tried, and it did not work
    invalid, ///< "invalid": the request was not one
};

struct ControlReply
{
    ControlOutcome outcome = ControlOutcome::failed;
    std::string text;
};

/// "OUTCOME TEXT\n": the text on one line (control characters become
/// spaces) and cut to fit maxControlLine.
std::string controlReplyLine(const ControlReply& reply);

/// The reply `line` (without its newline); empty when it is none.
std::optional<ControlReply> parseControlReply(std::string line);

} // namespace qrn
