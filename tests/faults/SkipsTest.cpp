// What quarn-host does not do, said: a program file it cannot launch, a
// plugin file it does not load (also one refused for its plugin ABI version)
// and a report its plugin host does not act on each get a line naming it and
// why, and show in the status; data files beside the programs and plugins
// stay quiet; an output folder that is not there stops the host before it
// starts.
#include "FaultSupport.h"
#include "SupervisorTestSupport.h"

#include "HttpClient.h"

#include <quarn/PluginManager.h>

#include <Poco/File.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Path.h>

#include <csignal>
#include <fstream>
#include <map>

namespace qrn::test {
namespace {

using Json = Poco::JSON::Object::Ptr;

class SkipsTest : public SupervisorTest
{
protected:
    std::unique_ptr<HostProcess> runHost()
    {
        auto host =
            std::make_unique<HostProcess>(QUARN_HOST,
                                          std::vector<std::string>{"--home", homePath, "--listen", "127.0.0.1:0",
                                                                   "--log-level", "information", "--stop-grace", "0"},
                                          home->child("host.log"));
        EXPECT_TRUE(host->waitFor("ready, reports to")) << host->log();
        return host;
    }

    static Json status(unsigned short port)
    {
        const HttpReply reply = httpGet(port, "/index/api/all/status");
        EXPECT_EQ(200, reply.status) << reply.body;
        Poco::JSON::Parser parser;
        return parser.parse(reply.body).extract<Json>();
    }

    /// The entries of the status's `list` by their `key`; none when the
    /// status has no such list.
    static std::map<std::string, Json> byKey(const Json& status, const char* list, const char* key)
    {
        std::map<std::string, Json> out;
        const Poco::JSON::Array::Ptr items = status->getArray(list);
        for (std::size_t i = 0; items && i < items->size(); ++i)
        {
            const Json item = items->getObject(static_cast<unsigned>(i));
            out[item->getValue<std::string>(key)] = item;
        }
        return out;
    }

    /// A copy of the probe plugin under `name` in the "plugins" folder.
    std::string addPluginCopy(const std::string& name) const { return home->copy(QUARN_LIB_ProbeA, "plugins/" + name); }

    /// The built probe plugin as the host loads it.
    std::string addProbePlugin() const { return addPluginCopy(Poco::Path(QUARN_LIB_ProbeA).getFileName()); }

