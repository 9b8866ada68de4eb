// The plugin host as one object. Internal to the library: nothing here is
// exported or installed; the exported functions of PluginManager.h forward
// to the one instance.
#pragma once

#include "pluginhost/MessageBus.h"
#include "pluginhost/PluginCall.h"
#include "pluginhost/ReportRefusals.h"
#include <quarn/PluginManager.h>
#include <quarn/ThreadSafety.h>

#include <Poco/SharedLibrary.h>
#include <Poco/SharedPtr.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace qrn {

class MSNotification;
struct MSProperty;

/// One loaded plugin library, filed under the guid its "PluginGuid" named.
struct Plugin
{
    /// Never filled: plugin libraries stay loaded for the life of the
    /// process, so the record has no handle to release.
    Poco::SharedPtr<Poco::SharedLibrary> library;
    /// Registered by the library from its "PluginLoad"; empty until then.
    PluginFactory factory;
    QuarnPluginLoadFn loadFn = nullptr;
    /// Kept but never called: a plugin cannot count on it.
    QuarnPluginUnLoadFn unloadFn = nullptr;
    QuarnPluginTypeFn typeFn = nullptr;
    QuarnPluginNameFn nameFn = nullptr;
    QuarnPluginGuidFn guidFn = nullptr;
    /// What its "PluginAbiVersion" gave (the host's own, or the library is
    /// not filed); -1 for a library without one.
    int abiVersion = -1;
    std::int32_t type = 0;
    std::string name;
    /// The record's key in the table; empty when the library has no usable
    /// "PluginGuid".
    std::string guid;
    /// The object that currently runs for this record, if any.
    std::shared_ptr<PluginBase> instance;
    /// The library file it came from; empty for a factory registered alone.
    std::string file;
    /// Whether `instance` holds an object, and so receives messages, and
    /// how its start went. Changed with `instance` under the table lock; for
    /// status pages, read without it.
    enum class RunState
    {
        None,        ///< no object: nothing is delivered to the plugin
        Running,     ///< setMessageCallback() and start() returned
        StartFailed, ///< one of them threw; the object stays and gets messages
    };
    std::atomic<RunState> state{RunState::None};
    /// Objects made into `instance`, whatever their start did; of those, the
    /// ones whose setMessageCallback() or start() threw.
    std::atomic<std::uint64_t> starts{0};
    std::atomic<std::uint64_t> startFailures{0};
    std::atomic<std::uint64_t> delivered{0};
    std::atomic<std::uint64_t> failed{0};
};

/// Every plugin library loaded, the table of plugins by guid, the plugin
/// call that runs, and the message bus between the plugins.
///
/// Locks, in the one order they may be taken:
///   1. the table lock (lockTable()): the table, the factory and instance of
///      every record, and every call into plugin code except the library
///      entry points at load time;
///   2. with the table lock held (inside a plugin call, or while the table
///      changes), and never the other way round: the bus's queue lock (a
///      plugin that sends), the supervisor's table lock (getMSProperty while
///      a plugin starts, setPluginGuids when the table changes), the call
///      tracker's lock, the refused reports' lock. Each of those is a leaf.
/// The bus calls deliver() without its own lock held, so the dispatcher takes
/// the table lock first as well. The table lock is not recursive: a plugin
/// that reaches registerPlugin(), unregisterPlugin(), PluginLoadAll(),
/// PluginUnLoadAll() or a report's start from inside one of its calls would
/// deadlock; lockTable() sees that on the calling thread and throws instead.
class PluginHost
{
public:
    static PluginHost& instance();

    void registerFactory(PluginFactory factory, const char* guid);
    void unregister(const char* guid);
    void loadAll();
    void unloadAll();
    void installApi(std::shared_ptr<WebApiBasic> webApi, std::shared_ptr<MqttClient> mqtt);
    std::optional<PluginCallInfo> currentCall() const { return calls_.current(); }

