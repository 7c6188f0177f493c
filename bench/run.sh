#!/usr/bin/env bash
# Builds and runs the benchmarks; prints one markdown table.
# Environment: BENCH_MIB (64), BENCH_TRIPS (10000), BENCH_IDLE_S (10),
#              BENCH_SENDS (1000), BENCH_TIMEOUT_S (60, cap per measurement),
#              BENCH_ROUNDS (5: every variant once per round, interleaved),
#              BENCH_PANE_MIB (8: receive pane),
#              BENCH_FLOOD_S (600: the window under a flood from a pty peer).
set -euo pipefail
HERE="$(cd "$(dirname "$0")" && pwd)"
ROOT="$(cd "$HERE/.." && pwd)"
BUILD="$ROOT/build-bench"

"$ROOT/scripts/install-missing.sh" g++ cmake make qt6-base-dev libgtest-dev libgmock-dev fonts-dejavu-core \
  qt6-serialport-dev libserialport-dev >&2

cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DVA_BUILD_APP=ON >&2
cmake --build "$BUILD" --target vabench bench-pane bench-flood -j2 >&2

# The receive pane and the window under a flood first (they need the window);
# their rows go into the table.
PANE_ROWS="$(mktemp)"
trap 'rm -f "$PANE_ROWS"' EXIT
echo "[vabench] receive pane" >&2
BENCH_PANE_TABLE=1 BENCH_PANE_MIB="${BENCH_PANE_MIB:-8}" QT_QPA_PLATFORM=offscreen "$BUILD/app/bench-pane" > "$PANE_ROWS" || true
echo "[vabench] the window under a flood, ${BENCH_FLOOD_S:-600} s" >&2
BENCH_FLOOD_TABLE=1 BENCH_FLOOD_S="${BENCH_FLOOD_S:-600}" QT_QPA_PLATFORM=offscreen "$BUILD/app/bench-flood" >> "$PANE_ROWS" || true

echo "## vabench results"
echo
echo "- date: $(date -u '+%Y-%m-%d %H:%M:%S UTC')"
echo "- machine: nproc=$(nproc), CPU: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//'), kernel: $(uname -srm)"
echo "- BENCH_MIB=${BENCH_MIB:-64} BENCH_TRIPS=${BENCH_TRIPS:-10000} BENCH_IDLE_S=${BENCH_IDLE_S:-10} BENCH_SENDS=${BENCH_SENDS:-1000} BENCH_TIMEOUT_S=${BENCH_TIMEOUT_S:-60} BENCH_ROUNDS=${BENCH_ROUNDS:-5} BENCH_PANE_MIB=${BENCH_PANE_MIB:-8} BENCH_FLOOD_S=${BENCH_FLOOD_S:-600}"
echo "- load at start: $(cut -d' ' -f1-3 /proc/loadavg) (shared machine)"
echo
BENCH_PANE_ROWS="$PANE_ROWS" "$BUILD/bench/vabench"
