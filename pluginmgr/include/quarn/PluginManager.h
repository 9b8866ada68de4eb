// The plugin host, and everything a plugin library builds against.
//
// A plugin is a shared library named with "QuarnPlugin" in its file name and
// placed in the "plugins" folder beside the host. Include this header, link
// the QuarnPlugins library (CMake: Quarn::Plugins), and export the entry
// points below (PluginEntry.h writes them). A plugin pairs with the
// microservice that reports the same guid: when that microservice reports its
// address, the host makes a plugin object with the factory the library
// registered and starts it.
#pragma once

#include <quarn/QuarnPluginsExport.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

/// The plugin ABI version of this SDK: what a plugin built against these
/// headers and the host that loads it must agree on, beyond the names of the
/// entry points. It covers PluginBase's virtual functions and their order,
/// the types passed across between host and plugin (std::string,
/// std::shared_ptr of WebApiBasic and MqttClient, std::function, PluginFactory
/// and the entry points' signatures), and the compiler's C++ ABI and
/// standard library they are built with. It goes up by one whenever any of
/// them changes; a host and its plugins must then all be rebuilt. A plugin
/// gives the version it was built with through its "PluginAbiVersion" entry
/// point (see the end of this header); the host refuses one that gives
/// another.
#define QRN_PLUGIN_ABI_VERSION 1

namespace qrn {

/// QRN_PLUGIN_ABI_VERSION as a typed constant, the type the
/// "PluginAbiVersion" entry point returns.
inline constexpr std::uint32_t pluginAbiVersion = QRN_PLUGIN_ABI_VERSION;

class WebApiBasic;
class MqttClient;

/// The interface of a plugin object. The host reaches an object only through
/// these virtual calls, never copies or deletes it itself (the shared_ptr the
/// factory returns decides the deleter), and keeps the declaration order
/// below: host and plugin must be built against the same header.
///
/// Threads and locks. Every call below, and the factory, runs with the host's
/// plugin table lock held, so no two of them run at the same time, for any
/// plugin. A call that takes long holds up every other plugin and the
/// handling of reports. The lock is not recursive: from inside these calls
/// (and the factory) a plugin must not call registerPlugin(),
/// unregisterPlugin(), PluginLoadAll(), PluginUnLoadAll() or
/// PluginInstallApi(): made on the thread of the call, each is refused with
/// an error line and does nothing, since it would wait for the lock this
/// thread holds. Waiting inside a call for another thread that makes one of
/// them still deadlocks. Sending a message through the callback is allowed
/// from anywhere, at any time.
///
/// Exceptions. An exception that leaves a call is caught and logged by the
/// host; what happens to the object is said at each call.
class PluginBase
{
public:
    /// Runs when the host's last reference goes: after stop(), when the
    /// object is replaced or unloaded; or at once, if unregisterPlugin()
    /// removes a running plugin, without stop().
    virtual ~PluginBase() = default;

    /// Called once per object, right after the factory made it, on the thread
    /// that handles the microservice's report. `send` hands a message to the
    /// host: a JSON object text whose "to" member is an array of the guids
    /// that are to receive it, for example
    /// `{"to":["guid-b"],"ping":1}`. The call never blocks on delivery and
    /// may be made from any thread, also from inside onMessage(); delivery
    /// happens later on the host's dispatcher thread. Keep a copy of `send`.
    /// If more than 50 messages are waiting when one is sent, the waiting
    /// ones are discarded: the host bounds its queue by dropping, never by
    /// blocking the sender. If this call throws, start() is not called, but
    /// the object stays the plugin's running object.
    virtual void setMessageCallback(std::function<void(std::string)> send) = 0;

    /// Called right after setMessageCallback(), on the report thread, with
    /// the host's HTTP API registry and MQTT client, and the ip and port that
    /// the plugin's microservice reported. If it throws, the object stays the
    /// running object and still receives messages.
    virtual void start(std::shared_ptr<WebApiBasic> webApi, std::shared_ptr<MqttClient> mqtt, std::string ip,
                       unsigned short port) = 0;

