// Loading plugin libraries from the "plugins" folder.
#include "PluginHostFixture.h"

#include <quarn/PluginManager.h>

#include <Poco/File.h>
#include <Poco/FileStream.h>
#include <Poco/Path.h>
#include <Poco/StreamCopier.h>

#include <cstdint>
#include <stdexcept>

namespace qrn::test {
namespace {

using Priority = Poco::Message::Priority;

class PluginLoaderTest : public PluginHostTest
{
protected:
    std::size_t exactly(const std::string& text, Priority priority) const
    {
        std::size_t n = 0;
        for (const LogLine& l : log.lines())
            n += (l.text == text && l.priority == priority) ? 1 : 0;
        return n;
    }

    std::string plugin(const std::string& file) const { return pluginsFolder + Poco::Path::separator() + file; }
    /// The platform's library suffix (".so", ".dll"), as the built probes have it.
    std::string suffix() const { return "." + Poco::Path(libraryPath("ProbeA")).getExtension(); }
};

TEST_F(PluginLoaderTest, FilesEachLibraryThenRunsItsPluginLoad)
{
    const std::string path = install("ProbeA");
    PluginLoadAll();

    const std::vector<std::string> expected = {"plugin type: 7", "plugin name: probe probe-a", "plugin guid: probe-a",
                                               "plugin regist, guid: probe-a", "plugin '" + path + "' loaded"};
    long previous = -1;
    for (const std::string& text : expected)
    {
        SCOPED_TRACE(text);
        const long at = log.indexOf(text);
        EXPECT_GT(at, previous) << log.dump();
        previous = at;
    }
    EXPECT_EQ(2u, exactly("plugin regist, guid: probe-a", Poco::Message::PRIO_INFORMATION));
    EXPECT_EQ(1u, exactly("plugin '" + path + "' loaded", Poco::Message::PRIO_INFORMATION));
    EXPECT_EQ(0u, log.count("not exist")) << log.dump();
    EXPECT_EQ(1u, probe::eventsOf(guidA, "PluginLoad").size());
    // Loading makes no plugin object: only a report does.
    EXPECT_TRUE(probe::eventsOf(guidA, "factory").empty());
    EXPECT_NE(0, reportAndWaitStart(guidA, 5001));
}

TEST_F(PluginLoaderTest, LibraryWithoutEntryPointsIsFiledAndTheNextStillLoads)
{
    const std::string bare = install("Bare");
    const std::string next = install("ProbeA");
    PluginLoadAll();

    long previous = -1;
    for (const char* entry : {"PluginLoad", "PluginUnLoad", "PluginType", "PluginName", "PluginGuid"})
    {
        SCOPED_TRACE(entry);
        const std::string text = std::string("interface '") + entry + "' not exist, plugin: " + bare;
        EXPECT_EQ(1u, exactly(text, Poco::Message::PRIO_ERROR)) << log.dump();
        const long at = log.indexOf(text);
        EXPECT_GT(at, previous);
        previous = at;
    }
    EXPECT_EQ(5u, log.count("not exist", Poco::Message::PRIO_ERROR));
    EXPECT_EQ(0u, log.count("plugin '" + bare + "' loaded"));
    // Only the probe had a type, name and guid to tell.
    EXPECT_EQ(1u, log.count("plugin type: "));
    EXPECT_EQ(1u, log.count("plugin name: "));
    EXPECT_EQ(1u, log.count("plugin guid: "));
    EXPECT_EQ(0u, log.count("", Poco::Message::PRIO_CRITICAL)) << log.dump();
    EXPECT_TRUE(probe::eventsOf("bare").empty());
    EXPECT_EQ(1u, log.count("plugin '" + next + "' loaded"));
}

TEST_F(PluginLoaderTest, LibraryLackingOnlyPluginUnLoadLoadsNormally)
{
    const std::string path = install("ProbeNoUnload");
    PluginLoadAll();

    EXPECT_EQ(1u, exactly("interface 'PluginUnLoad' not exist, plugin: " + path, Poco::Message::PRIO_ERROR));
    EXPECT_EQ(1u, log.count("not exist")) << log.dump();
    EXPECT_EQ(1u, log.count("plugin '" + path + "' loaded"));
    EXPECT_NE(0, reportAndWaitStart(guidNoUnload, 5001));
}

TEST_F(PluginLoaderTest, PluginLoadThatThrowsKeepsItsRecordAndTheNextLibraryLoads)
{
    const std::string failing = install("ProbeA");
    const std::string next = install("ProbeB");
    struct Row
    {
        std::string kind;
        std::string line;
    };
    const std::vector<Row> rows = {
        {"poco", "Illegal state: probe fault in PluginLoad"},
        {"std", "probe fault in PluginLoad"},
        {"int", "unknown exception while loading plugin: " + failing},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.kind);
        probe::reset();
        log.clear();
        probe::setFault(guidA, "load", row.kind);
        PluginLoadAll();

        EXPECT_EQ(1u, exactly(row.line, Poco::Message::PRIO_CRITICAL)) << log.dump();
        EXPECT_EQ(0u, log.count("plugin '" + failing + "' loaded"));
        EXPECT_EQ(1u, log.count("plugin '" + next + "' loaded"));
        // The probe registered its factory before it threw: the record stayed
        // filed with it, and a report starts the plugin.
        EXPECT_NE(0, reportAndWaitStart(guidA, 5001)) << log.dump();
        PluginUnLoadAll();
    }
}

TEST_F(PluginLoaderTest, FileThatIsNotALibraryIsSkipped)
{
    struct Row
    {
        std::string file;
        std::string content;
    };
    const std::vector<Row> rows = {
        {"libQuarnPluginText" + suffix(), "this is not a shared library\n"},
        {"libQuarnPluginEmpty" + suffix(), ""},
    };
    for (const Row& row : rows)
        home->write("plugins/" + row.file, row.content);
    const std::string next = install("ProbeA");
    PluginLoadAll();

    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.file);
        EXPECT_EQ(1u, log.count(plugin(row.file), Poco::Message::PRIO_CRITICAL)) << log.dump();
        EXPECT_EQ(0u, log.count("not exist, plugin: " + plugin(row.file)));
    }
    EXPECT_EQ(rows.size(), log.count("", Poco::Message::PRIO_CRITICAL));
    EXPECT_EQ(1u, log.count("plugin '" + next + "' loaded"));
}

