/*
 * Walks a folder tree and returns its files sorted by path, with the entries it could not use
 * reported beside them. listFolderFiles() checks the top folder, then collect() recurses and asks
 * brokenLink() about each entry before any stat that follows links. leadingBytes() stands apart
 * and reads the start of one file.
 */
#include "base/FoldersListing.h"

#include <Poco/DirectoryIterator.h>
#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Path.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace qrn {

namespace {

namespace fs = std::filesystem;

// A link whose target is missing, or that loops, fails every stat that
// follows it: said here, with the target it names, instead of being lost
// with the entries that vanished during the listing.
bool brokenLink(const std::string& path, std::string& reason)
{
    std::error_code ec;
    const fs::path p = fs::u8path(path);
    if (!fs::is_symlink(fs::symlink_status(p, ec)) || ec)
        return false;
    const fs::file_status target = fs::status(p, ec);
    if (!ec && fs::exists(target))
        return false;
    std::error_code readEc;
    const std::string to = fs::read_symlink(p, readEc).u8string();
    reason = "symbolic link to " + (readEc ? std::string("an unreadable target") : to) +
             " leads nowhere: " + (ec ? ec.message() : std::string("no such file"));
    return true;
}

void collect(const Poco::Path& dir, std::vector<FolderFile>& found, std::vector<SkippedFile>& problems)
{
    Poco::DirectoryIterator end;
    // The folder is opened outside the try: an unreadable sub-folder is caught one level up and
    // lands in problems under its own path, while an unreadable top folder throws out to the
    // caller of listFolderFiles().
    for (Poco::DirectoryIterator it(dir); it != end; ++it)
    {
        const std::string path = it.path().toString();
        try
        {
            std::string reason;
            if (brokenLink(path, reason))
            {
                problems.push_back(SkippedFile{path, reason});
                continue;
            }
            const Poco::File& entry = *it;
            if (entry.isDirectory())
            {
                // A link to a folder is neither entered nor listed, so a link back to a parent
                // cannot make the recursion endless.
                if (!entry.isLink())
                    collect(it.path(), found, problems);
                continue;
            }
            found.push_back(FolderFile{path, it.name()});
        }
        catch (const Poco::FileNotFoundException&)
        {
            // Gone between the listing and the stat: not part of this one.
        }
        catch (const Poco::Exception& e)
        {
            problems.push_back(SkippedFile{path, "cannot read: " + e.displayText()});
        }
    }
}

} // namespace

std::vector<FolderFile> listFolderFiles(const std::string& folder, std::vector<SkippedFile>& problems)
{
    Poco::Path top(folder);
    top.makeDirectory();
    const Poco::File topFile(top);
    if (!topFile.exists() || !topFile.isDirectory())
        throw Poco::FileNotFoundException("folder not found", top.toString());
    std::vector<FolderFile> found;
    // Kept apart so that the sort leaves entries already in the caller's list where they are; if
    // the walk throws, that list is unchanged.
    std::vector<SkippedFile> ours;
    collect(top, found, ours);
    std::sort(found.begin(), found.end(), [](const FolderFile& a, const FolderFile& b) { return a.path < b.path; });
    std::sort(ours.begin(), ours.end(), [](const SkippedFile& a, const SkippedFile& b) { return a.path < b.path; });
    problems.insert(problems.end(), ours.begin(), ours.end());
    return found;
}

std::string leadingBytes(const std::string& path, std::size_t count)
{
    std::ifstream in(fs::u8path(path), std::ios::binary);
    std::string bytes(count, '\0');
    in.read(&bytes[0], static_cast<std::streamsize>(count));
    // A short read fails the stream, and gcount() tells what arrived: count 4 on a 2-byte file
    // gives 2 bytes, an unopened file an empty string.
    bytes.resize(in ? count : static_cast<std::size_t>(std::max<std::streamsize>(0, in.gcount())));
    return bytes;
}

} // namespace qrn
