// What the stale-copy scan reads of a process under /proc, and whether a
// process is an interpreter that env started for a script's "#!" line.
// Private to the common library; Linux.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace qrn::procscan {

/// A script's path sits after env's words, which are few in any real line;
/// this bounds the arguments looked at, and the files read, for a process
/// with many arguments.
constexpr std::size_t envScriptScan = 8;

/// The whole content of a small file such as /proc/PID/cmdline; empty when
/// it cannot be read.
std::string readFile(const std::string& path);

/// The last component of `path`.
std::string baseName(const std::string& path);

/// The NUL-separated entries of a /proc file (cmdline, environ).
std::vector<std::string> splitNul(const std::string& text);

/// The value env finds for ${NAME} in a -S string; empty when unset.
using EnvLookup = std::function<std::string(const std::string&)>;

/// The words env -S makes of `text`: split at blanks, with its quoting,
/// escapes, comments and ${NAME} expansion from `lookup`. Nothing when env
/// would refuse the string.
std::optional<std::vector<std::string>> splitEnvString(const std::string& text, const EnvLookup& lookup);

/// Whether the process `pid`, whose arguments are `argv`, is what env makes
/// of the "#!" line of the script `argv[scriptArg]`: the line runs env, and
/// argv is [prog, words..., script, ...] with exactly the program and words
/// that the line has env run. The script's path is read as the process sees
/// it (its root, its working folder).
bool startedThroughEnv(pid_t pid, const std::vector<std::string>& argv, std::size_t scriptArg);

} // namespace qrn::procscan
