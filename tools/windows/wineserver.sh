#!/usr/bin/env bash
# start|stop a persistent wineserver for the prefix wine-run.sh uses, so each
# test run attaches to it (~0.05 s) instead of booting its own (~0.5 s) and
# CTest does not wait for a lingering server that holds the test's output pipe.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tools/windows/versions.sh
. "$here/versions.sh"
export WINEPREFIX=${WINEPREFIX:-$wine_prefix}

case ${1:-} in
start)
    mkdir -p "$WINEPREFIX"
    # Detached from our stdio: whoever captures this script's output (CI,
    # CTest) would otherwise wait for the server to exit. Fails harmlessly
    # when a server for this prefix already runs.
    wineserver -p </dev/null >/dev/null 2>&1 || true
    # Creates/updates the prefix once, now, rather than in the first test.
    "$here/wine-run.sh" wineboot -i </dev/null >/dev/null 2>&1
    ;;
stop)
    # Kills the server and any Wine process left in this prefix, then waits
    # for it to be gone. No server running is fine.
    wineserver -k </dev/null >/dev/null 2>&1 || true
    wineserver -w </dev/null >/dev/null 2>&1 || true
    ;;
*)
    echo "usage: $0 start|stop" >&2
    exit 2
    ;;
esac
