# The Windows forms of the installed-package helpers of ../lib.sh, for an
# install made by the cross build and run under Wine. Sourced after ../lib.sh.
#
# The installed folder must run as a Windows user gets it, so the host is
# started with plain Wine and no WINEPATH: every DLL must come from bin/.
# Wine does not turn a SIGTERM into a console event the host could handle, so
# the host is asked to stop through --stop-file.

# The Wine prefix of the Windows scripts, from their one definition.
# shellcheck source=../../../tools/windows/versions.sh
. "$(dirname "${BASH_SOURCE[0]}")/../../../tools/windows/versions.sh"
export WINEPREFIX=${WINEPREFIX:-$wine_prefix}
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}

# sdk_winpath PATH: the Windows form of a Unix path (Wine maps Z: to /).
sdk_winpath() {
    local p=${1//\//\\}
    printf 'Z:%s' "$p"
}

# The live processes whose command line names a program under folder $1 (or
# the program $1). Under Wine /proc/PID/exe is Wine's loader; the command line
# holds the Windows path of the program.
sdk_pids_under() {
    local win p cmd
    win=$(sdk_winpath "$1")
    for p in /proc/[0-9]*; do
        cmd=$( { tr '\0' ' ' <"$p/cmdline"; } 2>/dev/null) || continue
        case "${cmd,,}" in
            "${win,,}"* | *" ${win,,}"*) echo "${p#/proc/}" ;;
        esac
    done
}

# sdk_start_host PREFIX: PREFIX/bin/quarn-host.exe under Wine on a free
# loopback port, with no DLL search path of ours.
sdk_start_host() {
    SDK_LOG="$SDK_WORK/host.log"
    SDK_STOP="$SDK_WORK/stop-host"
    rm -f "$SDK_STOP"
    # Appending: the microservices write to the same file through handles of
    # their own, and must not overwrite the host's lines.
    : >"$SDK_LOG"
    (cd "$1/bin" && exec env -u WINEPATH -u QUARN_REPORT_URL wine "$1/bin/quarn-host.exe" \
        --listen 127.0.0.1:0 --stop-file "$(sdk_winpath "$SDK_STOP")" </dev/null >>"$SDK_WORK/host.out" 2>>"$SDK_LOG") &
    SDK_HOST_PID=$!
    sdk_wait_log 30 'listening on 127\.0\.0\.1:[0-9]+'
}

# sdk_stop_host PREFIX: the stop file, exit code 0 within 30 s, the orderly
# shutdown in the log, and nothing left running from PREFIX.
sdk_stop_host() {
    local prefix=$1 i rc=0 left
    : >"$SDK_STOP"
    for ((i = 0; i < 300; i++)); do
        kill -0 "$SDK_HOST_PID" 2>/dev/null || break
        sleep 0.1
    done
    kill -0 "$SDK_HOST_PID" 2>/dev/null && sdk_fail "the host did not end within 30 s of its stop file"
    wait "$SDK_HOST_PID" || rc=$?
    SDK_HOST_PID=""
    [ "$rc" -eq 0 ] || sdk_fail "the host exited with code $rc after its stop file"
    grep -qE 'stop file .* found, shutting down' "$SDK_LOG" || sdk_fail "no shutdown line in the host's log"
    grep -qE 'main\.cpp:[0-9]+ stopped' "$SDK_LOG" || sdk_fail "the host did not log that it stopped"
    for ((i = 0; i < 50; i++)); do
        left=$(sdk_pids_under "$prefix")
        [ -z "$left" ] && return 0
        sleep 0.1
    done
    ps -o pid,args -p "$(echo $left | tr ' ' ,)" >&2 || true
    sdk_fail "processes left running after the host ended: $left"
}
