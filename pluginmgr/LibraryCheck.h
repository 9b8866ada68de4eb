// Refusing plugin libraries that cannot be fully bound.
#pragma once

#include <string>

namespace qrn {

/// Throws Poco::LibraryLoadException, with the system loader's reason, when
/// the library at `path` cannot be loaded with every symbol bound. Where the
/// loader binds lazily (POSIX), a library with an unresolved symbol would
/// otherwise load fine and end the process at the first call that needs the
/// symbol. On success the library stays loaded.
void checkLibraryBinds(const std::string& path);

} // namespace qrn
