#!/usr/bin/env bash
# The installed Windows package as a plugin author uses it: the minimal
# plugin of tests/sdk/minimal is cross-built out of tree against the install
# (find_package(Quarn) through Quarn_DIR, the same toolchain file), dropped
# into a copy of the install with a microservice of its guid, and seen under
# Wine to load, start on the microservice's report, get the message it sent
# itself and stop at shutdown.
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
timeout 120 "$SDK_CMAKE" -S "$SOURCE_DIR/tests/sdk/minimal" -B "$SDK_WORK/obj" -DCMAKE_BUILD_TYPE="$CONFIG" \
    -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" -DQUARN_POCO_WIN_PREFIX="$POCO_PREFIX" \
    -DQuarn_DIR="$PREFIX/lib/cmake/Quarn" >"$SDK_WORK/configure.log" 2>&1 ||
    { cat "$SDK_WORK/configure.log" >&2; sdk_fail "configuring the minimal plugin failed"; }
timeout 300 "$SDK_CMAKE" --build "$SDK_WORK/obj" >"$SDK_WORK/build.log" 2>&1 ||
    { cat "$SDK_WORK/build.log" >&2; sdk_fail "building the minimal plugin failed"; }
PLUGIN=$(find "$SDK_WORK/obj" -name '*QuarnPluginMinimal.dll' -type f | head -n 1)
[ -n "$PLUGIN" ] || sdk_fail "the build made no QuarnPluginMinimal.dll"
# It links to the installed import library, so it loads our DLL by its name.
x86_64-w64-mingw32-objdump -p "$PLUGIN" | grep -q 'DLL Name: QuarnPlugins.dll' ||
    sdk_fail "the plugin does not import QuarnPlugins.dll"

HOST="$SDK_WORK/host"
cp -a "$PREFIX" "$HOST"
rm -f "$HOST"/bin/plugins/* "$HOST"/bin/microservices/example-p*.exe
cp "$PLUGIN" "$HOST/bin/plugins/"
cp "$PREFIX/bin/microservices/example-ping.exe" "$HOST/bin/microservices/minimal-example.exe"

sdk_start_host "$HOST"
sdk_wait_log 30 "plugin '.*QuarnPluginMinimal\\.dll' loaded"
sdk_wait_log 30 'minimal-example: reported 127\.0\.0\.1:[0-9]+'
sdk_wait_log 30 'minimal plugin started, microservice at 127\.0\.0\.1:[0-9]+'
sdk_wait_log 30 'minimal plugin received \{"to":\["minimal-example"\],"hello":"from start"\}'

sdk_stop_host "$HOST"
grep -qE 'minimal plugin stopped, 1 message\(s\) handled, 0 dropped' "$SDK_LOG" ||
    sdk_fail "the plugin was not stopped at shutdown after handling its message"
[ "$(sdk_count '\[ERRFMT\]')" -eq 0 ] || sdk_fail "a log line holds [ERRFMT]"
echo "PASS"
