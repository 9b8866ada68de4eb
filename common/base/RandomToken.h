// Secrets the host hands out: the shared report token and each launch's own.
// Internal; each library that needs one compiles its own hidden copy.
#pragma once

#include <string>

namespace qrn {

/// 32 bytes from the system's random source, as 64 lower-case hex digits
/// (text that needs no encoding in a query, a form or an environment
/// variable). Throws std::runtime_error when the source gives too few bytes.
std::string randomToken();

} // namespace qrn
