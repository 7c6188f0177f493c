#!/usr/bin/env bash
# Builds and runs the benchmarks; prints one markdown table.
# Environment: BENCH_MIB (64), BENCH_TRIPS (10000), BENCH_IDLE_S (10),
#              BENCH_SENDS (1000), BENCH_TIMEOUT_S (60, cap per measurement),
#              BENCH_ROUNDS (5: every variant once per round, interleaved).
set -euo pipefail
HERE="$(cd "$(dirname "$0")" && pwd)"
ROOT="$(cd "$HERE/.." && pwd)"
BUILD="$ROOT/build-bench"

"$ROOT/scripts/install-missing.sh" qt6-serialport-dev libserialport-dev >&2

cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DVA_BUILD_APP=OFF >&2
cmake --build "$BUILD" --target vabench -j2 >&2

echo "## vabench results"
echo
echo "- date: $(date -u '+%Y-%m-%d %H:%M:%S UTC')"
echo "- machine: nproc=$(nproc), CPU: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//'), kernel: $(uname -srm)"
echo "- BENCH_MIB=${BENCH_MIB:-64} BENCH_TRIPS=${BENCH_TRIPS:-10000} BENCH_IDLE_S=${BENCH_IDLE_S:-10} BENCH_SENDS=${BENCH_SENDS:-1000} BENCH_TIMEOUT_S=${BENCH_TIMEOUT_S:-60} BENCH_ROUNDS=${BENCH_ROUNDS:-5}"
echo "- load at start: $(cut -d' ' -f1-3 /proc/loadavg) (shared machine)"
echo
exec "$BUILD/bench/vabench"
