// The set-up every plugin host test shares: a host with its HTTP server and
// report route on loopback, subscribed to reports, and per test a fresh home
// folder whose "plugins" folder receives copies of the probe libraries.
#pragma once

#include "HttpClient.h"
#include "LogCapture.h"
#include "TempFolder.h"
#include "probe/ProbeJournal.h"

#include <quarn/MqttClient.h>
#include <quarn/WebApiBasic.h>

#include <gtest/gtest.h>

#include <chrono>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace qrn::test {

/// The probe guids, as compiled into the probe libraries.
inline const std::string guidA = "probe-a";
inline const std::string guidB = "probe-b";
inline const std::string guidC = "probe-c";
inline const std::string guidD = "probe-d";
inline const std::string guidQuiet = "probe-quiet";
inline const std::string guidNoUnload = "probe-nounload";
inline const std::string guidDup = "probe-dup";
inline const std::string guidAbiNone = "abi-none";

/// The built library of a test plugin: "ProbeA", "ProbeB", "ProbeC",
/// "ProbeD", "ProbeQuiet", "ProbeNoUnload", "DupFirst", "DupSecond", "Bare",
/// "Unresolved"; probes of another plugin ABI version, "AbiNext" (the
/// host's + 1), "AbiZero", "AbiMax" (0xffffffff), and "AbiNone", a probe
/// without "PluginAbiVersion".
std::string libraryPath(const std::string& name);

/// Text of a pointer as the probes journal it in "start".
std::string pointerText(const void* p);

/// How many events the lines of `log` containing `part` stand for: one for
/// each line, plus the count a line carries of those held back before it
/// ("...; N more held back since the last such line").
std::size_t eventsLogged(const LogCapture& log, const std::string& part);

/// Sleeps past the period of the report lines' throttle, so that the next
/// line of each kind goes out and carries the count of those held back.
void waitOutLinePeriod();

class PluginHostTest : public ::testing::Test
{
public:
    static void SetUpTestSuite();
    static void TearDownTestSuite();

    static std::shared_ptr<WebApiBasic> api();
    static std::shared_ptr<MqttClient> mqtt();

protected:
    void SetUp() override;
    void TearDown() override;

    /// Copies the library `name` (see libraryPath) into the plugins folder,
    /// under `fileName` (default: its own file name); returns the copy's path.
    std::string install(const std::string& name, const std::string& fileName = "");
    /// Installs each library, then calls PluginLoadAll.
    void load(std::initializer_list<std::string> names);

    /// A report over HTTP on the report route; the reply must be "success".
    void report(const std::string& guid, unsigned short port, const std::string& ip = "127.0.0.1");
    /// A report, then waits for the start of a new object of `guid` and the
    /// host's "started plugin" line. Returns the object's number, or 0 if
    /// none started in time.
    int reportAndWaitStart(const std::string& guid, unsigned short port, const std::string& ip = "127.0.0.1");
    /// Posts an MSNotification as the supervisor would, on this thread.
    void post(const std::string& guid, const std::string& ip, unsigned short port);

    /// Sends `text` through the message intake, as the running plugin `as`.
    void send(const std::string& as, const std::string& text);
    /// Sends a marker to the running plugin `guid` (as itself) and waits
    /// until it arrived: every message queued before has been handled.
    void sync(const std::string& guid);
    /// Makes every object of each of `guids` started from now on send to all
    /// the others every `period`, from a thread of its own.
    static void chatterAmong(const std::vector<std::string>& guids, std::chrono::microseconds period);

    /// The onMessage texts `guid` received, in order.
    static std::vector<std::string> received(const std::string& guid);
    /// Events of `guid` journalled for object `object`, as "call detail".
    static std::vector<std::string> callsOf(const std::string& guid, int object);

    LogCapture log;
    std::unique_ptr<TempFolder> home;
    std::string pluginsFolder;

private:
    int syncCount_ = 0;
};

} // namespace qrn::test
