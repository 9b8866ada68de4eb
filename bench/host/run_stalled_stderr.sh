#!/bin/sh
# How long reports take while the reader of quarn-host's stderr does not
# keep up. The host runs with --output-dir -, so that a chatty microservice's
# lines go onto its stderr as well; its stderr is a pipe whose reader takes
# READ_BYTES bytes every READ_PAUSE seconds (0 bytes: it never reads). One
# report at a time is sent with curl (at most 5 s each) and the time of each
# answer recorded; the median, the slowest and the unanswered ones are
# printed, then the time the host takes to exit on SIGTERM.
#
#   run_stalled_stderr.sh [BUILD_DIR] [REPORTS] [READ_BYTES] [READ_PAUSE]
#
# Defaults: build, 50 reports, 0 bytes (a reader that never reads), 0.1 s.
# Needs curl and python3. Leaves nothing running: the host and the reader
# are ended by their pids, the host's programs by the host's own stop.
set -eu

build=${1:-build}
reports=${2:-50}
read_bytes=${3:-0}
read_pause=${4:-0.1}
host=$build/bin/quarn-host
[ -x "$host" ] || { echo "run_stalled_stderr.sh: no $host (build it first)" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home/microservices"
# Some 10,000 lines a second, as a program that logs every request at load.
cat > "$work/home/microservices/chatty" <<'SCRIPT'
#!/bin/sh
exec python3 -c '
import sys, time
n = 0
while True:
    for _ in range(100):
        n += 1
        sys.stdout.write("request %d served in 0.4 ms, status 200, a line of ordinary length\n" % n)
    sys.stdout.flush()
    time.sleep(0.01)
'
SCRIPT
chmod +x "$work/home/microservices/chatty"
mkfifo "$work/stderr"
python3 - "$work/stderr" "$read_bytes" "$read_pause" > "$work/seen" <<'READER' &
import sys, time
path, size, pause = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
with open(path, "rb", buffering=0) as pipe:
    first = b""
    # The start-up lines, to learn the port; then the pace asked for.
    while b"ready, reports to" not in first:
        chunk = pipe.read(4096)
        if not chunk:
            sys.exit(0)
        first += chunk
    port = first.split(b"listening on 127.0.0.1:")[1].split(b",")[0].decode()
    print(port, flush=True)
    while True:
        if size == 0:
            time.sleep(3600)
            continue
        if not pipe.read(size):
            break
        time.sleep(pause)
READER
reader=$!
"$host" --home "$work/home" --listen 127.0.0.1:0 --output-dir - --stop-grace 0 2> "$work/stderr" &
hostpid=$!
i=0
while [ ! -s "$work/seen" ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done
port=$(head -1 "$work/seen")
[ -n "$port" ] || { echo "run_stalled_stderr.sh: the host did not get ready" >&2; kill "$hostpid" "$reader"; exit 1; }
sleep 2 # the pipe and whatever the host queues fill meanwhile
n=0
: > "$work/times"
while [ $n -lt "$reports" ]; do
    curl -s -o /dev/null -m 5 -w '%{http_code} %{time_total}\n' \
        "http://127.0.0.1:$port/index/api/all/report?ip=127.0.0.1&port=5001&type=1&guid=bench-$n" \
        >> "$work/times" || true
    n=$((n+1))
done
start=$(date +%s.%N)
kill -TERM "$hostpid"
stopped=yes
i=0
while kill -0 "$hostpid" 2>/dev/null; do
    sleep 0.05
    i=$((i+1))
    if [ $i -gt 600 ]; then stopped=no; kill -KILL "$hostpid"; break; fi
done
wait "$hostpid" 2>/dev/null && code=0 || code=$?
end=$(date +%s.%N)
kill "$reader" 2>/dev/null || true
python3 - "$work/times" "$start" "$end" "$stopped" "$code" <<'SUMMARY'
import sys
rows = [l.split() for l in open(sys.argv[1]) if l.strip()]
answered = sorted(float(t) * 1000 for c, t in rows if c == "200")
lost = len(rows) - len(answered)
mid = answered[len(answered) // 2] if answered else float("nan")
top = answered[-1] if answered else float("nan")
print("reports: %d answered, %d not within 5 s; median %.1f ms, slowest %.1f ms" % (len(answered), lost, mid, top))
stop = (float(sys.argv[3]) - float(sys.argv[2])) * 1000
print("stop on SIGTERM: %s after %.0f ms, exit %s" % ("exited" if sys.argv[4] == "yes" else "killed, still running", stop, sys.argv[5]))
SUMMARY
