// Whether the home folder can serve as one.
#pragma once

#include <string>

namespace qrn {

/// Why `path` cannot be the home folder, in words for the operator ("does
/// not exist", "is not a folder", "cannot be read: permission denied"), or an
/// empty text when it can: it exists, is a folder, and its entries can be
/// listed and reached. Its "microservices" and "plugins" folders may be
/// missing: the host then runs with none.
std::string homeFolderProblem(const std::string& path);

} // namespace qrn
