// The output of the microservices captured by quarn-host --output-dir: a
// file per program with stamped lines, or the host's stderr with the
// program's name in front of each line.
#include "FaultSupport.h"
#include "SupervisorTestSupport.h"

#include <Poco/File.h>
#include <Poco/Path.h>

#include <fstream>
#include <sstream>

namespace qrn::test {
namespace {

class OutputCaptureTest : public SupervisorTest
{
protected:
    void SetUp() override
    {
        SupervisorTest::SetUp();
#if defined(_WIN32)
        GTEST_SKIP() << "Windows: the output is not captured, the programs keep the host's streams";
#endif
    }

    // Writes a line on each stream, a line of 20,000 bytes (over the 16 KiB
    // bound), bytes that are no text, and a last line without its newline,
    // then exits; its relaunches do the same.
    std::string addTalker()
    {
        return addScript(nameOf("talker"), "#!/bin/sh\n"
                                           "echo 'to stdout'\n"
                                           "echo 'to stderr' >&2\n"
                                           "yes x | head -c 40000 | tr -d '\\n'; echo\n"
                                           "printf 'bell\\007end\\n'\n"
                                           "printf 'cut short'\n"
                                           "sleep 30\n");
    }

    std::unique_ptr<HostProcess> runHost(const std::string& outputDir)
    {
        auto host = std::make_unique<HostProcess>(
            QUARN_HOST,
            std::vector<std::string>{"--home", homePath, "--listen", "127.0.0.1:0", "--stop-grace", "0",
                                     "--output-dir", outputDir},
            home->child("host.log"));
        EXPECT_TRUE(host->waitFor("ready, reports to")) << host->log();
        return host;
    }

    static std::string read(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }
};

TEST_F(OutputCaptureTest, EachProgramGetsAFileOfStampedLines)
{
    const std::string talker = addTalker();
    const std::string folder = home->child("output");
    auto host = runHost(folder);
    const std::string file = folder + "/" + Poco::Path(talker).getFileName() + ".log";
    ASSERT_TRUE(eventually([&] { return read(file).find("out bell") != std::string::npos; })) << host->log();
    // The stop ends the program mid-line; its last bytes are written then.
    EXPECT_EQ(0, host->requestStop(std::chrono::seconds(30))) << host->log();
    const std::string text = read(file);

    std::istringstream lines(text);
    std::string line;
    int stamped = 0, pieces = 0;
    while (std::getline(lines, line))
    {
        // "YYYY-MM-DD HH:MM:SS.mmm out TEXT"
        ASSERT_GE(line.size(), 28u) << line;
        EXPECT_EQ('-', line[4]);
        EXPECT_EQ(':', line[13]);
        EXPECT_TRUE(line.compare(24, 4, "out ") == 0 || line.compare(24, 4, "err ") == 0 ||
                    line.compare(24, 5, "out+ ") == 0)
            << line;
        pieces += line.compare(24, 5, "out+ ") == 0 ? 1 : 0;
        ++stamped;
    }
    EXPECT_GE(stamped, 6);
    EXPECT_NE(std::string::npos, text.find(" out to stdout\n")) << text.substr(0, 300);
    EXPECT_NE(std::string::npos, text.find(" err to stderr\n"));
    EXPECT_EQ(1, pieces) << "the 20,000-byte line is one piece of 16 KiB and its rest";
    EXPECT_NE(std::string::npos, text.find(" out bell\\x07end\n"));
    EXPECT_NE(std::string::npos, text.find(" out cut short [no newline]\n"));
    EXPECT_EQ(std::string::npos, host->log().find("to stdout")) << "captured output also went to the host's streams";
}

TEST_F(OutputCaptureTest, DashPutsEachLineOnTheHostsStderrWithTheProgramsName)
{
    const std::string talker = addTalker();
    auto host = runHost("-");
    const std::string name = Poco::Path(talker).getFileName();
    ASSERT_TRUE(host->waitFor(name + ": out bell")) << host->log();
    EXPECT_EQ(0, host->requestStop(std::chrono::seconds(30))) << host->log();
    EXPECT_EQ(1u, host->count(name + ": out to stdout"));
    EXPECT_EQ(1u, host->count(name + ": err to stderr"));
    EXPECT_EQ(1u, host->count(name + ": out cut short [no newline]")) << host->log();
}

} // namespace
} // namespace qrn::test
