// The programs of the "microservices" folder, as the supervisor launches
// them, together with the files there that look meant as programs but
// cannot be launched, each with the reason an operator can act on. A file
// that is skipped without a word looks, to whoever put it there, like a
// program the host forgot. Internal to the library.
#pragma once

#include "base/FoldersListing.h"

#include <list>
#include <string>
#include <vector>

namespace qrn {

struct ProgramListing
{
    /// The programs, full paths in the order the supervisor has always
    /// launched them (sorted): what listFilesRecursively() gives for the
    /// folder with ListFileProgram and no filter.
    std::list<std::string> programs;
    /// The files that look meant as programs but are not launchable, sorted
    /// by path. Settings files, environment files and other data beside
    /// the programs are in neither list.
    std::vector<SkippedFile> skipped;
};

/// Lists `folder` and its sub-folders (links to folders are not followed).
/// Logs nothing: the caller logs each skipped file once per listing, as it
/// sees fit. Skipped (Linux): a regular file without the execute permission
/// that starts with "#!" or the ELF magic, a symbolic link whose target is
/// missing, an entry that cannot be read. Skipped (Windows): a Windows
/// program without the ".exe" extension, a script or batch file (only ".exe"
/// files are launched), a link whose target is missing, an entry that
/// cannot be read.
/// Throws Poco::FileNotFoundException naming the folder when it is missing
/// or not a folder, as listFilesRecursively() does.
ProgramListing listProgramFiles(const std::string& folder);

/// What the platform makes of one regular file of the "microservices"
/// folder: a program, a file skipped with `skipReason`, or data (neither).
struct ProgramFileVerdict
{
    bool program = false;
    std::string skipReason; ///< empty unless skipped
};

/// The platform part of listProgramFiles() (ProgramListing_UNIX.cpp,
/// ProgramListing_WIN32.cpp), for a file that is a regular file.
ProgramFileVerdict judgeProgramFile(const FolderFile& file);

} // namespace qrn
