#!/bin/sh
# Log bytes from 10 s of strangers' reports against quarn-host, in three
# cases: reports for 4,000 rotating guids without a plugin at --log-level
# warning; reports for ever new guids at --log-level warning, after which a
# microservice that reports for the first time must still be accepted; and
# reports with a wrong token against --report-token at the default level.
#
#   run_report_flood.sh [BUILD_DIR] [SECONDS]
#
# BUILD_DIR defaults to ./build (quarn-host and bench_report_flood are built
# there first); SECONDS to 10. Prints, per case, the reports answered, the
# host's log in bytes and lines, its peak resident memory, and the answer to
# one report of a new guid after the flood. The machine should be otherwise
# idle.
set -eu

build=${1:-build}
seconds=${2:-10}
cmake --build "$build" --target quarn-host bench_report_flood >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home/microservices" "$work/home/plugins"
port=$((20000 + $$ % 20000))

run_case() {
    name=$1
    shift
    log="$work/$name.log"
    "$build/bin/quarn-host" --listen "127.0.0.1:$port" --home "$work/home" "$@" 2>"$log" &
    host=$!
    # Ready once the route answers (at level warning the ready line is not logged).
    tries=0
    until curl -s "http://127.0.0.1:$port/index/api/all/report" >/dev/null 2>&1; do
        tries=$((tries + 1))
        if [ $tries -gt 100 ]; then
            echo "quarn-host did not answer on port $port" >&2
            kill "$host"
            exit 1
        fi
        sleep 0.1
    done
    before=$(wc -c <"$log")
    echo "== $name (quarn-host $*)"
    "$build/bin/bench_report_flood" --port "$port" --seconds "$seconds" $CLIENT_ARGS
    after=$(wc -c <"$log")
    lines=$(wc -l <"$log")
    late=$(curl -s "http://127.0.0.1:$port/index/api/all/report?ip=127.0.0.1&port=5001&type=1&guid=late-comer")
    peak=$(grep VmHWM "/proc/$host/status" | tr -s ' \t' ' ')
    kill -TERM "$host"
    wait "$host" || true
    echo "  host log during the flood: $((after - before)) bytes; $lines lines in all; host $peak"
    echo "  a new guid after the flood: $late"
    echo "  most frequent lines (without their time):"
    cut -d' ' -f3- "$log" |
        sed 's/guid: stranger-[0-9]*/guid: stranger-N/; s/guid=stranger-[0-9]*/guid=stranger-N/; s/; [0-9]* more/; K more/' |
        sort | uniq -c | sort -rn | head -4
}

CLIENT_ARGS="--guids 4000"
run_case guids-without-plugin --log-level warning
CLIENT_ARGS="--guids 2000000000"
run_case new-guids --log-level warning
CLIENT_ARGS="--guids 4000 --token wrong"
run_case wrong-token --report-token
