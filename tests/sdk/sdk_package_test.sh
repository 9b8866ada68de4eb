#!/usr/bin/env bash
# The installed package as a plugin author uses it: the minimal plugin printed
# in docs/plugins.md (which must equal tests/sdk/minimal/) is built out of tree
# with find_package(Quarn), dropped into a copy of the install with a
# microservice of its guid, and seen to start when that microservice reports.
# It is written with the installed helpers alone (QRN_DEFINE_PLUGIN for its
# entry points, a MessageWorker for its messages, QRN_LOG for its lines), so
# this also proves them usable from outside the tree. Beside it, the plugin of
# tests/sdk/bare, which names the headers bare ("PluginManager.h") as plugins
# written before the include folder do, is built and loaded the same way.
# The printed plugin gives its plugin ABI version (QRN_DEFINE_PLUGIN writes
# "PluginAbiVersion") and loads without a word about it; the bare one, with
# its entry points written by hand, has none and loads after one warning.
#
# usage: sdk_package_test.sh BUILD_DIR CONFIG CMAKE CXX_COMPILER SOURCE_DIR
set -eu
BUILD_DIR=$1 CONFIG=$2 SDK_CMAKE=$3 CXX=$4 SOURCE_DIR=$5
. "$SOURCE_DIR/tests/sdk/lib.sh"

SDK_WORK=$(mktemp -d "${TMPDIR:-/tmp}/quarn-sdk.XXXXXX")
trap sdk_cleanup EXIT

# 1. The code blocks of the doc that follow a "<!-- file: NAME -->" line,
#    each written to src/NAME, must be the files of tests/sdk/minimal.
mkdir "$SDK_WORK/src"
awk -v out="$SDK_WORK/src" '
    /^<!-- file: [A-Za-z0-9_.]+ -->$/ { name = $3; want = 1; next }
    want && /^```/ { want = 0; inside = 1; file = out "/" name; next }
    inside && /^```$/ { inside = 0; next }
    inside { print > file }
' "$SOURCE_DIR/docs/plugins.md"
for f in MinimalPlugin.cpp CMakeLists.txt; do
    [ -f "$SDK_WORK/src/$f" ] || sdk_fail "docs/plugins.md prints no block marked '<!-- file: $f -->'"
    diff -u "$SOURCE_DIR/tests/sdk/minimal/$f" "$SDK_WORK/src/$f" >&2 ||
        sdk_fail "the $f printed in docs/plugins.md differs from tests/sdk/minimal/$f"
done
[ "$(ls "$SDK_WORK/src" | wc -l)" -eq 2 ] || sdk_fail "unexpected marked blocks: $(ls "$SDK_WORK/src")"

# 2. Install, and build the printed plugin and the bare one against the
#    installed package.
PREFIX="$SDK_WORK/prefix"
sdk_install "$BUILD_DIR" "$CONFIG" "$PREFIX"
for f in include/quarn/PluginManager.h include/quarn/PluginEntry.h include/quarn/PluginWorker.h \
         include/quarn/PluginLog.h lib/cmake/Quarn/QuarnConfig.cmake bin/quarn-host; do
    [ -e "$PREFIX/$f" ] || sdk_fail "the install has no $f"
