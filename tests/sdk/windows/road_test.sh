#!/usr/bin/env bash
# The installed Windows folder under Wine, as a user runs it: the host finds
# every DLL beside itself, launches both example microservices, they report,
# both plugins start with the reported addresses and read their service's
# /status, pings and pongs go both ways, a killed service comes back and
# restarts its plugin, and the stop request ends it all in order: plugins
# stopped before the microservices are ended, exit code 0, no process left.
#
# usage: road_test.sh BUILD_DIR CONFIG CMAKE SOURCE_DIR
set -eu
BUILD_DIR=$1 CONFIG=$2 SDK_CMAKE=$3 SOURCE_DIR=$4
. "$SOURCE_DIR/tests/sdk/lib.sh"
. "$SOURCE_DIR/tests/sdk/windows/lib.sh"
ROUNDS=5

SDK_WORK=$(mktemp -d "${TMPDIR:-/tmp}/quarn-win-road.XXXXXX")
trap sdk_cleanup EXIT

PREFIX="$SDK_WORK/prefix"
sdk_install "$BUILD_DIR" "$CONFIG" "$PREFIX"
for f in bin/quarn-host.exe bin/QuarnPlugins.dll bin/QuarnCommon.dll \
         bin/libPocoFoundation.dll bin/libPocoNet.dll bin/libPocoJSON.dll \
         bin/libstdc++-6.dll bin/libgcc_s_seh-1.dll bin/libwinpthread-1.dll \
         bin/plugins/QuarnPluginPing.dll bin/plugins/QuarnPluginPong.dll \
         bin/microservices/example-ping.exe bin/microservices/example-pong.exe \
         include/quarn/PluginManager.h lib/libQuarnPlugins.dll.a lib/libQuarnCommon.dll.a \
         lib/cmake/Quarn/QuarnConfig.cmake; do
    [ -f "$PREFIX/$f" ] || sdk_fail "the install has no $f"
done

sdk_start_host "$PREFIX"
for guid in example-ping example-pong; do
    sdk_wait_log 30 "microservice $guid\\.exe launched, pid: [0-9]+"
    sdk_wait_log 30 "$guid: reported 127\\.0\\.0\\.1:[0-9]+"
    sdk_wait_log 30 "$guid: starting, microservice at 127\\.0\\.0\\.1:[0-9]+"
    sdk_wait_log 30 "$guid: microservice status \\{\"guid\":\"$guid\",\"requests\":[0-9]+,\"uptimeMs\":[0-9]+\\}"
done
sdk_wait_log 30 'example-pong: ping [0-9]+ received, answering' "$ROUNDS"
sdk_wait_log 30 'example-ping: pong [0-9]+ received' "$ROUNDS"

# Killed from outside, the service is relaunched, reports again and its
# plugin is restarted with the new address.
SERVICE_PID=$(sdk_pids_under "$PREFIX/bin/microservices/example-ping.exe" | head -n 1)
[ -n "$SERVICE_PID" ] || sdk_fail "no example-ping.exe process found"
reports=$(sdk_count 'example-ping: reported 127\.0\.0\.1:[0-9]+')
starts=$(sdk_count 'example-ping: starting, microservice at 127\.0\.0\.1:[0-9]+')
pongs=$(sdk_count 'example-ping: pong [0-9]+ received')
kill -KILL "$SERVICE_PID"
sdk_wait_log 30 'microservice example-ping\.exe exited, code: [0-9-]+, restart it'
sdk_wait_log 30 'example-ping: reported 127\.0\.0\.1:[0-9]+' $((reports + 1))
sdk_wait_log 30 'example-ping: starting, microservice at 127\.0\.0\.1:[0-9]+' $((starts + 1))
sdk_wait_log 30 'example-ping: pong [0-9]+ received' $((pongs + ROUNDS))

stops=$(sdk_count 'example-p(i|o)ng: stopped')
sdk_stop_host "$PREFIX"
[ "$(sdk_count 'example-p(i|o)ng: stopped')" -eq $((stops + 2)) ] ||
    sdk_fail "the two plugins were not stopped once each at shutdown"
last_plugin_stop=$(grep -nE 'example-p(i|o)ng: stopped' "$SDK_LOG" | tail -n 1 | cut -d: -f1)
first_kill=$(grep -nE 'microservice example-p(i|o)ng\.exe running, stop it' "$SDK_LOG" | head -n 1 | cut -d: -f1)
[ -n "$first_kill" ] || sdk_fail "the host did not end the microservices"
[ "$last_plugin_stop" -lt "$first_kill" ] || sdk_fail "a microservice was ended before the plugins were stopped"
# Nothing went wrong on the way: no process that could not be waited for, no
# plugin or microservice error.
if grep -nE ' (Critical|Fatal|Error) ' "$SDK_LOG" >&2; then
    sdk_fail "the host logged errors"
fi
[ "$(sdk_count '\[ERRFMT\]')" -eq 0 ] || sdk_fail "a log line holds [ERRFMT]"
echo "PASS"