    /// Called once before the object is replaced (its microservice reported
    /// again) and when the host unloads the plugins. Nothing else is called
    /// on the object afterwards. If it throws while being replaced, the old
    /// object stays and no new one is made.
    virtual void stop() = 0;

    /// Called on the host's dispatcher thread for each message whose "to"
    /// names this plugin's guid, with the exact text the sender wrote.
    /// Messages come in the order they were sent. An exception is logged and
    /// the message still goes to its other recipients.
    virtual void onMessage(std::string message) = 0;
};

/// Makes a plugin object. It must return a non-null object: an empty result
/// is logged as an error and the plugin does not run.
using PluginFactory = std::function<std::shared_ptr<PluginBase>()>;

/// Files `factory` for the plugin library whose "PluginGuid" returns `guid`.
/// Call it from "PluginLoad" (or from a thread of the plugin's own, never
/// from a plugin call: see PluginBase). A later call for the same guid
/// replaces the factory from the next start on. A null, empty or unknown
/// guid is logged and ignored.
QRN_PLUGINS_API void registerPlugin(PluginFactory factory, const char* guid);

/// Removes the plugin filed under `guid`. Its running object, if any, is
/// released without a stop() call. A null, empty or unknown guid is ignored.
/// Same threading rules as registerPlugin().
QRN_PLUGINS_API void unregisterPlugin(const char* guid);

/// Host side. Loads every plugin library of the "plugins" folder, calls the
/// "PluginLoad" of each and starts the message dispatcher. Call once, or
/// again only after PluginUnLoadAll(); a call while the dispatcher runs is
/// refused with an error line.
QRN_PLUGINS_API void PluginLoadAll();

/// Host side. Whether the plugin host says what it does not do. With true,
/// each PluginLoadAll() logs one warning line, "plugin file PATH not
/// loaded: REASON", for every file of the "plugins" folder that looks meant
/// as a plugin and is not loaded (a library whose name lacks the plugin
/// mark, a library under another platform's name, a link to nothing), and
/// the status document lists those files and, per guid, the last report the
/// plugin host did not act on. False by default: a host that never calls
/// this gets the lines and the status it always had. Call before
/// PluginLoadAll(); any thread.
QRN_PLUGINS_API void PluginExplainSkips(bool explain);

/// Host side. Stops every running plugin, empties the plugin table and joins
/// the dispatcher. Plugin libraries stay loaded. Call before the process
/// ends, from the host's thread.
QRN_PLUGINS_API void PluginUnLoadAll();

/// Host side. Subscribes the plugin host to the microservice reports and
/// keeps the two service objects that every started plugin receives. A
/// second call replaces the first subscription.
QRN_PLUGINS_API void PluginInstallApi(std::shared_ptr<WebApiBasic> webApi, std::shared_ptr<MqttClient> mqtt);

/// A call into plugin code that is running, as PluginCurrentCall() sees it.
struct PluginCallInfo
{
    /// The guid of the plugin whose code runs.
    std::string guid;
    /// What runs: "factory", "setMessageCallback", "start", "stop",
    /// "onMessage" or "release" (the object's destructor).
    std::string call;
    /// How long it has been running.
    std::chrono::milliseconds running{0};
};

/// Host side. The call into plugin code that runs at this moment, if any.
/// All such calls hold the plugin table lock (see PluginBase), so at most
/// one runs at a time; a host whose PluginUnLoadAll() does not return uses
/// this to name the plugin that blocks it. Any thread; never waits for
/// plugin code.
QRN_PLUGINS_API std::optional<PluginCallInfo> PluginCurrentCall();

/// One plugin record as the host holds it, for status pages.
struct PluginStatus
{
    std::string guid;
    std::string name;
    /// The library file it was loaded from; empty for a factory registered
    /// without a library.
    std::string file;
    /// Whether an object of it runs: one was made for its microservice's
    /// report and is not stopped or replaced. Exactly then it receives
    /// messages, also when its start failed.
    bool running = false;
    /// Objects started (each report that got an object from the factory,
    /// whether or not its start succeeded), messages handed to onMessage,
    /// and of those the ones whose onMessage threw.
    std::uint64_t starts = 0;
    std::uint64_t delivered = 0;
    std::uint64_t failed = 0;
    /// The running object's setMessageCallback() or start() threw: it runs
    /// and receives messages, but may not have set itself up.
    bool startFailed = false;
    /// Of the starts, the ones whose setMessageCallback() or start() threw.
    std::uint64_t startFailures = 0;
    /// The plugin ABI version its library's "PluginAbiVersion" gave: the
    /// host's own, as a library of another version is not loaded.
    int abiVersion = -1; ///< -1: the library gives none
};

/// Every plugin record, sorted by guid. Any thread, also while a plugin call
/// runs: it takes no lock a plugin call holds.
QRN_PLUGINS_API std::vector<PluginStatus> PluginStatusAll();

/// What the message bus did so far.
struct MessageBusCounts
{
    /// Messages taken from the queue and offered to their recipients.
    std::uint64_t delivered = 0;
    /// Messages discarded by the queue's bound before delivery.
    std::uint64_t discarded = 0;
};

/// The message bus's counts. Any thread.
QRN_PLUGINS_API MessageBusCounts PluginBusCounts();

/// A file of the "plugins" folder that looks meant as a plugin and was not
/// loaded.
struct PluginFileSkipped
{
    std::string path;   ///< full path
    std::string reason; ///< why, in one line
};

/// Host side. The files the last PluginLoadAll() did not load, sorted by
/// path: the libraries refused for another plugin ABI version, always, and
/// with PluginExplainSkips(true) the files not loaded as libraries at all.
/// Any thread.
QRN_PLUGINS_API std::vector<PluginFileSkipped> PluginSkippedFiles();

/// The last report of one guid that the plugin host did not act on (the
/// report's reply said only that the supervisor filed it).
struct PluginReportRefused
{
    /// As the report gave it, cut to 256 bytes; empty for a report without.
    std::string guid;
    std::string reason; ///< why, in one line
    std::chrono::system_clock::time_point at;
    /// Refusals of this guid since it was last taken into the list.
    std::uint64_t count = 0;
};

/// Host side. The refused reports, the last one of each guid, at most 64
/// guids (the one refused longest ago gives way), sorted by guid; empty
/// unless PluginExplainSkips(true). Any thread.
QRN_PLUGINS_API std::vector<PluginReportRefused> PluginRefusedReports();

} // namespace qrn

