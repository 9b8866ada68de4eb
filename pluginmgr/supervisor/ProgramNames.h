// How the supervisor names a program: by its file name in the status and the
// lines, and by the file name or the path below the programs' folder in
// control calls and in the start order. Internal.
#pragma once

#include <string>

namespace qrn {

/// The file name of a program's path, as the status and the log lines name
/// it.
std::string programName(const std::string& path);

/// A program's path below the programs' folder, with '/' between folders on
/// every platform: the name that tells apart two programs of one file name.
std::string pathBelowPrograms(const std::string& path, const std::string& folder);

/// Whether `name`, as control and a start order take it (a file name, or a
/// path below the programs' folder with '/' or '\\'), names the program at
/// `path`.
bool namesProgram(const std::string& name, const std::string& path, const std::string& folder);

} // namespace qrn
