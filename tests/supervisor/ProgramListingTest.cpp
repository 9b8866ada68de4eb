// The listing of the "microservices" folder: one table of files, each
// either launched, skipped with a reason an operator can act on, or quiet
// data; and the programs found are exactly, and in the order of, what the
// supervisor's listing has always given.
#include "supervisor/ProgramListing.h"

#include "TempFolder.h"

#include <quarn/Folders.h>

#include <Poco/Exception.h>
#include <Poco/Path.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

using qrn::test::TempFolder;

// `launched` means listed among the programs, `skipped` listed with a reason, and `quiet` in
// neither list.
enum class Expect
{
    launched,
    skipped,
    quiet
};

// One file to create and what the listing must make of it. `because` is read for skipped files
// only, and needs to be just a part of the reason.
struct Row
{
    std::string name;    ///< inside the folder, '/' between parts
    std::string content; ///< the file's bytes
    unsigned mode;       ///< POSIX mode bits (0: a symbolic link to `content`)
    Expect expect;
    std::string because; ///< what the reason of a skipped file holds
};

// The literal is split after \x7f because the E that follows is a hex digit and would be taken
// into the escape. The zeros pad the 7 bytes to 64, the size of a 64-bit ELF header.
const std::string elf = std::string("\x7f"
                                    "ELF\x02\x01\x01",
                                    7) +
                        std::string(57, '\0');

#if defined(_WIN32)
// A PE image: the DOS header pointing at a PE signature, and the COFF
// characteristics with or without IMAGE_FILE_DLL.
std::string peImage(bool dll)
{
    // Room for the 4-byte signature and the 20-byte COFF header after it, starting at 0x80.
    std::string image(0x80 + 24, '\0');
    image[0] = 'M';
    image[1] = 'Z';
    // The offset is a little-endian 32-bit field, and its other three bytes are already zero.
    image[0x3c] = static_cast<char>(0x80);
    // The length is given because the signature ends in two zero bytes, where a plain C string
    // would stop after "PE".
    image.replace(0x80, 4, std::string("PE\0\0", 4));
    // The characteristics are the last two bytes of the COFF header, at 4 + 18 = 22 from the
    // signature, low byte first. The DLL flag, 0x2000, is therefore 0x20 in the second byte.
    image[0x80 + 22] = 0x02; // IMAGE_FILE_EXECUTABLE_IMAGE
    image[0x80 + 23] = dll ? 0x20 : 0x00;
    return image;
}

// Content and extension are both judged: "renamed" holds a program but lacks .exe, so it is
// reported, while "helper2" holds a DLL and stays quiet. make() does not apply the modes here.
const std::vector<Row> rows = {
    {"ping.exe", peImage(false), 0644, Expect::launched, ""},
    {"SHOUT.EXE", peImage(false), 0644, Expect::launched, ""},
    {"sub/inner.exe", peImage(false), 0644, Expect::launched, ""},
    {"renamed", peImage(false), 0644, Expect::skipped, "without the .exe extension"},
    {"start.bat", "@echo off\r\n", 0644, Expect::skipped, "not .bat files"},
    {"start.cmd", "@echo off\r\n", 0644, Expect::skipped, "not .cmd files"},
    {"run.sh", "#!/bin/sh\nexit 0\n", 0755, Expect::skipped, "a script"},
    {"helper.dll", peImage(true), 0644, Expect::quiet, ""},
    {"helper2", peImage(true), 0644, Expect::quiet, ""},
    {"ping.exe.toml", "args = []\n", 0644, Expect::quiet, ""},
    {"ping.env", "A=1\n", 0644, Expect::quiet, ""},
    {"probe.exe.behaviour", "exit 3\n", 0644, Expect::quiet, ""},
    {"probe.exe.record", "MZ", 0644, Expect::quiet, ""},
    {"empty", "", 0644, Expect::quiet, ""},
};
#else
// A file that starts like a program but cannot be executed is reported; one that does not look
// like a program is quiet. "README" and "one-byte" start with # but not with #!, so they count as
// data. "others-only" has an execute bit, but not the owner's. A link is judged by its target:
// "link-to-run" is launched, "dangling" is reported.
const std::vector<Row> rows = {
    {"run.sh", "#!/bin/sh\nexit 0\n", 0755, Expect::launched, ""},
    {"tool", elf, 0755, Expect::launched, ""},
    {"sub/deep/inner.sh", "#!/bin/sh\n", 0700, Expect::launched, ""},
    {"link-to-run", "run.sh", 0, Expect::launched, ""},
    {"lost.sh", "#!/bin/sh\nexit 0\n", 0644, Expect::skipped, "no execute permission (chmod +x)"},
    {"lost-elf", elf, 0600, Expect::skipped, "no execute permission (chmod +x)"},
    {"sub/lost-inner", "#!/usr/bin/env python3\n", 0644, Expect::skipped, "no execute permission (chmod +x)"},
    {"others-only", "#!/bin/sh\n", 0601, Expect::skipped, "for the host's user"},
    {"dangling", "no-such-target", 0, Expect::skipped, "no-such-target leads nowhere"},
    {"run.sh.toml", "args = [\"--port\", \"9000\"]\n", 0644, Expect::quiet, ""},
    {"run.env", "#A=1\nB=2\n", 0644, Expect::quiet, ""},
    {"probe.behaviour", "exit 3\n", 0644, Expect::quiet, ""},
    {"probe.record", "pid 12\n", 0644, Expect::quiet, ""},
    {"README", "# notes\n", 0644, Expect::quiet, ""},
    {"empty", "", 0644, Expect::quiet, ""},
    {"one-byte", "#", 0644, Expect::quiet, ""},
};
#endif

