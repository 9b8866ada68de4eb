// The entry points of a plugin library, written by one macro:
//
//     class MyPlugin : public qrn::PluginBase { ... };
//     QRN_DEFINE_PLUGIN(MyPlugin, "my-guid", "my plugin", 1);
//
// Header only; see PluginManager.h for what the host does with each entry
// point.
#pragma once

#include <quarn/PluginManager.h>

#include <cstdint>
#include <memory>
#include <type_traits>

/// Defines, with C linkage and exported (QRN_PLUGIN_ENTRY), the entry points
/// the host looks up in a plugin library:
///
/// - `PluginAbiVersion()` returns QRN_PLUGIN_ABI_VERSION as this plugin was
///   compiled with it, so a host of another plugin ABI version refuses the
///   library before it calls anything else of it.
/// - `PluginLoad()` registers, under `guid`, a factory that makes a
///   `std::make_shared<PluginClass>()`: one new object at every start of the
///   plugin. `PluginClass` must derive from qrn::PluginBase and be default
///   constructible; the factory runs with the host's plugin table lock held,
///   so its constructor must be quick (see PluginBase).
/// - `PluginUnLoad()` does nothing (the host never calls it).
/// - `PluginType()` returns `type`, converted to std::int32_t.
/// - `PluginName()` returns `name`; `PluginGuid()` returns `guid`.
///
/// `guid` and `name` are expressions of type `const char*` (or char arrays)
/// evaluated at each call: string literals, or constants such as
/// `const char* const kGuid = "my-guid";` or `constexpr char kGuid[] = ...`.
/// A `std::string` does not compile, so a pointer into a temporary can never
/// be handed out. Use the same guid for the plugin's other messages by
/// naming one constant in both places.
///
/// Use it once per library, at global scope, not inside a namespace: an
/// unnamed namespace would give the functions internal linkage, and the host
/// would find none of them. The class itself may live in an unnamed
/// namespace. End it with a semicolon.
#define QRN_DEFINE_PLUGIN(PluginClass, guid, name, type)                                                              \
    static_assert(::std::is_base_of_v<::qrn::PluginBase, PluginClass>,                                                \
                  "QRN_DEFINE_PLUGIN: " #PluginClass " must derive from qrn::PluginBase");                            \
    static_assert(::std::is_default_constructible_v<PluginClass>,                                                     \
                  "QRN_DEFINE_PLUGIN: " #PluginClass " must be default constructible and not abstract");              \
    QRN_PLUGIN_ENTRY ::std::uint32_t PluginAbiVersion()                                                               \
    {                                                                                                                 \
        return QRN_PLUGIN_ABI_VERSION;                                                                                \
    }                                                                                                                 \
    QRN_PLUGIN_ENTRY void PluginLoad()                                                                                \
    {                                                                                                                 \
        ::qrn::registerPlugin([] { return ::std::shared_ptr<::qrn::PluginBase>(::std::make_shared<PluginClass>()); }, \
                              (guid));                                                                                \
    }                                                                                                                 \
    QRN_PLUGIN_ENTRY void PluginUnLoad()                                                                              \
    {                                                                                                                 \
    }                                                                                                                 \
    QRN_PLUGIN_ENTRY ::std::int32_t PluginType()                                                                      \
    {                                                                                                                 \
        return static_cast<::std::int32_t>(type);                                                                     \
    }                                                                                                                 \
    QRN_PLUGIN_ENTRY const char* PluginName()                                                                         \
    {                                                                                                                 \
        return (name);                                                                                                \
    }                                                                                                                 \
    QRN_PLUGIN_ENTRY const char* PluginGuid()                                                                         \
    {                                                                                                                 \
        return (guid);                                                                                                \
    }                                                                                                                 \
    /* Takes the semicolon after the macro, which a function body would leave as a stray one. */                      \
    static_assert(sizeof(PluginClass) > 0, "QRN_DEFINE_PLUGIN: " #PluginClass " must be a complete type")
