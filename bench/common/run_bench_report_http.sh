#!/bin/sh
# Runs bench_report_http: wrk against the report route and against a bare
# POCO server with the same settings, in one process, and prints both rates
# and their ratio.
#
#   run_bench_report_http.sh [BUILD_DIR] [-- bench options]
#
# BUILD_DIR defaults to ./build; the program is built there first. Options
# after "--" go to the program (see the head of bench_report_http.cpp), e.g.
#   run_bench_report_http.sh build -- --rounds 3
#   run_bench_report_http.sh build -- --log-level error
# The machine should be otherwise idle: the figures are rates.
set -eu

build=build
if [ $# -gt 0 ] && [ "$1" != "--" ]; then
    build=$1
    shift
fi
if [ $# -gt 0 ] && [ "$1" = "--" ]; then
    shift
fi

if ! command -v wrk >/dev/null 2>&1; then
    echo "run_bench_report_http.sh: wrk is not installed (apt-get install -y wrk)" >&2
    exit 2
fi
cmake --build "$build" --target bench_report_http >/dev/null
exec "$build/bin/bench_report_http" "$@"
