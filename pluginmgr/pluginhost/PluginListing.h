// The plugin libraries of the "plugins" folder, as the plugin host loads
// them, together with the files there that look meant as plugins and are
// not loaded, each with why. Internal to the library.
#pragma once

#include "base/FoldersListing.h"

#include <list>
#include <string>
#include <vector>

namespace qrn {

struct PluginListing
{
    /// What listFilesRecursively(folder, ListFileLibrary, mark) gives: the
    /// regular files with the platform's library suffix whose name holds
    /// `mark`, sorted.
    std::list<std::string> libraries;
    /// Sorted by path: a library whose name lacks the mark, a library of
    /// another platform or under a name the host does not load (ELF or PE
    /// bytes, a ".so.1", ".dll" or ".dylib" name), a symbolic link whose
    /// target is missing, an entry that cannot be read. Any other file
    /// (settings, notes, data a plugin reads) is in neither list.
    std::vector<SkippedFile> skipped;
};

/// Lists `folder` and its sub-folders; logs nothing. Throws
/// Poco::FileNotFoundException naming the folder when it is missing or not
/// a folder.
PluginListing listPluginFiles(const std::string& folder, const std::string& mark);

} // namespace qrn