done
# sdk_build_plugin SOURCE NAME: builds the plugin project in SOURCE against
# the install; prints the path of libQuarnPluginNAME.so.
sdk_build_plugin() {
    local src=$1 name=$2 obj="$SDK_WORK/obj-$2" module
    timeout 120 "$SDK_CMAKE" -S "$src" -B "$obj" -DCMAKE_BUILD_TYPE="$CONFIG" \
        -DCMAKE_CXX_COMPILER="$CXX" -DCMAKE_PREFIX_PATH="$PREFIX" >"$SDK_WORK/configure-$name.log" 2>&1 ||
        { cat "$SDK_WORK/configure-$name.log" >&2; sdk_fail "configuring the $name plugin failed"; }
    timeout 300 "$SDK_CMAKE" --build "$obj" ${CONFIG:+--config "$CONFIG"} >"$SDK_WORK/build-$name.log" 2>&1 ||
        { cat "$SDK_WORK/build-$name.log" >&2; sdk_fail "building the $name plugin failed"; }
    module=$(find "$obj" -name "*QuarnPlugin$name.so" -type f | head -n 1)
    [ -n "$module" ] || sdk_fail "the build made no libQuarnPlugin$name.so"
    echo "$module"
}
# The printed plugin names the headers <quarn/...>; the bare one, written
# as plugins were before the include folder, names them "PluginManager.h".
PLUGIN=$(sdk_build_plugin "$SDK_WORK/src" Minimal)
BARE_PLUGIN=$(sdk_build_plugin "$SOURCE_DIR/tests/sdk/bare" Bare)
grep -qE '^#include "PluginManager\.h"' "$SOURCE_DIR/tests/sdk/bare/BarePlugin.cpp" ||
    sdk_fail "tests/sdk/bare no longer includes the SDK bare"
grep -q '#include <quarn/' "$SDK_WORK/src/MinimalPlugin.cpp" || sdk_fail "the printed plugin no longer includes <quarn/...>"

nm -D --defined-only "$PLUGIN" | grep -qw PluginAbiVersion ||
    sdk_fail "the printed plugin does not export PluginAbiVersion"
if nm -D --defined-only "$BARE_PLUGIN" | grep -qw PluginAbiVersion; then
    sdk_fail "the bare plugin exports PluginAbiVersion: it no longer stands for a plugin written without"
fi

# 3. A copy of the install with only these plugins and their microservices:
#    the example service under each plugin's guid.
HOST="$SDK_WORK/host"
cp -a "$PREFIX" "$HOST"
rm -f "$HOST"/bin/plugins/* "$HOST"/bin/microservices/*
cp "$PLUGIN" "$BARE_PLUGIN" "$HOST/bin/plugins/"
cp "$PREFIX/bin/microservices/example-ping" "$HOST/bin/microservices/minimal-example"
cp "$PREFIX/bin/microservices/example-ping" "$HOST/bin/microservices/bare-example"

# 4. Each plugin starts on its report and gets the message it sent itself.
sdk_start_host "$HOST"
sdk_wait_log 30 'minimal-example: reported 127\.0\.0\.1:[0-9]+'
sdk_wait_log 30 'minimal plugin started, microservice at 127\.0\.0\.1:[0-9]+'
sdk_wait_log 30 'minimal plugin received \{"to":\["minimal-example"\],"hello":"from start"\}'
sdk_wait_log 30 'bare-example: reported 127\.0\.0\.1:[0-9]+'
sdk_wait_log 30 'bare plugin started, microservice at 127\.0\.0\.1:[0-9]+'
sdk_wait_log 30 'bare plugin received \{"to":\["bare-example"\],"hello":"bare"\}'
[ "$(sdk_count "plugin '.*/libQuarnPluginBare\.so' has no 'PluginAbiVersion' entry point")" -eq 1 ] ||
    sdk_fail "the bare plugin did not get exactly one line that its ABI version was not checked"
[ "$(sdk_count "PluginAbiVersion|ABI version")" -eq 1 ] ||
    sdk_fail "a line of the ABI version beside the bare plugin's"

# 5. SIGTERM: exit code 0, the plugin stopped with its worker's count of the
#    one message, no process left, and no value the log could not print.
sdk_stop_host "$HOST"
grep -qE 'minimal plugin stopped, 1 message\(s\) handled, 0 dropped' "$SDK_LOG" ||
    sdk_fail "the plugin was not stopped at shutdown after handling its message"
grep -qE 'bare plugin stopped, 1 message\(s\) received' "$SDK_LOG" ||
    sdk_fail "the bare plugin was not stopped at shutdown after receiving its message"
[ "$(sdk_count '\[ERRFMT\]')" -eq 0 ] || sdk_fail "a log line holds [ERRFMT]"
echo "PASS"
