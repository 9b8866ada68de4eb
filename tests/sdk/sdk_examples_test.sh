#!/usr/bin/env bash
# The installed host with the example microservices and plugins, run with
# --report-token: both services report with the token the host gave them,
# both plugins start with their addresses and read their service's /status,
# pings and pongs go both ways, a killed service comes back and restarts its
# plugin, and SIGTERM ends it all in order, with exit code 0 and no process
# left.
#
# usage: sdk_examples_test.sh BUILD_DIR CONFIG CMAKE SOURCE_DIR
set -eu
BUILD_DIR=$1 CONFIG=$2 SDK_CMAKE=$3 SOURCE_DIR=$4
. "$SOURCE_DIR/tests/sdk/lib.sh"
ROUNDS=5

SDK_WORK=$(mktemp -d "${TMPDIR:-/tmp}/quarn-examples.XXXXXX")
trap sdk_cleanup EXIT

PREFIX="$SDK_WORK/prefix"
sdk_install "$BUILD_DIR" "$CONFIG" "$PREFIX"
for f in bin/plugins/libQuarnPluginPing.so bin/plugins/libQuarnPluginPong.so \
         bin/microservices/example-ping bin/microservices/example-pong; do
    [ -f "$PREFIX/$f" ] || sdk_fail "the install has no $f"
done

sdk_start_host "$PREFIX" --report-token
sdk_wait_log 30 'reports must carry the token given in QUARN_REPORT_TOKEN'
for guid in example-ping example-pong; do
    sdk_wait_log 30 "$guid: reported 127\\.0\\.0\\.1:[0-9]+"
    sdk_wait_log 30 "$guid: starting, microservice at 127\\.0\\.0\\.1:[0-9]+"
    sdk_wait_log 30 "$guid: microservice status \\{\"guid\":\"$guid\",\"requests\":[0-9]+,\"uptimeMs\":[0-9]+\\}"
done
sdk_wait_log 30 'example-pong: ping [0-9]+ received, answering' "$ROUNDS"
sdk_wait_log 30 'example-ping: pong [0-9]+ received' "$ROUNDS"

# A microservice that dies is relaunched, reports again, and its plugin is
# restarted with the new address; the exchange goes on. Counted from here on:
# another host of the same user that starts meanwhile (a second checkout's
# tests, `make run`) ends our services once, as stale copies, and adds
# restarts of its own.
SERVICE_PID=$(sdk_pids_under "$PREFIX/bin/microservices/example-ping" | head -n 1)
[ -n "$SERVICE_PID" ] || sdk_fail "no example-ping process found"
reports=$(sdk_count 'example-ping: reported 127\.0\.0\.1:[0-9]+')
stops=$(sdk_count 'example-ping: stopped')
starts=$(sdk_count 'example-ping: starting, microservice at 127\.0\.0\.1:[0-9]+')
pongs=$(sdk_count 'example-ping: pong [0-9]+ received')
kill -KILL "$SERVICE_PID"
sdk_wait_log 30 'microservice example-ping exited, code: [0-9-]+, restart it'
sdk_wait_log 30 'example-ping: reported 127\.0\.0\.1:[0-9]+' $((reports + 1))
sdk_wait_log 30 'example-ping: stopped' $((stops + 1))
sdk_wait_log 30 'example-ping: starting, microservice at 127\.0\.0\.1:[0-9]+' $((starts + 1))
sdk_wait_log 30 'example-ping: pong [0-9]+ received' $((pongs + ROUNDS))

stops=$(sdk_count 'example-p(i|o)ng: stopped')
sdk_stop_host "$PREFIX"
# In order: both plugins stopped before the microservices are ended.
[ "$(sdk_count 'example-p(i|o)ng: stopped')" -eq $((stops + 2)) ] ||
    sdk_fail "the two plugins were not stopped once each at shutdown"
last_plugin_stop=$(grep -nE 'example-p(i|o)ng: stopped' "$SDK_LOG" | tail -n 1 | cut -d: -f1)
first_kill=$(grep -nE 'microservice example-p(i|o)ng running, stop it' "$SDK_LOG" | head -n 1 | cut -d: -f1)
[ -n "$first_kill" ] || sdk_fail "the host did not end the microservices"
[ "$last_plugin_stop" -lt "$first_kill" ] || sdk_fail "a microservice was ended before the plugins were stopped"
[ "$(sdk_count 'token invalid')" -eq 0 ] || sdk_fail "a report of the examples was refused for its token"
# The plugins log through the SDK's helpers, which print every value as itself.
[ "$(sdk_count '\[ERRFMT\]')" -eq 0 ] || sdk_fail "a log line holds [ERRFMT]"
echo "PASS"
