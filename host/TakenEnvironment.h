// Settings the host takes out of its environment, so that the programs it
// launches do not inherit them.
#pragma once

#include <string>

namespace qrn {

/// The value of the environment variable `name` (empty when unset), which
/// is then removed from the host's environment.
std::string takeFromEnvironment(const std::string& name);

} // namespace qrn
