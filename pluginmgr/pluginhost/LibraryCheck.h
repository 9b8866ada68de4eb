// Refusing plugin libraries that cannot be fully bound.
#pragma once

#include <string>

namespace qrn {

/// Throws Poco::LibraryLoadException, with the system loader's reason, when
/// the library at `path` cannot be loaded with every symbol bound. Where the
/// loader binds lazily (POSIX), a library with an unresolved symbol would
/// otherwise load fine and end the process at the first call that needs the
/// symbol. Before the system loader sees the file, what it would trust
/// without checking is checked from the file's bytes: the headers, sections
/// and trailing tables of a PE image against the file's size, then its
/// import table (Windows), the headers and segments of an ELF image against
/// the file's size (POSIX); a file that fails is refused, saying what is wrong,
/// and nothing of it runs. On success the library stays loaded.
void checkLibraryBinds(const std::string& path);

} // namespace qrn
