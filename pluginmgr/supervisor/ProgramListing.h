// The programs of the "microservices" folder, as the supervisor launches
// them, together with the files there that look meant as programs but
// cannot be launched, each with the reason an operator can act on. A file
// that is skipped without a word looks, to whoever put it there, like a
// program the host forgot. Internal to the library.
#pragma once

#include <list>
#include <string>
#include <vector>

namespace qrn {

/// A file of a listed folder that looks meant to be run or loaded, and is
/// not.
struct SkippedFile
{
    std::string path;   ///< full path, as the listing found it
    std::string reason; ///< one line, lower case, no trailing period
};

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

/// One file (not a folder) found by listFolderFiles().
struct FolderFile
{
    std::string path; ///< full path
    std::string name; ///< its file name
};

/// Every entry of `folder` and its sub-folders that is not a folder, links
/// to folders not followed, sorted by path. An entry that vanished while
/// the folder was read is left out; one that cannot be read, and a symbolic
/// link whose target is missing, go to `problems` instead, with the reason,
/// sorted by path. The walk shared by the listings of the "microservices"
/// and "plugins" folders. Throws as listProgramFiles().
std::vector<FolderFile> listFolderFiles(const std::string& folder, std::vector<SkippedFile>& problems);

/// The first `count` bytes of the regular file at `path` (fewer when it is
/// shorter or cannot be read): enough to tell a program from data.
std::string leadingBytes(const std::string& path, std::size_t count);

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