    /// Every plugin record and the bus's counts, without the table lock: a
    /// plugin call that takes long does not hold a status page up.
    std::vector<PluginStatus> status() const;
    MessageBusCounts busCounts() const { return bus_.counts(); }
    /// The files of the "plugins" folder that the last loadAll() did not
    /// load, each with why: the libraries refused for their plugin ABI
    /// version, and with explainSkips(true) the files that look meant as
    /// plugins but were not loaded as libraries.
    std::vector<PluginFileSkipped> skippedFiles() const;
    /// See PluginExplainSkips().
    void explainSkips(bool explain) { explainSkips_ = explain; }
    /// The last report of each guid (within a bound) that the plugin host
    /// did not act on, and why (none unless explainSkips(true)).
    std::vector<PluginReportRefused> reportRefusals() const
    {
        return explainSkips_ ? refusals_.list() : std::vector<PluginReportRefused>();
    }

    /// The message intake handed to every started plugin.
    void send(std::string text) noexcept { bus_.send(std::move(text)); }

private:
    PluginHost();
    ~PluginHost() = default;
    PluginHost(const PluginHost&) = delete;
    PluginHost& operator=(const PluginHost&) = delete;

    /// The table lock, taken in order (see above).
    class QRN_SCOPED_CAPABILITY TableLock
    {
    public:
        explicit TableLock(PluginHost& host) QRN_ACQUIRE(host.tableMutex_) QRN_NO_THREAD_SAFETY_ANALYSIS;
        ~TableLock() QRN_RELEASE() QRN_NO_THREAD_SAFETY_ANALYSIS;
        TableLock(const TableLock&) = delete;
        TableLock& operator=(const TableLock&) = delete;

    private:
        MutexLock lock_;
    };

    /// The message intake handed to started plugins: a plain function, so
    /// that a plugin's copy stays valid however it is stored.
    static void intake(std::string text);

    void loadLibrary(const std::string& path);
    /// Whether the loaded `library` may be called: true for the host's own
    /// plugin ABI version, and for a library that gives none (one line
    /// saying so); false, with its line and a skipped file, for another.
    bool abiAccepted(Poco::SharedLibrary& library, const std::string& path, Plugin& plugin);
    void handleReport(const std::shared_ptr<WebApiBasic>& webApi, const std::shared_ptr<MqttClient>& mqtt,
                      MSNotification* notification);
    void startPlugin(Plugin& plugin, const std::string& guid, const std::shared_ptr<WebApiBasic>& webApi,
                     const std::shared_ptr<MqttClient>& mqtt) QRN_REQUIRES(tableMutex_);
    /// setMessageCallback() and start() of the record's new object.
    void setUp(Plugin& plugin, const std::string& guid, const std::shared_ptr<WebApiBasic>& webApi,
               const std::shared_ptr<MqttClient>& mqtt, const MSProperty& ms) QRN_REQUIRES(tableMutex_);
    /// Hands one message to the running object of `guid`; the bus's deliver.
    void deliver(const std::string& guid, const std::string& text);

    /// The records as last changed, for status(); replaced whole under the
    /// table lock whenever the table changes.
    void publishLocked() QRN_REQUIRES(tableMutex_);
    mutable Mutex snapshotMutex_;
    std::shared_ptr<const std::vector<std::shared_ptr<Plugin>>> snapshot_ QRN_GUARDED_BY(snapshotMutex_);
    /// What the last listing did not load (shown with explainSkips(true)),
    /// and the libraries the last loadAll() refused for their plugin ABI
    /// version (always shown).
    std::vector<PluginFileSkipped> skippedFiles_ QRN_GUARDED_BY(snapshotMutex_);
    std::vector<PluginFileSkipped> refusedLibraries_ QRN_GUARDED_BY(snapshotMutex_);

    // Built in this order and destroyed in the reverse: the bus, and with it
    // the dispatcher thread, goes first, while the table it delivers into is
    // still there.
    Mutex tableMutex_;
    std::unordered_map<std::string, std::shared_ptr<Plugin>> plugins_ QRN_GUARDED_BY(tableMutex_);
    PluginCallTracker calls_;
    ReportRefusals refusals_;
    std::atomic<bool> explainSkips_{false};
    MessageBus bus_;
};

} // namespace qrn
