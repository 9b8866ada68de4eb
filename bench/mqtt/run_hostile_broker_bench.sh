#!/usr/bin/env bash
# quarn-host against two brokers that break the protocol (hostile_broker.py):
# its resident memory after 25 s of QoS 2 messages that are never released,
# how many connections it makes in 13 s to a broker that closes each one
# right after accepting it, and what two hosts given one client id do in
# 10 s on mosquitto, which hands the session to each newcomer.
#
# usage: run_hostile_broker_bench.sh QUARN_HOST
set -eu
host=$1
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
mkdir -p "$work/home/microservices" "$work/home/plugins"
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"' EXIT

run() { # MODE SECONDS: starts the broker and the host; sets broker, hostpid
    python3 "$here/hostile_broker.py" "$1" "$2" > "$work/$1.out" & broker=$!
    pids+=("$broker")
    for _ in $(seq 50); do grep -q '^port' "$work/$1.out" && break; sleep 0.1; done
    port=$(awk '/^port/ {print $2}' "$work/$1.out")
    "$host" --home "$work/home" --listen 127.0.0.1:0 --mqtt "tcp://127.0.0.1:$port" > "$work/$1.log" 2>&1 &
    hostpid=$!
    pids+=("$hostpid")
}

run qos2 27
sleep 25
echo "qos2: host RSS after 25 s: $(awk '/VmRSS/ {print $2, $3}' /proc/$hostpid/status)," \
     "warnings: $(grep -c 'lost' "$work/qos2.log" || true)"
kill "$hostpid"; wait "$hostpid" 2>/dev/null || true
wait "$broker" || true

run drop 13
wait "$broker" || true
connects=$(awk '/^connects/ {n=$2} END {print n}' "$work/drop.out")
echo "drop: $connects connects in 13 s ($(( connects / 13 )) a second)," \
     "log lines: $(wc -l < "$work/drop.log"), bytes: $(wc -c < "$work/drop.log")"
kill "$hostpid"; wait "$hostpid" 2>/dev/null || true

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\n' "$port" > "$work/mosquitto.conf"
mosquitto -c "$work/mosquitto.conf" 2>/dev/null & pids+=($!)
for _ in $(seq 50); do (exec 3<>/dev/tcp/127.0.0.1/"$port") 2>/dev/null && break; sleep 0.1; done
twins=()
for i in 1 2; do
    mkdir -p "$work/twin$i/microservices" "$work/twin$i/plugins"
    QUARN_MQTT_CLIENT_ID=twin "$host" --home "$work/twin$i" --listen 127.0.0.1:0 --mqtt "tcp://127.0.0.1:$port" \
        > "$work/twin$i.log" 2>&1 & twins+=($!)
    pids+=($!)
done
sleep 10
for i in 1 2; do
    echo "one id, host $i: $(grep -c 'MQTT connected' "$work/twin$i.log" || true) connects in 10 s," \
         "$(grep -c 'lost' "$work/twin$i.log" || true) loss lines, $(wc -c < "$work/twin$i.log") bytes of log"
done
kill "${twins[@]}"; wait "${twins[@]}" 2>/dev/null || true
