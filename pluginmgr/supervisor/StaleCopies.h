// The supervisor's end of the stale-copy clean-up: which programs may not be
// launched because their stale copies would not end, and the lines that say
// what was ended and what was left.
#pragma once

#include <quarn/ProcessCleaner.h>

#include <list>
#include <map>
#include <string>

namespace Poco {
class Logger;
}

namespace qrn {

/// Ends the stale copies of every program of `paths` as `scan` says, logging
/// on `log` each copy ended and the processes left that merely share a
/// program's name. The paths whose copies would not end, with why: all of
/// them when the process table cannot be read.
std::map<std::string, std::string> endStaleCopiesOf(const std::list<std::string>& paths, const StaleCopyScan& scan,
                                                    Poco::Logger& log);

} // namespace qrn
