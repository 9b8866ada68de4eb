// Ending stale copies of a microservice before it is launched anew.
#pragma once

#include <quarn/QuarnCommonExport.h>

#include <cstddef>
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

/// Which processes count as stale copies of a program.
enum class StaleCopyRule
{
    /// Every process that runs under the program's file name, by the rules
    /// of cleanProcessByName, whatever file it runs.
    FileName,
    /// Only a process that runs the program's own file: its executable is
    /// that file (the same file, not merely the same path: a link to it
    /// counts, a copy elsewhere does not; an executable deleted since counts
    /// when it had the program's path), or, for a script, its interpreter
    /// runs that script (the script's path on its command line, taken from
    /// the process's working folder when relative, names the same file). A
    /// process that only shares the program's file name is left running.
    SameFile
};

/// How cleanStaleCopies chooses what to end.
struct StaleCopyScan
{
    StaleCopyRule rule = StaleCopyRule::FileName;
    /// Processes the caller launched and still supervises: never ended,
    /// whatever they run, under either rule.
    std::vector<long> own;
    /// Entries "NAME=VALUE" of the environment that the caller gives the
    /// processes it launches, which what they start inherits: a process
    /// that carries every one of them is the caller's own and is never
    /// ended. Empty: none.
    /// Windows has no such mark: there the descendants of `own` are spared,
    /// as far as the process table's parent ids tell.
    std::vector<std::string> ownMark;
};

/// What cleanStaleCopies did about one program.
struct StaleCopies
{
    /// The stale copies ended, by pid. A process that is a copy of several
    /// of the programs is listed under the first of them only.
    std::vector<long> ended;
    /// Processes under the program's file name that were left running as
    /// no copy of its file (StaleCopyRule::SameFile), nor the caller's own.
    std::size_t leftAlone = 0;
    /// Why the program's stale copies could not all be ended, naming the
    /// pids still there, or why the program could not be looked for; empty
    /// when every copy went.
    std::string error;
};

/// Ends the stale copies of every program of `programPaths` (full paths)
/// with one look at the process table, by `scan.rule`: all are asked to end,
/// waited for and killed together, with the grace of cleanProcessByName.
/// Only processes of the calling process's own user are touched, and never
/// the calling process, its parent or what `scan` names as the caller's
/// own. Returns what was done for each path. Throws Poco::Exception only
/// when the process table cannot be read at all.
QRN_COMMON_API std::map<std::string, StaleCopies> cleanStaleCopies(const std::vector<std::string>& programPaths,
                                                                   const StaleCopyScan& scan);

} // namespace qrn