    /// Writes a data file: content no program or library starts with.
    std::string addData(const std::string& name) const { return home->write(name, "# data\nkey = 1\n"); }
};

struct SkipRow
{
    std::string name;   ///< in the folder
    std::string reason; ///< what the line and the status say of it
};

TEST_F(SkipsTest, AProgramFileThatCannotBeLaunchedIsNamedOnceAndShownInTheStatus)
{
    addProbe(nameOf("a-runs"));
    // Relaunched by each pass of the watch: its launches tell that passes
    // went by, in which a skipped file must not be named again.
    const std::string looping = addProbe(nameOf("b-loops"), "exit 3");
#if defined(_WIN32)
    const std::vector<SkipRow> rows = {{"start-" + token + ".bat", "not .bat files"},
                                       {"renamed-" + token + ".probe", "without the .exe extension"}};
    home->write("microservices/" + rows[0].name, "@echo off\r\n");
    home->copy(QUARN_MS_PROBE, "microservices/" + rows[1].name);
#else
    const std::vector<SkipRow> rows = {{"script-" + token + ".sh", "no execute permission (chmod +x)"},
                                       {"binary-" + token + ".probe", "no execute permission (chmod +x)"}};
    home->write("microservices/" + rows[0].name, "#!/bin/sh\nsleep 30\n");
    home->copy(QUARN_MS_PROBE, "microservices/" + rows[1].name);
    Poco::File(home->child("microservices/" + rows[1].name)).setExecutable(false);
#endif
    auto host = runHost();
    const unsigned short port = host->port();
    ASSERT_NE(0, port);
    const auto launchesOfLooping = [&] {
        const auto programs = byKey(status(port), "microservices", "path");
        const auto it = programs.find(looping);
        return it == programs.end() ? 0 : it->second->getValue<int>("launches");
    };
    // Two more passes of the watch than `from` had seen.
    const auto twoPassesAfter = [&](int from) {
        return eventually([&] { return launchesOfLooping() >= from + 2; }, std::chrono::seconds(60));
    };
    ASSERT_TRUE(twoPassesAfter(0)) << host->log();
    for (const SkipRow& row : rows)
    {
        SCOPED_TRACE(row.name);
        const std::string path = home->child("microservices/" + row.name);
        EXPECT_EQ(1u, host->count(path)) << host->log();
        EXPECT_EQ(1u, host->count(path + " skipped: ")) << host->log();
        EXPECT_NE(std::string::npos, host->log().find(row.reason)) << host->log();
    }
    const auto programs = byKey(status(port), "microservices", "path");
    for (const SkipRow& row : rows)
    {
        SCOPED_TRACE(row.name);
        const auto entry = programs.find(home->child("microservices/" + row.name));
        ASSERT_NE(programs.end(), entry);
        EXPECT_EQ("cannot be launched", entry->second->getValue<std::string>("state"));
        EXPECT_NE(std::string::npos, entry->second->getValue<std::string>("error").find(row.reason));
    }
#if !defined(_WIN32)
    // Named again by the next listing, once.
    host->sendSignal(SIGHUP);
    for (const SkipRow& row : rows)
        EXPECT_TRUE(host->waitFor(home->child("microservices/" + row.name), 2)) << host->log();
    ASSERT_TRUE(twoPassesAfter(launchesOfLooping())) << host->log();
    for (const SkipRow& row : rows)
        EXPECT_EQ(2u, host->count(home->child("microservices/" + row.name))) << host->log();
#endif
    expectCleanExit(*host, host->requestStop(exitDeadline));
}

TEST_F(SkipsTest, DataFilesBesideProgramsAndPluginsSayNothing)
{
    // A probe has its behaviour and record files beside it; a settings file
    // and an environment file sit there too, and a plugin may keep its own.
    const std::string probe = addProbe(nameOf("a-runs"));
    const std::vector<std::string> data = {addData("microservices/other-" + token + ".toml"),
                                           addData("microservices/other-" + token + ".env"),
                                           addData("microservices/notes-" + token),
                                           addData("plugins/" + token + "-QuarnPluginProbeA.toml"),
                                           addData("plugins/notes-" + token + ".txt")};
    addProbePlugin();
    auto host = runHost();
    const unsigned short port = host->port();
    ASSERT_TRUE(eventually([&] {
        const auto programs = byKey(status(port), "microservices", "path");
        const auto it = programs.find(probe);
        return it != programs.end() && it->second->getValue<std::string>("state") == "running";
    })) << host->log();
    ASSERT_TRUE(eventually([&] { return !readFile(probe + ".record").empty(); })) << host->log();
    const Json st = status(port);
    const auto programs = byKey(st, "microservices", "path");
    EXPECT_EQ(1u, programs.size()) << host->log();
    EXPECT_FALSE(st->has("plugin_files_skipped")) << host->log();
    for (const std::string& file : data)
        EXPECT_EQ(0u, host->count(fileName(file))) << host->log();
    EXPECT_EQ(0u, host->count(fileName(probe) + ".behaviour")) << host->log();
    EXPECT_EQ(0u, host->count(fileName(probe) + ".record")) << host->log();
    expectCleanExit(*host, host->requestStop(exitDeadline));
}

TEST_F(SkipsTest, APluginFileThatIsNotLoadedIsNamedOnceAndShownInTheStatus)
{
    addProbePlugin();
#if defined(_WIN32)
    const std::vector<SkipRow> rows = {{"ProbeWithoutMark-" + token + ".dll", "lacks the plugin mark 'QuarnPlugin'"},
                                       {"QuarnPluginForLinux-" + token + ".so", "only files ending in .dll"}};
#else
    const std::vector<SkipRow> rows = {{"libProbeWithoutMark-" + token + ".so", "lacks the plugin mark 'QuarnPlugin'"},
                                       {"libQuarnPluginVersioned-" + token + ".so.1", "only files ending in .so"}};
#endif
    for (const SkipRow& row : rows)
        addPluginCopy(row.name);
    auto host = runHost();
    const unsigned short port = host->port();
    ASSERT_TRUE(host->waitFor("plugin guid: probe-a")) << host->log();
    const auto skipped = byKey(status(port), "plugin_files_skipped", "path");
    for (const SkipRow& row : rows)
    {
        SCOPED_TRACE(row.name);
        const std::string path = home->child("plugins/" + row.name);
        EXPECT_EQ(1u, host->count("plugin file " + path + " not loaded: ")) << host->log();
        EXPECT_EQ(1u, host->count(row.reason)) << host->log();
        const auto entry = skipped.find(path);
        ASSERT_NE(skipped.end(), entry) << host->log();
        EXPECT_NE(std::string::npos, entry->second->getValue<std::string>("reason").find(row.reason));
    }
    // The copies were not loaded: the probe's guid was filed once.
    EXPECT_EQ(1u, host->count("plugin guid: probe-a")) << host->log();
    EXPECT_EQ(rows.size(), skipped.size());
    expectCleanExit(*host, host->requestStop(exitDeadline));
}

// A plugin built for another plugin ABI version is refused with one line
// and shown with the reason; one written without "PluginAbiVersion" loads
// and starts after its one line; the probe, of the host's version, loads
// without a word about it.
TEST_F(SkipsTest, APluginOfAnotherAbiVersionIsRefusedNamedAndShownAndOneWithoutItLoadsWithItsLine)
{
    addProbePlugin();
    const std::string probe = home->child("plugins/" + Poco::Path(QUARN_LIB_ProbeA).getFileName());
    const std::string other = home->child("plugins/" + Poco::Path(QUARN_LIB_AbiNext).getFileName());
    const std::string none = home->child("plugins/" + Poco::Path(QUARN_LIB_AbiNone).getFileName());
    home->copy(QUARN_LIB_AbiNext, "plugins/" + fileName(other));
    home->copy(QUARN_LIB_AbiNone, "plugins/" + fileName(none));
    auto host = runHost();
    const unsigned short port = host->port();
    ASSERT_TRUE(host->waitFor("plugin '" + none + "' loaded")) << host->log();

    const std::string reason = "built for plugin ABI version " + std::to_string(QRN_PLUGIN_ABI_VERSION + 1) +
                               ", this host has version " + std::to_string(QRN_PLUGIN_ABI_VERSION);
    EXPECT_EQ(1u, host->count("plugin '" + other + "' refused: " + reason + " (rebuild it against this host's SDK)"))
        << host->log();
    EXPECT_EQ(1u, host->count(other)) << host->log();
    EXPECT_EQ(0u, host->count("plugin guid: abi-next")) << host->log();
    EXPECT_EQ(1u, host->count("plugin '" + none + "' has no 'PluginAbiVersion' entry point")) << host->log();
    EXPECT_EQ(2u, host->count(none)) << host->log();
    EXPECT_EQ(1u, host->count(probe)) << host->log();
    EXPECT_EQ(1u, host->count("PluginAbiVersion")) << host->log();

    const Json st = status(port);
    const auto skipped = byKey(st, "plugin_files_skipped", "path");
    ASSERT_EQ(1u, skipped.size()) << host->log();
    ASSERT_EQ(1u, skipped.count(other));
    EXPECT_EQ(reason, skipped.at(other)->getValue<std::string>("reason"));
    const auto plugins = byKey(st, "plugins", "guid");
    EXPECT_EQ(1u, plugins.count("probe-a"));
    EXPECT_EQ(1u, plugins.count("abi-none"));
    EXPECT_EQ(0u, plugins.count("abi-next"));

    // The refused plugin's microservice starts nothing; the one without a
    // version starts as any plugin.
    struct Row
    {
        std::string guid;
        std::string line;
    };
    const std::vector<Row> rows = {{"abi-next", "report recieved plugin not found for guid, guid: abi-next"},
                                   {"abi-none", "started plugin, guid: abi-none"}};
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.guid);
        const HttpReply reply = httpGet(port, "/index/api/all/report?ip=127.0.0.1&port=5123&type=7&guid=" + row.guid);
        EXPECT_EQ(200, reply.status);
        EXPECT_TRUE(host->waitFor(row.line)) << host->log();
    }
    EXPECT_EQ(0u, host->count("started plugin, guid: abi-next")) << host->log();
    expectCleanExit(*host, host->requestStop(exitDeadline));
}

