#!/bin/bash
# Requests per second and latency of three servers answering the same JSON
# text, side by side in one run, with wrk:
#   nginx        return 200 '{"code":0,"msg":"success"}' (a generated config in
#                a temporary folder, on a free loopback port; keep-alive on,
#                access_log off, worker_processes = the cores the servers get)
#   bare POCO    Poco::Net::HTTPServer with 256 threads, no routing (the bare
#                server of bench_report_http)
#   report route WebApiBasic serving GET /index/api/all/report with the whole
#                work of a report (bench_report_http --serve)
# Each is run with 64 keep-alive connections, 1,000 connections and a single
# connection, all with --latency, after a one-second warm-up. It prints a
# table and the ratios against their targets:
#   report / bare POCO at 64 connections >= 1.0
#   report / nginx at 64 and at 1,000 connections >= 0.5
#   report p50 at 1 connection < 80 us
#
#   run_side_by_side.sh [BUILD_DIR]          (default ./build)
#
# Environment: DURATION (seconds per run, 10), SERVER_CPUS and WRK_CPUS (taskset
# lists; by default the servers get cores 0-3 and wrk the rest when there are 8
# or more, half each from 4, no pinning below), WRK_THREADS (default 8, or the
# wrk cores if fewer, rounded down to 1, 2 or 4: a divisor of 64 and 1,000, since
# wrk gives every thread connections/threads of them).
# Needs wrk and nginx: as root, missing ones are installed with apt-get;
# otherwise the script names them and exits 2. Exit code 0 when every target is
# met, 1 when one is missed, 2 on a run error. Run it on an otherwise idle
# machine: the figures are rates.
set -eu

build=${1:-build}
duration=${DURATION:-10}
query='/index/api/all/report?ip=127.0.0.1&port=5001&type=1&guid=bench'

die() { echo "run_side_by_side.sh: $*" >&2; exit 2; }

nginx_bin=$(command -v nginx || true)
[ -z "$nginx_bin" ] && [ -x /usr/sbin/nginx ] && nginx_bin=/usr/sbin/nginx
missing=""
command -v wrk >/dev/null 2>&1 || missing="wrk"
[ -n "$nginx_bin" ] || missing="$missing nginx"
if [ -n "$missing" ]; then
    if [ "$(id -u)" -ne 0 ]; then
        die "missing:$missing (as root: apt-get install -y$missing)"
    fi
    echo "installing:$missing"
    DEBIAN_FRONTEND=noninteractive apt-get install -y $missing >/dev/null || die "apt-get install$missing failed"
    nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
fi

cmake --build "$build" --target bench_report_http >/dev/null || die "cannot build bench_report_http in $build"
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
[ "$(ulimit -n)" -ge 2200 ] || die "open file limit $(ulimit -n) is below what 1,000 connections need on both sides"

# Cores: the servers on one set, wrk on the other, so that neither steals the
# other's time and the rates compare the servers, not the scheduler.
cores=$(nproc)
if [ -z "${SERVER_CPUS:-}" ] && [ "$cores" -ge 4 ]; then
    if [ "$cores" -ge 8 ]; then server_n=4; else server_n=$((cores / 2)); fi
    SERVER_CPUS="0-$((server_n - 1))"
    WRK_CPUS="$server_n-$((cores - 1))"
fi
if [ -n "${SERVER_CPUS:-}" ]; then
    [ -n "${WRK_CPUS:-}" ] || die "SERVER_CPUS is set but WRK_CPUS is not"
    on_servers="taskset -c $SERVER_CPUS"
    on_wrk="taskset -c $WRK_CPUS"
    server_n=$(taskset -c "$SERVER_CPUS" nproc)
    wrk_n=$(taskset -c "$WRK_CPUS" nproc)
    pinning="servers on cores $SERVER_CPUS, wrk on cores $WRK_CPUS"
else
    on_servers=""
    on_wrk=""
    server_n=$cores
    wrk_n=$cores
    pinning="not pinned: only $cores cores"