TEST_F(PluginLoaderTest, LibraryWithAnUnresolvedSymbolIsRefusedAtLoad)
{
    const std::string unresolved = install("Unresolved");
    const std::string next = install("ProbeA");
    PluginLoadAll();

    const auto critical = log.find(unresolved, Poco::Message::PRIO_CRITICAL);
    ASSERT_EQ(1u, critical.size()) << log.dump();
    EXPECT_NE(std::string::npos, critical[0].text.find("undefined symbol: quarnProbeMissingFunction"))
        << critical[0].text;
    // Refused before anything of it ran or was filed.
    EXPECT_TRUE(probe::eventsOf("unresolved").empty());
    EXPECT_EQ(0u, log.count("plugin guid: unresolved"));
    EXPECT_EQ(1u, log.count("plugin '" + next + "' loaded"));
}

// A plugin file cut short, as an interrupted copy leaves it, at points from
// inside the first header to the last byte: the system loader would map
// pages past the file's end and the process would die of SIGBUS on the first
// touch. Each is refused with one line naming it, before anything of it
// runs, and the plugin after them still loads.
TEST_F(PluginLoaderTest, LibraryCutShortIsRefusedAndTheNextStillLoads)
{
    std::string built;
    {
        Poco::FileInputStream in(libraryPath("ProbeA"), std::ios::in | std::ios::binary);
        Poco::StreamCopier::copyToString(in, built);
    }
    ASSERT_GT(built.size(), 8192u);
    struct Row
    {
        std::size_t keep;
        const char* reason; ///< in the line; empty: the system loader's own
    };
#ifdef _WIN32
    // Cut before its PE header, a file is no image at all: the system
    // loader's own refusal.
    const char* const header = "";
    const char* const layout = "malformed PE image: ";
#else
    const char* const header = "malformed ELF image: ";
    const char* const layout = header;
#endif
    const std::vector<Row> rows = {
        {0, ""},
        {16, header},
        {63, header},
        {64, header},
        {1000, layout},
        {3000, layout},
        {built.size() / 2, layout},
        // A DLL's last bytes are its COFF symbol and string tables, an ELF
        // library's its section headers: no loader reads them, and one byte
        // short of them the library would load whole.
        {built.size() - 1, layout},
    };
    for (const Row& row : rows)
        home->write("plugins/libQuarnPluginCut" + std::to_string(row.keep) + suffix(), built.substr(0, row.keep));
    const std::string next = install("ProbeB");
    PluginLoadAll();

    for (const Row& row : rows)
    {
        const std::string path = plugin("libQuarnPluginCut" + std::to_string(row.keep) + suffix());
        SCOPED_TRACE(path);
        const auto critical = log.find(path, Poco::Message::PRIO_CRITICAL);
        ASSERT_EQ(1u, critical.size()) << log.dump();
        EXPECT_NE(std::string::npos, critical[0].text.find(path + ": " + row.reason)) << critical[0].text;
    }
    EXPECT_EQ(rows.size(), log.count("", Poco::Message::PRIO_CRITICAL)) << log.dump();
    EXPECT_TRUE(probe::eventsOf(guidA).empty()) << probe::dump();
    EXPECT_EQ(0u, log.count("plugin guid: probe-a"));
    EXPECT_EQ(1u, log.count("plugin '" + next + "' loaded"));
}

