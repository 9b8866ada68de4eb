// Ending stale copies of a microservice before it is launched anew.
#pragma once

#include "QuarnCommonExport.h"

#include <map>
#include <string>
#include <vector>

namespace qrn {

/// Ends every process whose program file name is `imageName` and returns
/// once they are gone. The name is that of the executable for a compiled
/// program, and that of the script for one started through its `#!` line,
/// also when that line runs the interpreter through env
/// (`#!/usr/bin/env python3`, `#!/usr/bin/env -S python3 -u`). A process
/// that merely has a file of that name among its arguments, such as an
/// editor or viewer of the script, is not one of them.
///
/// Only processes of the calling process's own user are touched, and never
/// the calling process itself or its parent. Each gets a polite termination
/// request first and is killed if it is still there after a grace period.
/// Throws Poco::Exception naming the processes if any is still running
/// after that.
QRN_COMMON_API void cleanProcessByName(const std::string& imageName);

/// cleanProcessByName for many names at once, with one look at the process
/// table for all of them (a scan per name made starting N programs cost N
/// scans): every copy of any of the names is asked to end, waited for and
/// killed together, by the same rules. Returns, for each name whose copies
/// could not all be ended (or that is no file name), why; empty when all
/// went. Never throws for a single name.
QRN_COMMON_API std::map<std::string, std::string> cleanProcessesByName(const std::vector<std::string>& imageNames);

} // namespace qrn
