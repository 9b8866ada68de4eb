// What the plugin host does not load or act on, on its own: the listing of
// the "plugins" folder (a table of files, each loaded, skipped with its
// reason, or quiet data) and the bounded table of refused reports.
#include "pluginhost/PluginListing.h"
#include "pluginhost/ReportRefusals.h"

#include "TempFolder.h"

#include <quarn/Folders.h>

#include <Poco/Path.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using qrn::test::TempFolder;

// The listing takes a library only if its name holds this text; a prefix such as "lib" in front of
// it does no harm.
const std::string mark = "QuarnPlugin";
// The literal is split after \x7f because a hex escape runs on through every hex digit, so the E
// of "ELF" would be read as part of it. The 7 counts the bytes of the literal, and 57 zero bytes
// fill it up to 64.
const std::string elf = std::string("\x7f"
                                    "ELF\x02\x01\x01",
                                    7) +
                        std::string(57, '\0');
// Two bytes plus 62 zeros, 64 in all as for elf: enough to look like a library by its first bytes,
// though nothing could load it.
const std::string pe = std::string("MZ") + std::string(62, '\0');

// One file to create and what the listing must say of it. A row with loaded set must leave because
// empty, since a file is expected in one of the two lists at most.
struct Row
{
    std::string name;
    std::string content;
    bool loaded;
    std::string because; ///< what a skipped file's reason holds; empty: quiet
};

#if defined(_WIN32)
// The suffix is matched without regard to case here, so ".DLL" loads. A file without the suffix is
// reported only when its content looks like a library: QuarnPluginNoSuffix is, the .toml with the
// same mark is not.
const std::vector<Row> rows = {
    {"QuarnPluginProbe.dll", pe, true, ""},
    {"libQuarnPluginUpper.DLL", pe, true, ""},
    {"sub/QuarnPluginDeep.dll", pe, true, ""},
    {"Helper.dll", pe, false, "lacks the plugin mark 'QuarnPlugin'"},
    {"libQuarnPluginLinux.so", elf, false, "only files ending in .dll"},
    {"QuarnPluginNoSuffix", pe, false, "only files ending in .dll"},
    {"QuarnPluginProbe.toml", "key = 1\n", false, ""},
    {"notes.txt", "notes\n", false, ""},
};
#else
// Here case counts, so ".SO" is skipped, and so is ".so.1", which does not end in .so.
// QuarnPluginNoSuffix and QuarnPluginReadme differ in content alone: the first is reported, the
// second stays quiet.
const std::vector<Row> rows = {
    {"libQuarnPluginProbe.so", elf, true, ""},
    {"sub/libQuarnPluginDeep.so", elf, true, ""},
    {"libHelper.so", elf, false, "lacks the plugin mark 'QuarnPlugin'"},
    {"libQuarnPluginVersioned.so.1", elf, false, "only files ending in .so"},
    {"QuarnPluginWindows.dll", pe, false, "only files ending in .so"},
    {"libQuarnPluginUpper.SO", elf, false, "only files ending in .so"},
    {"QuarnPluginNoSuffix", elf, false, "only files ending in .so"},
    {"libQuarnPluginProbe.toml", "key = 1\n", false, ""},
    {"notes.txt", "notes\n", false, ""},
    {"QuarnPluginReadme", "# plugins\n", false, ""},
};
#endif