#ifdef _WIN32
// The probes are PE32+ images; offsets from the PE/COFF format.
std::uint32_t peField(const std::string& image, std::size_t at, int bytes)
{
    std::uint32_t value = 0;
    for (int i = bytes - 1; i >= 0; --i)
        value = value << 8 | static_cast<unsigned char>(image.at(at + i));
    return value;
}

std::size_t fileOffsetOf(const std::string& image, std::uint32_t rva)
{
    const std::size_t nt = peField(image, 0x3c, 4);
    const std::size_t table = nt + 24 + peField(image, nt + 20, 2);
    for (std::size_t i = 0; i < peField(image, nt + 6, 2); ++i)
    {
        const std::size_t h = table + i * 40;
        const std::uint32_t start = peField(image, h + 12, 4);
        if (rva >= start && rva - start < peField(image, h + 8, 4))
            return peField(image, h + 20, 4) + (rva - start);
    }
    throw std::runtime_error("RVA outside every section");
}

// The import table is read from the file before the system loader sees it
// (the reader's own cases are in tests/fuzz/pe_imports_test.cpp): a damaged
// one refuses the plugin, saying where, and nothing of it runs. Damage past
// the first library is met after that library was looked up.
TEST_F(PluginLoaderTest, DllWithADamagedImportTableIsRefusedBeforeItRuns)
{
    std::string built;
    {
        Poco::FileInputStream in(libraryPath("ProbeA"), std::ios::in | std::ios::binary);
        Poco::StreamCopier::copyToString(in, built);
    }
    const std::size_t nt = peField(built, 0x3c, 4);
    ASSERT_EQ(0x20bu, peField(built, nt + 24, 2));
    const std::size_t importDirectory = nt + 24 + 112 + 8;
    const std::size_t second = fileOffsetOf(built, peField(built, importDirectory, 4) + 20);
    ASSERT_NE(0u, peField(built, second + 12, 4)) << "the probe imports from more than one library";

    struct Row
    {
        std::string file;
        std::size_t field;
        std::string reason;
    };
    const std::vector<Row> rows = {
        {"libQuarnPluginNoTable" + suffix(), importDirectory,
         "malformed PE image: import descriptor at RVA 0x7ffffff0 lies outside every section"},
        {"libQuarnPluginBadName" + suffix(), second + 12,
         "malformed PE image: imported library name at RVA 0x7ffffff0 lies outside every section"},
    };
    for (const Row& row : rows)
    {
        std::string image = built;
        for (int i = 0; i < 4; ++i)
            image.at(row.field + i) = static_cast<char>(0x7ffffff0u >> (8 * i));
        home->write("plugins/" + row.file, image);
    }
    const std::string next = install("ProbeB");
    PluginLoadAll();

    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.file);
        const auto critical = log.find(plugin(row.file), Poco::Message::PRIO_CRITICAL);
        ASSERT_EQ(1u, critical.size()) << log.dump();
        EXPECT_NE(std::string::npos, critical[0].text.find(plugin(row.file) + ": " + row.reason)) << critical[0].text;
    }
    EXPECT_TRUE(probe::eventsOf(guidA).empty()) << probe::dump();
    EXPECT_EQ(1u, log.count("plugin '" + next + "' loaded"));
}
#endif

TEST_F(PluginLoaderTest, LaterLibraryWithTheSameGuidReplacesTheEarlier)
{
    install("DupFirst");
    install("DupSecond");
    PluginLoadAll();

    std::vector<std::string> sequence;
    for (const probe::Event& e : probe::eventsOf(guidDup))
        sequence.push_back(e.call + " " + e.detail);
    // The first record, and the factory registered into it, go when the
    // second is filed, before the second's "PluginLoad".
    const std::vector<std::string> expected = {"PluginLoad first", "factory-released first", "PluginLoad second"};
    EXPECT_EQ(expected, sequence) << probe::dump();

    const int object = reportAndWaitStart(guidDup, 5001);
    ASSERT_NE(0, object);
    const auto made = probe::eventsOf(guidDup, "factory");
    ASSERT_EQ(1u, made.size());
    EXPECT_EQ("second", made[0].detail);
}