fi
if [ -z "${WRK_THREADS:-}" ]; then
    WRK_THREADS=8
    while [ "$WRK_THREADS" -gt "$wrk_n" ] && [ "$WRK_THREADS" -gt 1 ]; do WRK_THREADS=$((WRK_THREADS / 2)); done
fi
workers=$server_n

tmp=$(mktemp -d /tmp/side_by_side.XXXXXX)
serve_pid=""
nginx_pid=""
cleanup() {
    set +e
    exec 4>&- 2>/dev/null
    if [ -n "$nginx_pid" ]; then kill "$nginx_pid" 2>/dev/null; wait "$nginx_pid" 2>/dev/null; fi
    if [ -n "$serve_pid" ]; then kill "$serve_pid" 2>/dev/null; wait "$serve_pid" 2>/dev/null; fi
    rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 2' INT TERM

listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# The report route and the bare POCO server: one process that serves until
# its stdin closes (fd 4 holds the fifo open).
mkfifo "$tmp/serve.in"
$on_servers "$build/bin/bench_report_http" --serve <"$tmp/serve.in" >"$tmp/serve.out" 2>&1 &
serve_pid=$!
exec 4>"$tmp/serve.in"
for _ in $(seq 100); do
    grep -q '^bare:' "$tmp/serve.out" 2>/dev/null && break
    kill -0 "$serve_pid" 2>/dev/null || die "bench_report_http --serve failed: $(cat "$tmp/serve.out")"
    sleep 0.1
done
report_url=$(sed -n 's/^report: //p' "$tmp/serve.out")
bare_url=$(sed -n 's/^bare: *//p' "$tmp/serve.out")
[ -n "$report_url" ] && [ -n "$bare_url" ] || die "no URLs from bench_report_http --serve: $(cat "$tmp/serve.out")"

# nginx on the first free port from a random start; the config matches the
# host's keep-alive bound of 10,000 requests per connection.
mkdir -p "$tmp/nginx/logs"
port=""
for try in $(seq 20); do
    candidate=$((20000 + (RANDOM % 20000)))
    listening "$candidate" && continue
    cat >"$tmp/nginx/nginx.conf" <<EOF
worker_processes $workers;
daemon off;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/logs/error.log warn;
events { worker_connections 4096; }
http {
    access_log off;
    keepalive_timeout 65s;
    keepalive_requests 10000;
    client_body_temp_path $tmp/nginx/body;
    proxy_temp_path $tmp/nginx/proxy;
    fastcgi_temp_path $tmp/nginx/fastcgi;
    uwsgi_temp_path $tmp/nginx/uwsgi;
    scgi_temp_path $tmp/nginx/scgi;
    server {
        listen 127.0.0.1:$candidate;
        location / {
            default_type application/json;
            return 200 '{"code":0,"msg":"success"}';
        }
    }
}
EOF
    $on_servers "$nginx_bin" -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" -e "$tmp/nginx/logs/error.log" &
    nginx_pid=$!
    for _ in $(seq 50); do
        listening "$candidate" && break
        kill -0 "$nginx_pid" 2>/dev/null || break
        sleep 0.1
    done
    if kill -0 "$nginx_pid" 2>/dev/null && listening "$candidate"; then
        port=$candidate
        break
    fi
    wait "$nginx_pid" 2>/dev/null || true
    nginx_pid=""
done
[ -n "$port" ] || die "nginx did not start: $(cat "$tmp/nginx/logs/error.log" 2>/dev/null)"
nginx_url="http://127.0.0.1:$port$query"

# The same answer from all three, or the comparison means nothing.
if command -v curl >/dev/null 2>&1; then
    for url in "$nginx_url" "$bare_url" "$report_url"; do
        body=$(curl -s --max-time 5 "$url" 2>/dev/null || true)
        [ "$body" = '{"code":0,"msg":"success"}' ] || die "unexpected answer from $url: $body"
    done
fi

echo "wrk -d${duration}s --latency, $WRK_THREADS wrk threads (1 for a single connection); $pinning;" \
     "nginx worker_processes $workers; load average before: $(cut -d' ' -f1-3 /proc/loadavg)"

# One wrk run: a line "name conns req/s p50_us p99_us errors" in $tmp/results.
measure() {
    local name=$1 conns=$2 url=$3 threads=$WRK_THREADS
    [ "$conns" -lt "$threads" ] && threads=$conns
    $on_wrk wrk -t"$threads" -c"$conns" -d1s "$url" >/dev/null 2>&1 || die "wrk failed against $url"
    $on_wrk wrk -t"$threads" -c"$conns" -d"${duration}s" --latency "$url" >"$tmp/wrk.out" 2>&1 ||
        die "wrk failed against $url: $(cat "$tmp/wrk.out")"
    awk -v name="$name" -v conns="$conns" '
        function us(v,   n) {
            n = v + 0
            if (v ~ /us$/) return n
            if (v ~ /ms$/) return n * 1000
            if (v ~ /m$/) return n * 60e6
            return n * 1e6
        }
        $1 == "50%" { p50 = us($2) }
        $1 == "99%" { p99 = us($2) }
        /^Requests\/sec:/ { rps = $2 }
        /Socket errors:/ { errors += $4 + $6 + $8 + $10 }
        /Non-2xx or 3xx responses:/ { errors += $5 }
        END {
            if (rps == "") exit 1
            printf "%s %d %.0f %.1f %.1f %d\n", name, conns, rps, p50, p99, errors
        }' "$tmp/wrk.out" >>"$tmp/results" || die "no figures in the wrk output: $(cat "$tmp/wrk.out")"
    tail -n 1 "$tmp/results" | awk '{ printf "  %-12s %5d conns: %10.0f req/s  p50 %8.1f us  p99 %9.1f us  errors %d\n", $1, $2, $3, $4, $5, $6 }'
}

for conns in 64 1000 1; do
    measure nginx "$conns" "$nginx_url"
    measure bare_POCO "$conns" "$bare_url"
    measure report "$conns" "$report_url"
done

awk '
    { rps[$1, $2] = $3; p50[$1, $2] = $4; p99[$1, $2] = $5; err[$1, $2] = $6 }
    function row(name, label) {
        printf "%-13s", label
        for (i = 1; i <= 3; ++i) { c = conn[i]; printf " | %10.0f %8.1f %9.1f %5d", rps[name, c], p50[name, c], p99[name, c], err[name, c] }
        printf "\n"
    }
    function target(what, value, goal, met, unit) {
        printf "  %-36s %9.3f%s  (target %s)  %s\n", what, value, unit, goal, met ? "met" : "MISSED"
        if (!met) missed = 1
    }
    END {
        conn[1] = 64; conn[2] = 1000; conn[3] = 1
        printf "\n%-13s | %-34s | %-34s | %-34s\n", "", "64 connections", "1,000 connections", "1 connection"
        printf "%-13s", "server"
        for (i = 1; i <= 3; ++i) printf " | %10s %8s %9s %5s", "req/s", "p50 us", "p99 us", "err"
        printf "\n"
        row("nginx", "nginx"); row("bare_POCO", "bare POCO"); row("report", "report route")
        printf "\n"
        target("report / bare POCO, 64 connections", rps["report", 64] / rps["bare_POCO", 64], ">= 1.0", rps["report", 64] >= rps["bare_POCO", 64], "x")
        target("report / nginx, 64 connections", rps["report", 64] / rps["nginx", 64], ">= 0.5", rps["report", 64] >= 0.5 * rps["nginx", 64], "x")
        target("report / nginx, 1,000 connections", rps["report", 1000] / rps["nginx", 1000], ">= 0.5", rps["report", 1000] >= 0.5 * rps["nginx", 1000], "x")
        target("report p50, 1 connection", p50["report", 1], "< 80 us", p50["report", 1] < 80, " us")
        printf "(err: wrk socket errors and non-2xx answers; failed requests are not in req/s)\n"
        exit missed
    }' "$tmp/results"
