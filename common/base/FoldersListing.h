// The walk of a folder that the listings of programs and plugins share: every
// file under it, and what could not be read or leads nowhere, so that a
// listing can say why a file is not taken instead of passing over it.
// Private to the libraries; compiled into each that uses it.
#pragma once

#include <cstddef>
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
/// and "plugins" folders. Throws Poco::FileNotFoundException naming the
/// folder when it is missing or not a folder.
std::vector<FolderFile> listFolderFiles(const std::string& folder, std::vector<SkippedFile>& problems);

/// The first `count` bytes of the regular file at `path` (fewer when it is
/// shorter or cannot be read): enough to tell a program from data.
std::string leadingBytes(const std::string& path, std::size_t count);

} // namespace qrn
