#!/usr/bin/env bash
# The installed Windows package as a plugin author uses it: the minimal
# plugin of tests/sdk/minimal (<quarn/...> includes) and the one of
# tests/sdk/bare (bare includes, as plugins written before) are cross-built
# out of tree against the install (find_package(Quarn) through Quarn_DIR, the
# same toolchain file), dropped into a copy of the install with a
# microservice of each guid, and seen under Wine to load, start on their
# microservice's report, get the message each sent itself and stop at
# shutdown. The minimal plugin exports "PluginAbiVersion" (QRN_DEFINE_PLUGIN)
# and loads without a word about it; the bare one, written by hand without
# it, loads after one warning.
#
# usage: package_test.sh BUILD_DIR CONFIG CMAKE TOOLCHAIN_FILE POCO_PREFIX SOURCE_DIR
set -eu
BUILD_DIR=$1 CONFIG=$2 SDK_CMAKE=$3 TOOLCHAIN=$4 POCO_PREFIX=$5 SOURCE_DIR=$6
. "$SOURCE_DIR/tests/sdk/lib.sh"
. "$SOURCE_DIR/tests/sdk/windows/lib.sh"

SDK_WORK=$(mktemp -d "${TMPDIR:-/tmp}/quarn-win-sdk.XXXXXX")
trap sdk_cleanup EXIT

PREFIX="$SDK_WORK/prefix"
sdk_install "$BUILD_DIR" "$CONFIG" "$PREFIX"

# The cross toolchain finds packages only under its root path, so the
# package is named by its folder; POCO comes from the same prefix as ours.
# win_build_plugin FOLDER NAME: cross-builds the plugin project of
# tests/sdk/FOLDER against the install; prints the path of QuarnPluginNAME.dll.
win_build_plugin() {
    local folder=$1 name=$2 obj="$SDK_WORK/obj-$1" module
    timeout 120 "$SDK_CMAKE" -S "$SOURCE_DIR/tests/sdk/$folder" -B "$obj" -DCMAKE_BUILD_TYPE="$CONFIG" \
        -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" -DQUARN_POCO_WIN_PREFIX="$POCO_PREFIX" \
        -DQuarn_DIR="$PREFIX/lib/cmake/Quarn" >"$SDK_WORK/configure-$folder.log" 2>&1 ||
        { cat "$SDK_WORK/configure-$folder.log" >&2; sdk_fail "configuring the $folder plugin failed"; }
    timeout 300 "$SDK_CMAKE" --build "$obj" >"$SDK_WORK/build-$folder.log" 2>&1 ||
        { cat "$SDK_WORK/build-$folder.log" >&2; sdk_fail "building the $folder plugin failed"; }
    module=$(find "$obj" -name "*QuarnPlugin$name.dll" -type f | head -n 1)
    [ -n "$module" ] || sdk_fail "the build made no QuarnPlugin$name.dll"
    # It links to the installed import library, so it loads our DLL by its name.
    x86_64-w64-mingw32-objdump -p "$module" | grep -q 'DLL Name: QuarnPlugins.dll' ||
        sdk_fail "the $folder plugin does not import QuarnPlugins.dll"
    echo "$module"
}
# <quarn/...> includes, and the bare ones of plugins written before them.
PLUGIN=$(win_build_plugin minimal Minimal)
BARE_PLUGIN=$(win_build_plugin bare Bare)

exports() { x86_64-w64-mingw32-objdump -p "$1" | sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p'; }
exports "$PLUGIN" | grep -qw PluginAbiVersion || sdk_fail "the minimal plugin does not export PluginAbiVersion"
if exports "$BARE_PLUGIN" | grep -qw PluginAbiVersion; then
    sdk_fail "the bare plugin exports PluginAbiVersion: it no longer stands for a plugin written without"
fi

HOST="$SDK_WORK/host"
cp -a "$PREFIX" "$HOST"
rm -f "$HOST"/bin/plugins/* "$HOST"/bin/microservices/example-p*.exe
cp "$PLUGIN" "$BARE_PLUGIN" "$HOST/bin/plugins/"
cp "$PREFIX/bin/microservices/example-ping.exe" "$HOST/bin/microservices/minimal-example.exe"
cp "$PREFIX/bin/microservices/example-ping.exe" "$HOST/bin/microservices/bare-example.exe"

sdk_start_host "$HOST"
sdk_wait_log 30 "plugin '.*QuarnPluginMinimal\\.dll' loaded"
sdk_wait_log 30 'minimal-example: reported 127\.0\.0\.1:[0-9]+'
sdk_wait_log 30 'minimal plugin started, microservice at 127\.0\.0\.1:[0-9]+'
sdk_wait_log 30 'minimal plugin received \{"to":\["minimal-example"\],"hello":"from start"\}'
sdk_wait_log 30 "plugin '.*QuarnPluginBare\\.dll' loaded"
sdk_wait_log 30 'bare plugin started, microservice at 127\.0\.0\.1:[0-9]+'
sdk_wait_log 30 'bare plugin received \{"to":\["bare-example"\],"hello":"bare"\}'
[ "$(sdk_count "plugin '.*QuarnPluginBare\.dll' has no 'PluginAbiVersion' entry point")" -eq 1 ] ||
    sdk_fail "the bare plugin did not get exactly one line that its ABI version was not checked"
[ "$(sdk_count "PluginAbiVersion|ABI version")" -eq 1 ] ||
    sdk_fail "a line of the ABI version beside the bare plugin's"

sdk_stop_host "$HOST"
grep -qE 'minimal plugin stopped, 1 message\(s\) handled, 0 dropped' "$SDK_LOG" ||
    sdk_fail "the plugin was not stopped at shutdown after handling its message"
grep -qE 'bare plugin stopped, 1 message\(s\) received' "$SDK_LOG" ||
    sdk_fail "the bare plugin was not stopped at shutdown after receiving its message"
[ "$(sdk_count '\[ERRFMT\]')" -eq 0 ] || sdk_fail "a log line holds [ERRFMT]"
echo "PASS"
