// What the stale-copy functions share between the platforms: the programs a
// pass looks for and how its results are filed; each platform's file holds
// the scan of its process table and how a process is ended there.
// Private to the common library.
#pragma once

#include <quarn/ProcessCleaner.h>

#include <string>
#include <vector>

namespace qrn::stalecopy {

/// The characters that end a folder in a path on this system.
extern const char* const folderSeparators;

/// Whether a pass that cannot read the process table at all answers each
/// name of cleanProcessesByName with why, rather than throwing.
extern const bool unreadableTableAnswersEachName;

/// One program a pass looks for.
struct Target
{
    std::string key;  // what its result is filed under: its path, or its name
    std::string name; // its file name
    std::string path; // its path; cleanStaleCopies only
    StaleCopies result;
};

/// Ends the stale copies of every target by `rule`, with one look at the
/// process table for all, and files what was done in each target's result
/// (fileStuck for a copy still there). `own` and `ownMark` are those of
/// StaleCopyScan. Throws Poco::Exception when the table cannot be read.
/// Platform.
void endCopies(std::vector<Target>& targets, StaleCopyRule rule, const std::vector<long>& own,
               const std::vector<std::string>& ownMark);

/// Files the copy `pid` that could not be ended in the target's error.
void fileStuck(Target& target, long pid);

} // namespace qrn::stalecopy
