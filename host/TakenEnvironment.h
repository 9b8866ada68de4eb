// Settings the host takes out of its environment, so that the programs it
// launches do not inherit them and nobody else can read them there.
#pragma once

#include <cstddef>
#include <string>

namespace qrn {

/// The value of the environment variable `name` (empty when unset), which
/// is then removed from the host's environment. On Linux the variable's
/// bytes in the block the process started with, which /proc/PID/environ
/// and `ps e` show for as long as it runs, are overwritten first: removing
/// a variable only drops the pointer to them.
std::string takeFromEnvironment(const std::string& name);

/// The secret held in the file at `path` (a password), read whole, with one
/// line ending at its end left out. Throws Poco::Exception naming the path,
/// never the content, when the file cannot be read or holds more than
/// `maxBytes`. `warning` is set to a line to log when others than its owner
/// may read the file, and left empty otherwise.
std::string readSecretFile(const std::string& path, std::size_t maxBytes, std::string& warning);

/// What `readSecretFile` returns of the bytes `content` read from `path`:
/// one line ending at its end left out; throws Poco::DataFormatException
/// naming the path, after wiping `content`, when more than `maxBytes` are
/// left. Either platform.
std::string secretOfFile(std::string content, const std::string& path, std::size_t maxBytes);

} // namespace qrn
