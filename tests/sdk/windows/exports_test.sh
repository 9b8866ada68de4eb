#!/usr/bin/env bash
# The names QuarnPlugins.dll exports are its interface and nothing else: the
# export table read with objdump, demangled, argument lists dropped, must be
# exactly the list below.
#
# The interface: the supervisor (MSManager: constructor, destructor,
# instance, getMSProperty, setReportToken, setStaleCopyRule, start, reload, stop,
# processCheckThread, reportProcess), the plugin host calls (PluginCurrentCall among them), and
# MSNotification, which is posted to observers in other modules.
#
# What the compiler adds, and why it must be exported:
# - constructors and destructors appear once per ABI variant (complete and
#   base object, and the deleting destructor of a class with a virtual one);
#   the argument lists are dropped, so each counts once here;
# - MSNotification's vtable and typeinfo: it is a polymorphic class exported
#   as a whole, built in this DLL and received as a Poco::Notification
#   elsewhere, where observers find it again by dynamic_cast, which needs
#   the one typeinfo of this DLL;
# - MSNotification::name(), the Poco::Notification override that its vtable
#   points to, exported with the class.
#
# Each PLUGIN_DLL, a plugin library whose entry points QRN_DEFINE_PLUGIN
# wrote, must export exactly the six entry points, "PluginAbiVersion" among
# them, under their plain names: the host looks them up by those.
#
# usage: exports_test.sh DLL OBJDUMP CXXFILT [PLUGIN_DLL...]
set -eu
DLL=$1 OBJDUMP=$2 CXXFILT=$3
shift 3

expected='qrn::MSManager::MSManager
qrn::MSManager::getMSProperty
qrn::MSManager::health
qrn::MSManager::instance
qrn::MSManager::setLaunchTokens
qrn::MSManager::processCheckThread
qrn::MSManager::programStatus
qrn::MSManager::restartProgram
qrn::MSManager::setRelaunchInLaunchFolder
qrn::MSManager::startProgram
qrn::MSManager::stopProgram
qrn::MSManager::reload
qrn::MSManager::reportProcess
qrn::MSManager::reportStatus
qrn::MSManager::setCriticalFailureHandler
qrn::MSManager::setDefaultLease
qrn::MSManager::setOutput
qrn::MSManager::setReportToken
qrn::MSManager::setStaleCopyRule
qrn::MSManager::setStopGrace
qrn::MSManager::start
qrn::MSManager::stop
qrn::MSManager::~MSManager
qrn::MSNotification::MSNotification
qrn::MSNotification::name
qrn::MSNotification::~MSNotification
qrn::PluginBusCounts
qrn::PluginCurrentCall
qrn::PluginExplainSkips
qrn::PluginInstallApi
qrn::PluginLoadAll
qrn::PluginRefusedReports
qrn::PluginSkippedFiles
qrn::PluginStatusAll
qrn::PluginUnLoadAll
qrn::registerHealthRoutes
qrn::registerPlugin
qrn::registerStatusRoute
qrn::statusJson
qrn::unregisterPlugin
typeinfo for qrn::MSNotification
vtable for qrn::MSNotification'

# objdump -p prints the export names after "[Ordinal/Name Pointer] Table",
# one "[ n] +base[ ord] name" line each, up to a blank line.
exports_of() {
    "$OBJDUMP" -p "$1" | awk '
        /\[Ordinal\/Name Pointer\] Table/ { inside = 1; next }
        inside && NF == 0 { inside = 0 }
        inside && /^[[:space:]]*\[/ { print $NF }'
}

entry_points='PluginAbiVersion
PluginGuid
PluginLoad
PluginName
PluginType
PluginUnLoad'
for plugin in "$@"; do
    names=$(exports_of "$plugin" | LC_ALL=C sort -u)
    if [ "$names" != "$entry_points" ]; then
        echo "FAIL: $plugin does not export exactly the entry points (- expected, + exported):" >&2
        diff -u <(printf '%s\n' "$entry_points") <(printf '%s\n' "$names") | tail -n +3 >&2 || true
        exit 1
    fi
done

raw=$(exports_of "$DLL")
[ -n "$raw" ] || { echo "FAIL: no export table in $DLL" >&2; exit 1; }

# Demangled, then reduced to the qualified name: "[abi:cxx11]" tags and the
# argument list with its qualifiers go.
actual=$(printf '%s\n' "$raw" | "$CXXFILT" | sed -e 's/\[abi:[a-z0-9]*\]//g' -e 's/(.*$//' | LC_ALL=C sort -u)
expected=$(printf '%s\n' "$expected" | LC_ALL=C sort -u)

if [ "$actual" != "$expected" ]; then
    echo "FAIL: the exports of $DLL differ from its interface (- expected, + exported):" >&2
    diff -u <(printf '%s\n' "$expected") <(printf '%s\n' "$actual") | tail -n +3 >&2 || true
    echo "---- raw export names ----" >&2
    printf '%s\n' "$raw" >&2
    exit 1
fi
echo "PASS: $(printf '%s\n' "$raw" | wc -l) exported names, $(printf '%s\n' "$actual" | wc -l) after demangling;" \
    "$# plugin(s) with the six entry points"
