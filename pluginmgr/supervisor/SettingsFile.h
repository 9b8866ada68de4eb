// What the settings file and the environment file it names share: both are
// the operator's text, read whole but bounded, and both name variables of a
// launched program by the same rules. Internal to the library.
#pragma once

#include <string>

namespace qrn {

/// The whole of the regular file at `path`, at most settingsFileLimit bytes.
/// Throws Poco::IOException whose message() is "PATH: reason".
std::string readSettingsText(const std::string& path);

/// Why `name` cannot name a variable of a launched program; empty when it
/// can.
std::string variableNameProblem(const std::string& name);

/// Text from a file as an error line quotes it: in quotes, bounded, so that
/// a line of the operator's log stays a line whatever the file holds.
std::string quotedFileText(const std::string& text);

} // namespace qrn