TEST_F(PluginLoaderTest, NullNameOrGuidIsReadAsAMissingEntryPoint)
{
    const std::string path = install("ProbeA");
    struct Row
    {
        std::string point;
        std::string line;
        bool filedUnderGuid;
    };
    const std::vector<Row> rows = {
        {"name", "interface 'PluginName' returned null, plugin: " + path, true},
        {"guid", "interface 'PluginGuid' returned null, plugin: " + path, false},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.point);
        probe::reset();
        log.clear();
        probe::setFault(guidA, row.point, "null");
        PluginLoadAll();

        EXPECT_EQ(1u, exactly(row.line, Poco::Message::PRIO_ERROR)) << log.dump();
        EXPECT_EQ(row.point == "name" ? 0u : 1u, log.count("plugin name: "));
        EXPECT_EQ(row.point == "guid" ? 0u : 1u, log.count("plugin guid: "));
        EXPECT_EQ(1u, log.count("plugin '" + path + "' loaded"));
        if (row.filedUnderGuid)
        {
            EXPECT_NE(0, reportAndWaitStart(guidA, 5001));
        }
        else
        {
            // Filed under the empty guid, so the factory found no record.
            EXPECT_EQ(1u, exactly("plugin not found, guid: probe-a", Poco::Message::PRIO_INFORMATION));
            report(guidA, 5001);
            EXPECT_TRUE(log.waitFor("report recieved plugin not found for guid, guid: probe-a"));
            EXPECT_TRUE(probe::eventsOf(guidA, "factory").empty());
        }
        PluginUnLoadAll();
    }
}

TEST_F(PluginLoaderTest, NoLibraryToLoadStillStartsTheDispatcher)
{
    struct Row
    {
        std::string name;
        std::function<void()> prepare;
        std::size_t criticalLines;
    };
    const std::vector<Row> rows = {
        {"empty folder", [] {}, 0},
        {"no matching name", [this] { home->copy(libraryPath("ProbeA"), "plugins/libOther" + suffix()); }, 0},
        {"no folder", [this] { Poco::File(pluginsFolder).remove(true); }, 1},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        probe::reset();
        log.clear();
        row.prepare();
        PluginLoadAll();

        EXPECT_EQ(row.criticalLines, log.count(pluginsFolder, Poco::Message::PRIO_CRITICAL)) << log.dump();
        EXPECT_EQ(row.criticalLines, log.lines().size()) << log.dump();
        EXPECT_TRUE(probe::events().empty()) << probe::dump();
        // The dispatcher runs: a second load is refused.
        PluginLoadAll();
        EXPECT_EQ(1u, log.count("PluginLoadAll ignored", Poco::Message::PRIO_ERROR)) << log.dump();
        PluginUnLoadAll();
    }
}

TEST_F(PluginLoaderTest, SecondLoadWhileTheDispatcherRunsIsRefused)
{
    load({"ProbeA", "ProbeB"});
    const int object = reportAndWaitStart(guidA, 5001);
    ASSERT_NE(0, object);
    const std::size_t events = probe::events().size();
    log.clear();

    PluginLoadAll();

    ASSERT_EQ(1u, log.lines().size()) << log.dump();
    EXPECT_EQ(Poco::Message::PRIO_ERROR, log.lines()[0].priority);
    EXPECT_EQ("plugins already loaded, PluginLoadAll ignored: call PluginUnLoadAll first", log.lines()[0].text);
    EXPECT_EQ(events, probe::events().size()) << probe::dump();
    // Still the same records, the same running object, the same dispatcher.
    sync(guidA);
    EXPECT_EQ(object, probe::eventsOf(guidA, "onMessage").back().object);

    // After an unload, loading works again and runs every "PluginLoad" anew.
    PluginUnLoadAll();
    log.clear();
    PluginLoadAll();
    EXPECT_EQ(0u, log.count("PluginLoadAll ignored"));
    EXPECT_EQ(2u, probe::eventsOf(guidA, "PluginLoad").size());
    EXPECT_EQ(2u, probe::eventsOf(guidB, "PluginLoad").size());
    EXPECT_NE(0, reportAndWaitStart(guidA, 5001));
}

} // namespace
} // namespace qrn::test
