// "quarn-host stop|start|restart NAME" and "quarn-host reload": a request
// to the running host over its control channel, for operators.
#pragma once

#include <string>
#include <vector>

namespace qrn {

/// Runs the command of `args` (the arguments after the program's name, the
/// command word first): "stop|start|restart NAME [--home DIR] [--control
/// FILE] [--timeout SECONDS]" or "reload [...]". Prints the host's reply
/// line on stdout and returns the exit code: 0 done, 1 failed or refused,
/// 2 a usage error or a program the host does not know, 3 no host listens,
/// 4 no answer within the time-out (default 90 s). A word that is no
/// command, a missing name or a bad option gets one line on stderr and 2.
int runControlCommand(const std::vector<std::string>& args);

/// Whether `word` is one of the control commands.
bool isControlCommand(const std::string& word);

} // namespace qrn