TEST_F(SkipsTest, AReportThePluginHostRefusesIsAnsweredAsFiledNamedAndShownInTheStatus)
{
    addProbePlugin();
    auto host = runHost();
    const unsigned short port = host->port();
    ASSERT_TRUE(host->waitFor("plugin guid: probe-a")) << host->log();
    struct Row
    {
        std::string guid;
        int port;
        std::string line;   ///< the plugin host's line
        std::string reason; ///< in the status
    };
    const std::string stranger = "stranger-" + token;
    const std::vector<Row> rows = {{"probe-a", 80, "report recieved port invalid: 80", "port 80 is 1024 or lower"},
                                   {stranger, 5123, "report recieved plugin not found for guid, guid: " + stranger,
                                    "no plugin has this guid"}};
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.guid);
        // The supervisor filed the report: its answer stays "success", the
        // plugin host decides afterwards.
        const HttpReply reply = httpGet(port, "/index/api/all/report?ip=127.0.0.1&port=" + std::to_string(row.port) +
                                                  "&type=7&guid=" + row.guid);
        EXPECT_EQ(200, reply.status);
        EXPECT_NE(std::string::npos, reply.body.find("success")) << reply.body;
        EXPECT_TRUE(host->waitFor(row.line)) << host->log();
    }
    std::map<std::string, Json> refused;
    ASSERT_TRUE(eventually([&] {
        refused = byKey(status(port), "reports_refused", "guid");
        return refused.size() == rows.size();
    })) << host->log();
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.guid);
        ASSERT_EQ(1u, refused.count(row.guid));
        EXPECT_EQ(row.reason, refused[row.guid]->getValue<std::string>("reason"));
        EXPECT_EQ(1, refused[row.guid]->getValue<int>("count"));
        EXPECT_FALSE(refused[row.guid]->isNull("at"));
    }
    EXPECT_EQ(0u, host->count("started plugin, guid: probe-a")) << host->log();
    expectCleanExit(*host, host->requestStop(exitDeadline));
}

