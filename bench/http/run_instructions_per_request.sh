#!/bin/bash
# Instructions the host's process runs per report, counted by callgrind:
# bench_report_http serves (--serve) under valgrind, wrk sends reports to its
# report route, and instrumentation is on only while wrk runs. Unlike a rate,
# the figure hardly moves with the machine's load, so two builds can be
# compared on a busy machine.
#
#   run_instructions_per_request.sh [BENCH_REPORT_HTTP] [SECONDS]
#
# BENCH_REPORT_HTTP defaults to build/bin/bench_report_http, SECONDS to 5.
# Needs valgrind and wrk. Prints the instructions, the requests and their
# quotient.
set -eu

bin=${1:-build/bin/bench_report_http}
secs=${2:-5}
for tool in valgrind callgrind_control wrk; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "run_instructions_per_request.sh: $tool is not installed" >&2
        exit 2
    fi
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkfifo "$work/in"
valgrind --tool=callgrind --instr-atstart=no --callgrind-out-file="$work/callgrind.out" "$bin" --serve \
    <"$work/in" >"$work/serve" 2>"$work/valgrind" &
pid=$!
# Held open until the end: the bench serves until its stdin closes.
exec 7>"$work/in"
for _ in $(seq 300); do
    grep -q "report" "$work/serve" && break
    sleep 0.2
done
url=$(grep -o 'http://[^ ]*report[^ ]*' "$work/serve" | tail -1)
if [ -z "$url" ]; then
    echo "run_instructions_per_request.sh: the bench printed no report URL" >&2
    exec 7>&-
    wait "$pid" || true
    exit 2
fi
wrk -t1 -c4 -d2s "$url" >/dev/null 2>&1 # warm-up, not counted
callgrind_control -i on "$pid" >/dev/null 2>&1
wrk -t1 -c4 -d"${secs}s" "$url" >"$work/wrk" 2>&1
callgrind_control -i off "$pid" >/dev/null 2>&1
exec 7>&-
wait "$pid"
instructions=$(grep -oE 'Collected : [0-9]+' "$work/valgrind" | grep -oE '[0-9]+')
requests=$(grep -oE '[0-9]+ requests in' "$work/wrk" | grep -oE '^[0-9]+')
echo "instructions: $instructions, requests: $requests, per request: $((instructions / requests))"