// Needs TempFolder::mkdir to create missing parents and to accept a folder that exists: "sub/deep"
// is made before "sub" is asked for. A failed ASSERT here leaves only this function, so SetUp()
// goes on to the next row.
void make(const TempFolder& folder, const Row& row)
{
    const auto slash = row.name.rfind('/');
    if (slash != std::string::npos)
        folder.mkdir(row.name.substr(0, slash));
#if !defined(_WIN32)
    // For a link the content is the target, relative to the link's own folder. It returns before
    // the chmod, which would follow the link and act on the target.
    if (row.mode == 0)
    {
        ASSERT_EQ(0, ::symlink(row.content.c_str(), folder.child(row.name).c_str())) << row.name;
        return;
    }
    folder.write(row.name, row.content);
    // Set explicitly after writing, since the mode of a newly created file depends on the
    // process's umask.
    ASSERT_EQ(0, ::chmod(folder.child(row.name).c_str(), row.mode)) << row.name;
#else
    folder.write(row.name, row.content);
#endif
}

// GoogleTest builds a new fixture for each test, so each gets its own folder, and the FIFO one
// test adds cannot upset the counts of another.
class ProgramListingTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        for (const Row& row : rows)
            make(folder, row);
    }

    TempFolder folder;
};

TEST_F(ProgramListingTest, EachFileIsLaunchedSkippedWithItsReasonOrQuiet)
{
    const qrn::ProgramListing listing = qrn::listProgramFiles(folder.path());
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        const std::string path = folder.child(row.name);
        const bool launched =
            std::find(listing.programs.begin(), listing.programs.end(), path) != listing.programs.end();
        const auto skipped = std::find_if(listing.skipped.begin(), listing.skipped.end(),
                                          [&](const qrn::SkippedFile& s) { return s.path == path; });
        EXPECT_EQ(row.expect == Expect::launched, launched);
        // An ASSERT because the reason is read through `skipped` below, which must not be the end
        // iterator.
        ASSERT_EQ(row.expect == Expect::skipped, skipped != listing.skipped.end());
        if (row.expect == Expect::skipped)
        {
            EXPECT_NE(std::string::npos, skipped->reason.find(row.because)) << skipped->reason;
        }
    }
    // The loop shows that each row is where it belongs; equal sizes then rule out extra or
    // repeated entries. On POSIX the table gives 4 launched and 5 skipped.
    const auto count = [](Expect e) {
        return static_cast<std::size_t>(
            std::count_if(rows.begin(), rows.end(), [e](const Row& r) { return r.expect == e; }));
    };
    // Nothing beyond the table: no folder, no data file shows up anywhere.
    EXPECT_EQ(count(Expect::launched), listing.programs.size());
    EXPECT_EQ(count(Expect::skipped), listing.skipped.size());
}

TEST_F(ProgramListingTest, ProgramsAreWhatTheSupervisorAlwaysListedInItsOrder)
{
    std::list<std::string> before;
    qrn::listFilesRecursively(Poco::Path(folder.path()), before, qrn::ListFileProgram, "");
    const qrn::ProgramListing listing = qrn::listProgramFiles(folder.path());
    // Comparing the lists checks the order as well as the contents: the same programs in another
    // order would fail.
    EXPECT_EQ(before, listing.programs);
    EXPECT_TRUE(std::is_sorted(listing.skipped.begin(), listing.skipped.end(),
                               [](const qrn::SkippedFile& a, const qrn::SkippedFile& b) { return a.path < b.path; }));
}

#if !defined(_WIN32)
// Covers the skipped list only. If the listing did open the FIFO, this test would hang rather than
// fail.
TEST_F(ProgramListingTest, AFifoIsNeitherReadNorReported)
{
    // Opening a FIFO to look at its first bytes would block the listing
    // until a writer came.
    ASSERT_EQ(0, ::mkfifo(folder.child("pipe").c_str(), 0644));
    const qrn::ProgramListing listing = qrn::listProgramFiles(folder.path());
    for (const qrn::SkippedFile& s : listing.skipped)
        EXPECT_NE(folder.child("pipe"), s.path) << s.reason;
}
#endif

// Needs no table of files, so it goes without the fixture. The path lies in a new, empty folder,
// so it cannot exist by chance.
TEST(ProgramListing, AMissingFolderThrowsNamingIt)
{
    TempFolder folder;
    const std::string missing = folder.child("microservices");
    try
    {
        qrn::listProgramFiles(missing);
        FAIL() << "no exception for a missing folder";
    }
    catch (const Poco::FileNotFoundException& e)
    {
        // Only this exception type is caught here; another one would leave the test body and not
        // count as a pass.
        EXPECT_NE(std::string::npos, e.displayText().find("microservices")) << e.displayText();
    }
}

} // namespace
