// The plugin ABI version: a library built for another one is refused before
// anything of it runs, one that gives none loads as before with a line, and
// one of the host's own loads with exactly the lines it always had.
#include "PluginHostFixture.h"

#include <quarn/Folders.h>
#include <quarn/PluginManager.h>

#include <Poco/Path.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qrn::test {
namespace {

using Priority = Poco::Message::Priority;

const std::string hostVersion = std::to_string(QRN_PLUGIN_ABI_VERSION);

std::optional<PluginStatus> recordOf(const std::string& guid)
{
    for (const PluginStatus& s : PluginStatusAll())
        if (s.guid == guid)
            return s;
    return std::nullopt;
}

class PluginAbiTest : public PluginHostTest
{
protected:
    void TearDown() override
    {
        PluginExplainSkips(false);
        PluginHostTest::TearDown();
    }

    std::size_t exactly(const std::string& text, Priority priority) const
    {
        std::size_t n = 0;
        for (const LogLine& l : log.lines())
            n += (l.text == text && l.priority == priority) ? 1 : 0;
        return n;
    }

    /// Every line of the load that names the library `path`, in order.
    std::vector<std::string> linesNaming(const std::string& path) const
    {
        std::vector<std::string> out;
        for (const LogLine& l : log.find(path))
            out.push_back(l.text);
        return out;
    }