TEST_F(SkipsTest, AnOutputFolderThatIsNotThereStopsTheHostBeforeItStarts)
{
    struct Row
    {
        std::string folder;
        std::string problem;
    };
    const std::string aFile = home->write("a-file", "not a folder\n");
    const std::vector<Row> rows = {{home->child("no-such-folder"), "does not exist"},
                                   {home->child("no-such-parent/logs"), "does not exist"},
                                   {aFile, "is not a folder"}};
    for (std::size_t i = 0; i < rows.size(); ++i)
    {
        const Row& row = rows[i];
        SCOPED_TRACE(row.folder);
        HostProcess host(QUARN_HOST,
                         {"--home", homePath, "--listen", "127.0.0.1:0", "--stop-grace", "0", "--output-dir",
                          row.folder},
                         home->child("refused-" + std::to_string(i) + ".log"));
        EXPECT_EQ(2, host.waitExit(std::chrono::seconds(30))) << host.log();
        EXPECT_EQ(1u, host.count("--output-dir " + row.folder + " " + row.problem)) << host.log();
        EXPECT_EQ(0u, host.count("ready, reports to")) << host.log();
        if (row.problem == "does not exist")
        {
            EXPECT_FALSE(Poco::File(row.folder).exists());
        }
    }
}

} // namespace
} // namespace qrn::test
