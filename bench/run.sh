#!/usr/bin/env bash
# Builds and runs the benchmarks; prints one markdown table.
# Environment: BENCH_MIB (64), BENCH_TRIPS (10000), BENCH_IDLE_S (10),
#              BENCH_SENDS (1000), BENCH_TIMEOUT_S (60, cap per measurement),
#              BENCH_ROUNDS (5: every variant once per round, interleaved),
#              BENCH_PANE_MIB (8: receive pane),
#              BENCH_BASE (a git revision: its component is built as well and
#              measured in the same rounds, in the columns "vs today's build"),
#              BENCH_FLOOD_S (600: the window under a flood from a pty peer),
#              BENCH_PEERS (1; 0 skips the peers stage: the window and
#              zerkolin-cli beside GtkTerm, CuteCom, tio and picocom under one
#              flood, bench/peers.py), BENCH_PEERS_S (60 s for each program),
#              BENCH_PEERS_ROUNDS (3: those seconds split in interleaved rounds),
#              BENCH_PEERS_ONLY (1: build and run the peers stage alone and
#              print its table).
set -euo pipefail
HERE="$(cd "$(dirname "$0")" && pwd)"
ROOT="$(cd "$HERE/.." && pwd)"
BUILD="$ROOT/build-bench"

"$ROOT/scripts/install-missing.sh" g++ cmake make qt6-base-dev libgtest-dev libgmock-dev fonts-dejavu-core \
  qt6-serialport-dev libserialport-dev socat >&2
PEERS=${BENCH_PEERS:-1}
[ "${BENCH_PEERS_ONLY:-0}" = 1 ] && PEERS=1
if [ "$PEERS" != 0 ]; then
  "$ROOT/scripts/install-missing.sh" gtkterm cutecom tio picocom xvfb xauth xdotool xterm python3 python3-xlib gcc \
    util-linux >&2
fi

# The build to compare with: its component, exported from git (nothing in
# the work tree changes), linked into the same benchmark programs.
BASE_SRC=""
TARGETS="vabench vabench-qtloop bench-pane bench-flood zerkolin-cli"
if [ -n "${BENCH_BASE:-}" ]; then
  BASE_SRC="$BUILD/base-src"
  rm -rf "$BASE_SRC"
  mkdir -p "$BASE_SRC"
  git -C "$ROOT" archive "$BENCH_BASE" comm platform ':(glob)app/HandOver*' | tar -x -C "$BASE_SRC"
  TARGETS="$TARGETS vabench-base vabench-qtloop-base"
  export BENCH_BASE_PROGRAM="$BUILD/bench/vabench-base"
  export BENCH_BASE_QTLOOP="$BUILD/bench/vabench-qtloop-base"
  export BENCH_BASE_NAME="$(git -C "$ROOT" rev-parse --short "$BENCH_BASE")"
fi
export BENCH_QTLOOP="$BUILD/bench/vabench-qtloop"

[ "$PEERS" != 0 ] && TARGETS="$TARGETS zerkolin"
[ "${BENCH_PEERS_ONLY:-0}" = 1 ] && TARGETS="zerkolin zerkolin-cli"

cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DVA_BUILD_APP=ON -DVA_BENCH_BASE_SRC="$BASE_SRC" >&2
# shellcheck disable=SC2086
cmake --build "$BUILD" --target $TARGETS -j2 >&2

header() {
  echo "- date: $(date -u '+%Y-%m-%d %H:%M:%S UTC')"
  echo "- machine: nproc=$(nproc), CPU: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//'), kernel: $(uname -srm)"
  echo "- build: $(git -C "$ROOT" rev-parse --short HEAD)$(git -C "$ROOT" diff --quiet HEAD -- . || echo ' with local changes')${BENCH_BASE:+, compared with $BENCH_BASE_NAME}"
}

# The peers stage alone: its rows, with the table's header, and its targets.
if [ "${BENCH_PEERS_ONLY:-0}" = 1 ]; then
  echo "[vabench] the serial terminals side by side, ${BENCH_PEERS_S:-60} s each in ${BENCH_PEERS_ROUNDS:-3} rounds" >&2
  echo "## vabench results: the serial terminals side by side"
  echo
  header
  echo "- BENCH_PEERS_S=${BENCH_PEERS_S:-60} BENCH_PEERS_ROUNDS=${BENCH_PEERS_ROUNDS:-3}"
  echo "- load at start: $(cut -d' ' -f1-3 /proc/loadavg) (shared machine)"
  echo
  /usr/bin/python3 "$HERE/peers.py" --build "$BUILD"
  echo
  echo "- load at end: $(cut -d' ' -f1-3 /proc/loadavg)"
  exit 0
fi

# The receive pane and the window under a flood first (they need the window);
# their rows go into the table.
PANE_ROWS="$(mktemp)"
PEER_ROWS="$(mktemp)"
PEER_TARGETS="$(mktemp)"
trap 'rm -f "$PANE_ROWS" "$PEER_ROWS" "$PEER_TARGETS"' EXIT
echo "[vabench] receive pane" >&2
BENCH_PANE_TABLE=1 BENCH_PANE_MIB="${BENCH_PANE_MIB:-8}" QT_QPA_PLATFORM=offscreen "$BUILD/bench/bench-pane" > "$PANE_ROWS" || true
echo "[vabench] the window under a flood, ${BENCH_FLOOD_S:-600} s" >&2
BENCH_FLOOD_TABLE=1 BENCH_FLOOD_S="${BENCH_FLOOD_S:-600}" QT_QPA_PLATFORM=offscreen "$BUILD/bench/bench-flood" >> "$PANE_ROWS" || true
echo "[vabench] zerkolin-cli waiting for a device to come back, ${BENCH_IDLE_S:-10} s" >&2
"$HERE/reconnect_wait.sh" "$BUILD/app/cli/zerkolin-cli" "${BENCH_IDLE_S:-10}" >> "$PANE_ROWS" || true
# The window and zerkolin-cli beside the other serial terminals, one program at
# a time; its rows and targets go into vabench's table.
if [ "$PEERS" != 0 ]; then
  echo "[vabench] the serial terminals side by side, ${BENCH_PEERS_S:-60} s each in ${BENCH_PEERS_ROUNDS:-3} rounds" >&2
  /usr/bin/python3 "$HERE/peers.py" --build "$BUILD" --rows "$PEER_ROWS" --targets "$PEER_TARGETS" || true
fi

echo "## vabench results"
echo
header
echo "- BENCH_MIB=${BENCH_MIB:-64} BENCH_TRIPS=${BENCH_TRIPS:-10000} BENCH_IDLE_S=${BENCH_IDLE_S:-10} BENCH_SENDS=${BENCH_SENDS:-1000} BENCH_TIMEOUT_S=${BENCH_TIMEOUT_S:-60} BENCH_ROUNDS=${BENCH_ROUNDS:-5} BENCH_PANE_MIB=${BENCH_PANE_MIB:-8} BENCH_FLOOD_S=${BENCH_FLOOD_S:-600} BENCH_PEERS=$PEERS BENCH_PEERS_S=${BENCH_PEERS_S:-60} BENCH_PEERS_ROUNDS=${BENCH_PEERS_ROUNDS:-3}"
echo "- load at start: $(cut -d' ' -f1-3 /proc/loadavg) (shared machine)"
echo
BENCH_PANE_ROWS="$PANE_ROWS" BENCH_PEERS_ROWS="$PEER_ROWS" BENCH_PEERS_TARGETS="$PEER_TARGETS" "$BUILD/bench/vabench"
echo
echo "- load at end: $(cut -d' ' -f1-3 /proc/loadavg)"
