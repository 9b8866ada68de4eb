#!/usr/bin/env bash
# Starts mosquitto on a free loopback port and measures, on that broker,
# 100-byte messages at QoS 0: the host's client (mqtt_bench) and mosquitto's
# own tools (mosquitto_pub -l feeding mosquitto_sub), then prints the ratio.
# The tools' round trip: a line stamped with its send time every 2 ms into
# mosquitto_pub -l, against the time mosquitto_sub prints it (%U).
#
# usage: run_mqtt_bench.sh BUILD_DIR [MESSAGES] [ROUND_TRIPS]
set -eu
build=$1
n=${2:-100000}
trips=${3:-2000}
work=$(mktemp -d)
trap 'kill "$broker" 2>/dev/null || true; rm -rf "$work"' EXIT
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\nmax_queued_messages 0\n' "$port" \
    > "$work/mosquitto.conf"
mosquitto -c "$work/mosquitto.conf" 2>/dev/null & broker=$!
for _ in $(seq 50); do (exec 3<>/dev/tcp/127.0.0.1/"$port") 2>/dev/null && break; sleep 0.1; done

"$build/bin/mqtt_bench" --port "$port" --messages "$n" --round-trips "$trips" | tee "$work/host.txt"

head -c 100 /dev/zero | tr '\0' x > "$work/line"
yes "$(cat "$work/line")" | head -n "$n" > "$work/lines"
mosquitto_sub -p "$port" -t bench/tools -C "$n" -W 60 > "$work/got" & sub=$!
sleep 0.5
start=$(date +%s.%N)
mosquitto_pub -p "$port" -t bench/tools -l < "$work/lines"
wait "$sub" || true
end=$(date +%s.%N)
got=$(wc -l < "$work/got")
tools=$(python3 -c "print(round($got / ($end - $start)))")
echo "mosquitto_pub | mosquitto_sub: $got of $n messages in $(python3 -c "print(round($end - $start, 2))") s = $tools msg/s"
host=$(sed -n 's/.* = \([0-9]*\) msg\/s.*/\1/p' "$work/host.txt")
echo "ratio, host client / mosquitto tools: $(python3 -c "print(round($host / $tools, 2))")"

# Each payload is its send time padded to 100 bytes; mosquitto_sub prints
# its own time before it.
mosquitto_sub -p "$port" -t bench/tools-rt -F '%U %p' -C "$trips" -W 60 > "$work/rt" & sub=$!
sleep 0.5
python3 - "$trips" <<'PY' | mosquitto_pub -p "$port" -t bench/tools-rt -l
import sys, time
for _ in range(int(sys.argv[1])):
    sys.stdout.write(("%.9f" % time.time()).ljust(100, "x") + "\n")
    sys.stdout.flush()
    time.sleep(0.002)
PY
wait "$sub" || true
python3 - "$work/rt" <<'PY'
import sys
us = sorted((float(a) - float(b.rstrip("x"))) * 1e6 for a, b in (l.split() for l in open(sys.argv[1]) if l.strip()))
if us:
    print("mosquitto_pub | mosquitto_sub round trip: p50 %d us, p99 %d us (%d)"
          % (us[len(us) // 2], us[min(len(us) - 1, len(us) * 99 // 100)], len(us)))
PY
