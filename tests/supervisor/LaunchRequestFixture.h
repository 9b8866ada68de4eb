// What the launch tests share: the probe they launch, what it wrote down,
// and a wait for its exit that cannot hang the suite.
#pragma once

#include "supervisor/ChildProcess.h"

#include "LogCapture.h"
#include "TempFolder.h"

#include <Poco/Exception.h>
#include <Poco/Path.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <csignal>
#include <grp.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace qrn::test {

// What the probe wrote down.
struct Seen
{
    std::vector<std::string> args;
    /// Every value each name was given, in the block's order.
    std::map<std::string, std::vector<std::string>> env;
    std::map<std::string, std::string> facts;
};

inline Seen parseSeen(const std::string& text)
{
    Seen seen;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
    {
        const std::size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        if (key == "arg")
            seen.args.push_back(value);
        else if (key == "env")
        {
            // "=C:=C:\..." entries of Windows start with '=': their name does.
            const std::size_t split = value.find('=', 1);
            seen.env[value.substr(0, split)].push_back(split == std::string::npos ? "" : value.substr(split + 1));
        }
        else
            seen.facts[key] = value;
    }
    return seen;
}

inline bool fileExists(const std::string& path)
{
    return std::ifstream(path).good();
}

inline constexpr auto deadline = std::chrono::seconds(30);

// Waits for the record's process to exit; kills it at the deadline. Its exit
// code, -1 when it had to be killed.
inline int waitForExit(ChildProcess& record)
{
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (qrn::exitCodeOf(record) == -1)
    {
        if (std::chrono::steady_clock::now() > until)
        {
            qrn::killProcess(record);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const int code = record.exitCode;
    qrn::endLeftovers(record);
    return code;
}

class LaunchRequestTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
#ifndef _WIN32
        // A user without rights of its own must be able to reach the probe
        // and write its file.
        ::chmod(folder.path().c_str(), 0755);
        ::chmod(outFolder.c_str(), 0777);
#endif
        probe = folder.copy(QUARN_LAUNCH_PROBE, std::string("launch_probe") + QUARN_EXE_SUFFIX);
    }

    /// A request of the probe that writes to `out`.
    LaunchRequest probeRequest(const std::string& out) const
    {
        LaunchRequest request;
        request.path = probe;
        request.set.emplace_back("LAUNCH_PROBE_OUT", out);
        return request;
    }

    /// Launches `request` and waits for the probe; what it saw. Fails the test
    /// when it exits with another code than 0 or writes nothing.
    Seen run(const LaunchRequest& request, const std::string& out)
    {
        std::shared_ptr<void> tree;
        ChildProcess record(qrn::launchProgram(request, &tree));
        record.tree = tree;
        EXPECT_EQ(waitForExit(record), 0);
        const std::string text = qrn::test::readFile(out);
        EXPECT_FALSE(text.empty()) << "the probe wrote nothing to " << out;
        return parseSeen(text);
    }

    TempFolder folder;
    const std::string outFolder = folder.mkdir("out");
    std::string probe;
};

} // namespace qrn::test