/// The entry points of a plugin library, exported with C linkage under these
/// plain names.
///
/// "PluginAbiVersion" (std::uint32_t PluginAbiVersion()) returns the
/// QRN_PLUGIN_ABI_VERSION the library was built with. The host calls it
/// first, right after the system loader has loaded the library (its static
/// constructors have run by then). A library that gives another version than
/// the host's is refused with one error line naming it, its version and the
/// host's: none of its other entry points is called, nothing of it is
/// filed, and PluginSkippedFiles() lists it with the reason. A library
/// without it (written by hand to the five entry points below) is loaded as
/// before, after one warning line that its version could not be checked.
///
/// The five entry points: the host looks each up at load time; a missing
/// one is logged and only what needs it is skipped. "PluginType",
/// "PluginName" and "PluginGuid" are called first, then "PluginLoad", all on
/// the host's thread and without any lock held. The strings returned need to
/// stay valid only until the call returns; a null one is logged and read as
/// missing. "PluginUnLoad" is looked up and kept but never called: a plugin
/// cannot count on it, and its library is never unloaded.
extern "C" {
typedef std::uint32_t (*QuarnPluginAbiVersionFn)();
typedef void (*QuarnPluginLoadFn)();
typedef void (*QuarnPluginUnLoadFn)();
typedef std::int32_t (*QuarnPluginTypeFn)();
typedef const char* (*QuarnPluginNameFn)();
typedef const char* (*QuarnPluginGuidFn)();
}

/// Put before each entry point definition, for example
/// `QRN_PLUGIN_ENTRY const char* PluginGuid() { return "my-guid"; }`.
#if defined(_WIN32)
#define QRN_PLUGIN_ENTRY extern "C" __declspec(dllexport)
#else
#define QRN_PLUGIN_ENTRY extern "C" __attribute__((visibility("default")))
#endif
