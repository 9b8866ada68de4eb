# Shared by the installed-package tests; sourced by bash scripts that run
# with `set -eu`. Everything waits with a deadline and the caller's EXIT trap
# calls sdk_cleanup.

SDK_WORK=""
SDK_HOST_PID=""
SDK_LOG=""

sdk_fail() {
    echo "FAIL: $*" >&2
    if [ -n "$SDK_LOG" ] && [ -f "$SDK_LOG" ]; then
        echo "---- last lines of the host's log ($SDK_LOG) ----" >&2
        tail -n 60 "$SDK_LOG" >&2
    fi
    exit 1
}

# Kills whatever we started that is still there, then removes the work folder.
sdk_cleanup() {
    local rc=$?
    if [ -n "$SDK_HOST_PID" ] && kill -0 "$SDK_HOST_PID" 2>/dev/null; then
        kill -KILL "$SDK_HOST_PID" 2>/dev/null || true
    fi
    if [ -n "$SDK_WORK" ]; then
        local pid
        for pid in $(sdk_pids_under "$SDK_WORK"); do
            kill -KILL "$pid" 2>/dev/null || true
        done
        rm -rf "$SDK_WORK"
    fi
    exit "$rc"
}

# The live processes whose program file is $1 or lies under folder $1.
sdk_pids_under() {
    local dir=$1 p exe
    for p in /proc/[0-9]*; do
        exe=$(readlink "$p/exe" 2>/dev/null) || continue
        case "$exe" in
            "$dir" | "$dir"/*) echo "${p#/proc/}" ;;
        esac
    done
}

# sdk_install BUILD_DIR CONFIG PREFIX: the installed package, as users get it.
sdk_install() {
    timeout 120 "$SDK_CMAKE" --install "$1" ${2:+--config "$2"} --prefix "$3" >"$SDK_WORK/install.log" 2>&1 ||
        { cat "$SDK_WORK/install.log" >&2; sdk_fail "cmake --install failed"; }
}

# sdk_count PATTERN: the number of lines of the host's log that match.
sdk_count() {
    grep -cE -- "$1" "$SDK_LOG" || true
}

# sdk_wait_log SECONDS PATTERN [COUNT]: waits until the host's log holds at
# least COUNT (default 1) lines matching the extended regular expression.
# Patterns are not anchored at the line end: the microservices share the
# host's stderr, and a line of theirs may land right before a host line's
# newline.
sdk_wait_log() {
    local seconds=$1 pattern=$2 count=${3:-1} i
    for ((i = 0; i < seconds * 10; i++)); do
        if [ "$(sdk_count "$pattern")" -ge "$count" ]; then
            return 0
        fi
        kill -0 "$SDK_HOST_PID" 2>/dev/null || sdk_fail "the host ended while waiting for '$pattern'"
        sleep 0.1
    done
    sdk_fail "no $count line(s) matching '$pattern' within ${seconds}s"
}

# sdk_start_host PREFIX [OPTION...]: runs PREFIX/bin/quarn-host on a free
# loopback port, with the options given and nothing in its environment that
# points at a library folder or was meant for another host's microservices.
sdk_start_host() {
    SDK_LOG="$SDK_WORK/host.log"
    env -u LD_LIBRARY_PATH -u QUARN_REPORT_URL -u QUARN_REPORT_TOKEN "$1/bin/quarn-host" --listen 127.0.0.1:0 "${@:2}" \
        </dev/null >"$SDK_WORK/host.out" 2>"$SDK_LOG" &
    SDK_HOST_PID=$!
    sdk_wait_log 30 'listening on 127\.0\.0\.1:[0-9]+'
}

# sdk_stop_host PREFIX: SIGTERM, exit code 0 within 30 s, and nothing left
# running from PREFIX (the microservices are the host's children).
sdk_stop_host() {
    local prefix=$1 i rc=0
    kill -TERM "$SDK_HOST_PID"
    for ((i = 0; i < 300; i++)); do
        kill -0 "$SDK_HOST_PID" 2>/dev/null || break
        sleep 0.1
    done
    kill -0 "$SDK_HOST_PID" 2>/dev/null && sdk_fail "the host did not end within 30 s of SIGTERM"
    wait "$SDK_HOST_PID" || rc=$?
    SDK_HOST_PID=""
    [ "$rc" -eq 0 ] || sdk_fail "the host exited with code $rc after SIGTERM"
    grep -qE 'signal 15 received, shutting down' "$SDK_LOG" || sdk_fail "no shutdown line in the host's log"
    local left
    for ((i = 0; i < 50; i++)); do
        left=$(sdk_pids_under "$prefix")
        [ -z "$left" ] && return 0
        sleep 0.1
    done
    ps -o pid,comm,args -p "$(echo $left | tr ' ' ,)" >&2 || true
    sdk_fail "processes left running after the host ended: $left"
}