    /// The lines a library gets when it loads as it always did, in their
    /// order; the last one only once.
    void expectLoadedAsBefore(const std::string& path, const std::string& guid, const std::string& name,
                              const std::string& type)
    {
        const std::vector<std::string> expected = {"plugin type: " + type, "plugin name: " + name,
                                                   "plugin guid: " + guid, "plugin regist, guid: " + guid,
                                                   "plugin '" + path + "' loaded"};
        long previous = -1;
        for (const std::string& text : expected)
        {
            SCOPED_TRACE(text);
            const long at = log.indexOf(text);
            EXPECT_GT(at, previous) << log.dump();
            previous = at;
        }
        EXPECT_EQ(1u, exactly("plugin '" + path + "' loaded", Poco::Message::PRIO_INFORMATION)) << log.dump();
    }
};

TEST_F(PluginAbiTest, LibraryOfAnotherVersionIsRefusedBeforeAnyOfItRunsAndShownAsSkipped)
{
    struct Row
    {
        std::string library;
        std::string guid;
        std::string version; ///< as the line gives it
    };
    const std::vector<Row> rows = {
        {"AbiNext", "abi-next", std::to_string(QRN_PLUGIN_ABI_VERSION + 1)},
        {"AbiZero", "abi-zero", "0"},
        {"AbiMax", "abi-max", "4294967295"},
    };
    std::vector<std::string> paths;
    for (const Row& row : rows)
        paths.push_back(install(row.library));
    const std::string next = install("ProbeA");
    PluginLoadAll();

    const std::vector<PluginFileSkipped> skipped = PluginSkippedFiles();
    for (std::size_t i = 0; i < rows.size(); ++i)
    {
        const Row& row = rows[i];
        const std::string& path = paths[i];
        SCOPED_TRACE(row.library);
        const std::string reason =
            "built for plugin ABI version " + row.version + ", this host has version " + hostVersion;
        // One line, naming the file, its version and the host's: nothing
        // else of it is logged, as none of its entry points ran.
        EXPECT_EQ(std::vector<std::string>{"plugin '" + path + "' refused: " + reason +
                                           " (rebuild it against this host's SDK)"},
                  linesNaming(path))
            << log.dump();
        EXPECT_EQ(1u, log.count(path, Poco::Message::PRIO_ERROR));
        EXPECT_EQ(0u, log.count("plugin name: probe " + row.guid));
        EXPECT_EQ(0u, log.count("plugin guid: " + row.guid));
        EXPECT_TRUE(probe::eventsOf(row.guid).empty()) << probe::dump();
        EXPECT_FALSE(recordOf(row.guid).has_value());
        // Listed with the reason although this host does not explain skips.
        const auto it =
            std::find_if(skipped.begin(), skipped.end(), [&](const PluginFileSkipped& s) { return s.path == path; });
        ASSERT_NE(skipped.end(), it);
        EXPECT_EQ(reason, it->reason);
    }
    EXPECT_EQ(rows.size(), skipped.size());
    EXPECT_TRUE(std::is_sorted(skipped.begin(), skipped.end(),
                               [](const PluginFileSkipped& a, const PluginFileSkipped& b) { return a.path < b.path; }));

    // Only the probe of the host's version was read and filed.
    ASSERT_EQ(1u, PluginStatusAll().size());
    EXPECT_EQ(QRN_PLUGIN_ABI_VERSION, PluginStatusAll()[0].abiVersion);
    EXPECT_EQ(1u, log.count("plugin type: "));
    EXPECT_EQ(1u, log.count("plugin '" + next + "' loaded"));
    EXPECT_EQ(0u, log.count("", Poco::Message::PRIO_CRITICAL)) << log.dump();

    // Its microservice's report finds no plugin to start.
    report(rows[0].guid, 5001);
    EXPECT_TRUE(
        log.waitFor("report recieved plugin not found for guid, guid: " + rows[0].guid, 1, Poco::Message::PRIO_ERROR))
        << log.dump();
    EXPECT_TRUE(probe::eventsOf(rows[0].guid).empty()) << probe::dump();
}

TEST_F(PluginAbiTest, RefusedLibrariesAreListedAmongTheFilesNotLoadedAndForgottenAtTheNextLoad)
{
    PluginExplainSkips(true);
    const std::string refused = install("AbiNext");
    const std::string unmarked = install("ProbeB", "libProbeWithoutTheMark." + Poco::Path(refused).getExtension());
    PluginLoadAll();

    const std::vector<PluginFileSkipped> skipped = PluginSkippedFiles();
    ASSERT_EQ(2u, skipped.size());
    std::vector<std::string> listed = {skipped[0].path, skipped[1].path};
    std::vector<std::string> want = {refused, unmarked};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(want, listed);
    EXPECT_EQ(1u, log.count("plugin file " + unmarked + " not loaded: ", Poco::Message::PRIO_WARNING)) << log.dump();
    EXPECT_EQ(1u, log.count("plugin '" + refused + "' refused: ", Poco::Message::PRIO_ERROR)) << log.dump();

    // A load of a folder without the library lists nothing of it any more.
    // Another folder, not a removal: Windows keeps a loaded library's file.
    PluginUnLoadAll();
    TempFolder other;
    other.mkdir("plugins");
    const std::string otherUnmarked =
        other.copy(libraryPath("ProbeB"), "plugins/" + Poco::Path(unmarked).getFileName());
    setCurrentPath(other.path());
    PluginLoadAll();
    const std::vector<PluginFileSkipped> after = PluginSkippedFiles();
    PluginUnLoadAll();
    setCurrentPath(home->path());
    ASSERT_EQ(1u, after.size());
    EXPECT_EQ(otherUnmarked, after[0].path);
}

TEST_F(PluginAbiTest, LibraryWithoutTheEntryPointLoadsAsBeforeAfterOneWarning)
{
    const std::string path = install("AbiNone");
    PluginLoadAll();

    const std::string warning = "plugin '" + path +
                                "' has no 'PluginAbiVersion' entry point: its ABI version cannot be checked against "
                                "the host's (" +
                                hostVersion + ")";
    EXPECT_EQ(1u, exactly(warning, Poco::Message::PRIO_WARNING)) << log.dump();
    // Said before any of its entry points runs, then the lines of today.
    EXPECT_LT(log.indexOf(warning), log.indexOf("plugin type: 7"));
    expectLoadedAsBefore(path, guidAbiNone, "probe abi-none", "7");
    EXPECT_EQ((std::vector<std::string>{warning, "plugin '" + path + "' loaded"}), linesNaming(path));
    EXPECT_EQ(1u, probe::eventsOf(guidAbiNone, "PluginLoad").size());

    const std::optional<PluginStatus> record = recordOf(guidAbiNone);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(-1, record->abiVersion);
    EXPECT_EQ(path, record->file);
    EXPECT_TRUE(PluginSkippedFiles().empty());
    EXPECT_NE(0, reportAndWaitStart(guidAbiNone, 5001)) << log.dump();
}

TEST_F(PluginAbiTest, LibraryOfTheHostsVersionLoadsWithTheLinesItAlwaysHad)
{
    struct Row
    {
        std::string file; ///< the built library
        std::string guid;
        std::string name;
        std::string type;
    };
    // The probe writes "PluginAbiVersion" by hand, the helper plugin has it
    // from QRN_DEFINE_PLUGIN.
    const std::vector<Row> rows = {
        {libraryPath("ProbeA"), guidA, "probe probe-a", "7"},
        {QUARN_LIB_SdkHelper, "sdk-helper", "sdk helper", "3"},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.guid);
        log.clear();
        const std::string path = home->copy(row.file, "plugins/" + Poco::Path(row.file).getFileName());
        PluginLoadAll();

        expectLoadedAsBefore(path, row.guid, row.name, row.type);
        EXPECT_EQ(std::vector<std::string>{"plugin '" + path + "' loaded"}, linesNaming(path));
        EXPECT_EQ(0u, log.count("ABI")) << log.dump();
        EXPECT_EQ(0u, log.count("", Poco::Message::PRIO_WARNING)) << log.dump();
        EXPECT_EQ(0u, log.count("", Poco::Message::PRIO_ERROR)) << log.dump();

        const std::optional<PluginStatus> record = recordOf(row.guid);
        ASSERT_TRUE(record.has_value());
        EXPECT_EQ(QRN_PLUGIN_ABI_VERSION, record->abiVersion);
        EXPECT_TRUE(PluginSkippedFiles().empty());
        EXPECT_NE(0, reportAndWaitStart(row.guid, 5001)) << log.dump();
        // The next row's load reads this library again: its lines are not
        // the next row's, which names its own file.
        PluginUnLoadAll();
    }
}

} // namespace
} // namespace qrn::test
