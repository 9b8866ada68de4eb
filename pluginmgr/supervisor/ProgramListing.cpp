// The programs of the folder walk, and the files skipped. What counts as a
// program is each platform's (ProgramListing_UNIX.cpp, _WIN32.cpp).
#include "supervisor/ProgramListing.h"

#include <Poco/Exception.h>
#include <Poco/File.h>

#include <algorithm>

namespace qrn {

ProgramListing listProgramFiles(const std::string& folder)
{
    ProgramListing listing;
    for (const FolderFile& file : listFolderFiles(folder, listing.skipped))
    {
        try
        {
            // Poco's test, as the supervisor's listing has always made it:
            // a link to a regular file counts as one.
            if (!Poco::File(file.path).isFile())
                continue;
            ProgramFileVerdict verdict = judgeProgramFile(file);
            if (verdict.program)
                listing.programs.push_back(file.path);
            else if (!verdict.skipReason.empty())
                listing.skipped.push_back(SkippedFile{file.path, std::move(verdict.skipReason)});
        }
        catch (const Poco::FileNotFoundException&)
        {
        }
        catch (const Poco::Exception& e)
        {
            listing.skipped.push_back(SkippedFile{file.path, "cannot read: " + e.displayText()});
        }
    }
    std::sort(listing.skipped.begin(), listing.skipped.end(),
              [](const SkippedFile& a, const SkippedFile& b) { return a.path < b.path; });
    return listing;
}

} // namespace qrn
