// The host's home folder and the listing of the two folders beside it.
#pragma once

#include <quarn/QuarnCommonExport.h>

#include <Poco/Path.h>

#include <list>
#include <string>

namespace qrn {

/// What listFilesRecursively collects.
enum ListFileType
{
    /// Programs: regular files that the host may execute (".exe" files on
    /// Windows).
    ListFileProgram = 0,
    /// Shared libraries: regular files with the platform's library suffix
    /// (".so", ".dll").
    ListFileLibrary = 1
};

/// The host's home folder: the folder of the host executable unless the host
/// program set another with setCurrentPath(). Microservices start in it.
QRN_COMMON_API std::string getCurrentPath();

/// Sets the home folder (the host's --home option). Call it before anything
/// reads the folders.
QRN_COMMON_API void setCurrentPath(const std::string& path);

/// The path of the folder `name` inside the home folder.
QRN_COMMON_API std::string getCurrentChildPath(const std::string& name);

/// The full path of the running executable.
QRN_COMMON_API std::string executablePath();

/// The folder that holds the running executable.
QRN_COMMON_API std::string executableFolder();

/// Appends to `out` the full paths of the files of `type` under `dir`,
/// sub-folders included, whose file name contains `filter` (an empty filter
/// matches every name). The paths found are appended sorted, so the order
/// does not depend on the file system. Symbolic links to folders are not
/// followed, which keeps a link loop from hanging the listing.
/// Throws Poco::FileNotFoundException (or another Poco::Exception) naming
/// the folder when `dir` is missing, not a folder, or unreadable.
QRN_COMMON_API void listFilesRecursively(const Poco::Path& dir, std::list<std::string>& out, const ListFileType& type,
                                         const std::string& filter);

} // namespace qrn
