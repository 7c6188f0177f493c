#!/usr/bin/env bash
# What zerkolin-cli monitor --reconnect costs while it waits for a device to
# come back: a pty pair (socat) is opened, taken away, and the tool's CPU
# time is read from /proc over the window. Prints one row of the benchmark
# table.
#   bench/reconnect_wait.sh PATH-TO-zerkolin-cli SECONDS
set -euo pipefail
cli=$1
seconds=$2
dir=$(mktemp -d)
trap 'kill $socat $tool 2>/dev/null || true; rm -rf "$dir"' EXIT
socat PTY,raw,echo=0,link="$dir/A" PTY,raw,echo=0,link="$dir/B" </dev/null >/dev/null 2>&1 &
socat=$!
for _ in $(seq 200); do [ -e "$dir/A" ] && break; sleep 0.05; done
"$cli" monitor "$dir/A" --reconnect </dev/null >/dev/null 2>"$dir/err" &
tool=$!
for _ in $(seq 200); do grep -q Monitoring "$dir/err" 2>/dev/null && break; sleep 0.05; done
kill $socat
wait $socat 2>/dev/null || true
for _ in $(seq 200); do grep -q "waiting for it to come back" "$dir/err" && break; sleep 0.05; done
ticks() { awk '{ print $14 + $15 }' "/proc/$tool/stat"; }
t0=$(ticks)
sleep "$seconds"
t1=$(ticks)
hz=$(getconf CLK_TCK)
pct=$(awk -v t="$((t1 - t0))" -v hz="$hz" -v s="$seconds" 'BEGIN { printf "%.4f", 100 * t / hz / s }')
ms=$(( (t1 - t0) * 1000 / hz ))
echo "| 3 | idle CPU (${seconds} s) | zerkolin-cli monitor --reconnect, waiting for its device to come back | ${pct} % of a core | | | | ${ms} ms CPU in ${seconds} s (clock ticks of 1/${hz} s) |"
