#!/bin/sh
# A program that starts a daemon in a session of its own (which keeps the
# supervisor's mark) and exits, under quarn-host with its output captured:
# prints, once a second, the host's open descriptors and how many of the
# daemons still run, then stops the host and says what outlived it.
#
#   bench/supervisor/daemon_crash_loop.sh [HOST] [SECONDS] [PROGRAMS]
#
# HOST defaults to build/bin/quarn-host, SECONDS to 20, PROGRAMS (copies of
# the program, each crash-looping) to 1. Linux only. Touches only the
# processes it started: the daemons write their pids to a file of its own.
set -eu

host=${1:-build/bin/quarn-host}
seconds=${2:-20}
programs=${3:-1}
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
mkdir "$home/microservices" "$home/logs"
pids="$home/daemons.pids"
: > "$pids"
i=0
while [ "$i" -lt "$programs" ]; do
    cat > "$home/microservices/daemonizer-$i" <<EOF
#!/bin/sh
setsid sh -c 'echo \$\$ >> "$pids"; exec sleep 600' &
exit 1
EOF
    chmod +x "$home/microservices/daemonizer-$i"
    i=$((i + 1))
done

# The daemons that still run (a zombie has ended), without a process per pid.
running() {
    n=0
    while read -r pid; do
        if [ -r "/proc/$pid/stat" ]; then
            state=$(cut -d')' -f2 "/proc/$pid/stat" 2>/dev/null | cut -c2)
            [ "$state" = Z ] || [ -z "$state" ] || n=$((n + 1))
        fi
    done < "$pids"
    echo "$n"
}

"$host" --home "$home" --listen 127.0.0.1:0 --output-dir "$home/logs" --stop-grace 0 \
    --log-level "${LOG_LEVEL:-warning}" 2> "$home/host.log" &
hostpid=$!
sleep 1
echo "second descriptors daemons-running daemons-started"
begin=$(date +%s)
t=0
while [ "$t" -lt "$seconds" ]; do
    sleep 1
    t=$(($(date +%s) - begin))
    fds=$(ls "/proc/$hostpid/fd" | wc -l)
    echo "$t $fds $(running) $(wc -l < "$pids")"
done
cpu=$(awk '{print $14 + $15}' "/proc/$hostpid/stat")
echo "host CPU ticks ($(getconf CLK_TCK)/s) over the run: $cpu"
kill -TERM "$hostpid"
wait "$hostpid" || true
sleep 1
echo "after the stop: $(running) daemons running"
echo "sweeps that ended something: $(grep -c "left behind by exited microservices" "$home/host.log" || true)"
# What the run leaves is ended here, by pid.
while read -r pid; do
    kill -KILL "$pid" 2>/dev/null || true
done < "$pids"