TEST(PluginListing, EachFileIsLoadedSkippedWithItsReasonOrQuiet)
{
    TempFolder folder;
    for (const Row& row : rows)
    {
        // "sub/libQuarnPluginDeep.so" gives the folder "sub", which is made before the file is
        // written into it; a name without a slash needs none.
        const auto slash = row.name.rfind('/');
        if (slash != std::string::npos)
            folder.mkdir(row.name.substr(0, slash));
        folder.write(row.name, row.content);
    }
    const qrn::PluginListing listing = qrn::listPluginFiles(folder.path(), mark);
    std::size_t loaded = 0, skipped = 0;
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        const std::string path = folder.child(row.name);
        EXPECT_EQ(row.loaded,
                  std::find(listing.libraries.begin(), listing.libraries.end(), path) != listing.libraries.end());
        const auto entry = std::find_if(listing.skipped.begin(), listing.skipped.end(),
                                        [&](const qrn::SkippedFile& s) { return s.path == path; });
        // An assertion that ends the test, because entry is dereferenced below and must not be the
        // end iterator.
        ASSERT_EQ(!row.because.empty(), entry != listing.skipped.end());
        if (!row.because.empty())
        {
            EXPECT_NE(std::string::npos, entry->reason.find(row.because)) << entry->reason;
        }
        loaded += row.loaded ? 1 : 0;
        skipped += row.because.empty() ? 0 : 1;
    }
    // The loop looks up known paths only; equal totals also rule out duplicates and entries that
    // belong to no row.
    EXPECT_EQ(loaded, listing.libraries.size());
    EXPECT_EQ(skipped, listing.skipped.size());

    // The libraries are exactly what the plugin host has always loaded.
    std::list<std::string> before;
    // Both are lists, so the comparison covers the order as well as the paths.
    qrn::listFilesRecursively(Poco::Path(folder.path()), before, qrn::ListFileLibrary, mark);
    EXPECT_EQ(before, listing.libraries);
}

TEST(ReportRefusals, TheLastRefusalOfEachGuidIsKeptWithinTheBound)
{
    using Clock = std::chrono::system_clock;
    // Times are passed in as offsets from this one instant, so the test needs no sleep and can
    // compare them exactly.
    const Clock::time_point t0 = Clock::now();
    qrn::ReportRefusals refusals(3);
    struct Step
    {
        std::string guid;
        std::string reason;
        int second;
    };
    // "b" is refused again, so "a" is the one unrefused longest when "d"
    // comes; "c" then gives way to "e".
    for (const Step& step : {Step{"a", "port 80 is 1024 or lower", 0}, Step{"b", "no plugin has this guid", 1},
                             Step{"c", "the report has no ip", 2}, Step{"b", "port 1 is 1024 or lower", 3},
                             Step{"d", "no plugin has this guid", 4}, Step{"e", "no plugin has this guid", 5}})
        refusals.record(step.guid, step.reason, t0 + std::chrono::seconds(step.second));

    const std::vector<qrn::PluginReportRefused> list = refusals.list();
    struct Kept
    {
        std::string guid;
        std::string reason;
        int second;
        unsigned long long count;
    };
    // After four steps the order by last refusal is a, c, b; "d" pushes out "a" and "e" pushes out
    // "c". "b" keeps its latest reason and time, with both refusals counted.
    const std::vector<Kept> expected = {{"b", "port 1 is 1024 or lower", 3, 2},
                                        {"d", "no plugin has this guid", 4, 1},
                                        {"e", "no plugin has this guid", 5, 1}};
    ASSERT_EQ(expected.size(), list.size());
    for (std::size_t i = 0; i < expected.size(); ++i)
    {
        SCOPED_TRACE(expected[i].guid);
        EXPECT_EQ(expected[i].guid, list[i].guid);
        EXPECT_EQ(expected[i].reason, list[i].reason);
        EXPECT_EQ(t0 + std::chrono::seconds(expected[i].second), list[i].at);
        EXPECT_EQ(expected[i].count, list[i].count);
    }
}

// The second refusal must find the entry of the first although the stored guid is shortened;
// comparing the full guid with the cut one would leave two entries of count 1.
TEST(ReportRefusals, AGuidOfAnyLengthIsKeptCut)
{
    qrn::ReportRefusals refusals;
    refusals.record(std::string(100000, 'g'), "no plugin has this guid");
    refusals.record(std::string(100000, 'g'), "no plugin has this guid");
    const auto list = refusals.list();
    ASSERT_EQ(1u, list.size());
    EXPECT_LT(list[0].guid.size(), 400u);
    EXPECT_EQ(2u, list[0].count);
}

} // namespace
