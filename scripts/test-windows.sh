#!/usr/bin/env bash
# The Windows stage: cross-builds the component and its tests with mingw-w64
# and runs them under Wine.
#
#   scripts/test-windows.sh            build, then run every Windows suite
#   VA_WINDOWS_BUILD=dir               build directory (default build-windows)
#   VA_WINDOWS_SUITES="test_rtl ..."   run only these suites
#   VA_GTEST_FILTER=pattern            passed to every suite as --gtest_filter
#
# Each suite's output is kept in <build>/wine/logs.
#
# Runs, in Wine:
#   - every suite that needs no POSIX pseudo-terminal, against the virtual
#     devices, on Windows threading;
#   - the real-kernel32 suite (tests/windows) against Wine's serial driver,
#     with COM ports mapped to socat pty pairs and a pty-backed loopback.
#
# Safety. Wine maps COM1 to /dev/ttyS0, which may be the machine's console.
# So everything Wine does happens in a mount namespace of its own
# (unshare -m) in which /dev/null is bound over every serial device node,
# and the runner refuses to start unless that is so. The Wine prefix is our
# own (under the build directory); every COM link in it that we did not
# make is removed before anything runs, again after Wine's services have
# started (they recreate com1), and before every suite. The tests open only
# the COM ports mapped here, to our own ptys.
#
# Wine runs with one persistent wineserver, started here inside the
# namespace and ended here. The last line is "windows: N passed, M failed"
# (test cases).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${VA_WINDOWS_BUILD:-build-windows}
case $build in /*) ;; *) build=$root/$build ;; esac

# The suites that run under Wine: every tests/test_*.cpp that CMake builds
# for Windows, and the real-kernel32 suite.
suites() {
  local f
  if [ -n "${VA_WINDOWS_SUITES:-}" ]; then
    echo "$VA_WINDOWS_SUITES"
    return
  fi
  for f in "$build"/tests/test_*.exe; do
    basename "$f" .exe
  done
  echo zerkolin-cli  # the tool itself (tests/windows/test_cli_wine.py)
}

serial_nodes() {
  local n
  for n in /dev/ttyS* /dev/ttyUSB* /dev/ttyACM* /dev/ttyAMA* /dev/rfcomm*; do
    [ -e "$n" ] && echo "$n"
  done
  return 0
}

# ---------------------------------------------------------------------------
# Outside the namespace: install, build, then enter it.
if [ "${1:-}" != --in-namespace ]; then
  scripts/install-missing.sh g++ cmake make libgtest-dev g++-mingw-w64-x86-64-posix wine64 socat util-linux
  t0=$(date +%s)
  cmake -S . -B "$build" --toolchain cmake/mingw-w64.cmake -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVA_BUILD_APP=OFF >/dev/null
  cmake --build "$build" -j2 --target va-test-suites  # only what this stage runs
  mkdir -p "$build/wine"
  # The modem shim is a native library for the Wine process; test-only.
  cc -Wall -Wextra -O2 -shared -fPIC tests/wine/modem_shim.c -o "$build/wine/libmodemshim.so" -ldl -lpthread
  echo "windows build: $(( $(date +%s) - t0 )) s"
  exec unshare -m --propagation private "$0" --in-namespace "$(readlink /proc/self/ns/mnt)"
fi

# ---------------------------------------------------------------------------
# Inside the namespace.
refuse() {
  echo "test-windows.sh: refusing to run Wine: $*" >&2
  exit 2
}

# Our own namespace: not the one we were started from, nor our caller's.
own_ns=$(readlink /proc/self/ns/mnt)
[ -n "${2:-}" ] && [ "$own_ns" != "$2" ] && [ "$own_ns" != "$(readlink /proc/$PPID/ns/mnt)" ] ||
  refuse "not in a mount namespace of its own (run scripts/test-windows.sh without arguments)"
for node in $(serial_nodes); do
  mount --bind /dev/null "$node"
done
null_id=$(stat -L -c '%t:%T' /dev/null)
for node in $(serial_nodes); do
  [ -c "$node" ] && [ "$(stat -L -c '%t:%T' "$node")" = "$null_id" ] || refuse "$node is not /dev/null here"
done
echo "serial device nodes in this namespace: $(serial_nodes | wc -l), all /dev/null"

export WINEPREFIX=$build/wine/prefix
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml,winemenubuilder.exe="
unset DISPLAY WAYLAND_DISPLAY
while read -r var; do unset "$var"; done < <(env | sed -n 's/^\(VACOMM_[A-Z0-9_]*\)=.*/\1/p')
mkdir -p "$WINEPREFIX"

work=$(mktemp -d "${TMPDIR:-/tmp}/vacomm-wine.XXXXXX")
server_pid=""
socat_pids=()
prefix_processes() {  # the Wine processes of our prefix (all started here), but the server
  grep -lz "^WINEPREFIX=$WINEPREFIX\$" /proc/[0-9]*/environ 2>/dev/null | cut -d/ -f3 |
    grep -vx -e "$$" -e "${server_pid:-0}" || true
}
cleanup() {
  local pid
  for pid in "${socat_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in $(prefix_processes); do kill -9 "$pid" 2>/dev/null || true; done
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 143' TERM INT

# Our COM links: the only ones allowed in the prefix.
declare -A mapped=()
remove_stray_com_links() {
  local link name
  for link in "$WINEPREFIX"/dosdevices/com*; do
    [ -e "$link" ] || [ -L "$link" ] || continue
    name=$(basename "$link")
    if [ -z "${mapped[$name]:-}" ] || [ "$(readlink "$link")" != "${mapped[$name]}" ]; then
      rm -f "$link"
    fi
  done
}
check_com_links() {
  local link name
  remove_stray_com_links
  # Wine's mount manager rewrites the COM links whenever its services start
  # (a debugger that attaches starts them too): put ours back.
  for name in "${!mapped[@]}"; do
    [ "$(readlink "$WINEPREFIX/dosdevices/$name" 2>/dev/null)" = "${mapped[$name]}" ] ||
      ln -sfn "${mapped[$name]}" "$WINEPREFIX/dosdevices/$name"
  done
  for link in "$WINEPREFIX"/dosdevices/com*; do
    [ -L "$link" ] || continue
    name=$(basename "$link")
    [ "$(readlink "$link")" = "${mapped[$name]:-}" ] || refuse "unexpected COM link $name"
  done
}

[ -d "$WINEPREFIX/dosdevices" ] && remove_stray_com_links
# The persistent server, started here so that it lives in this namespace
# (it opens the devices): it must not find another one for this prefix.
wineserver -p -f &
server_pid=$!
sleep 0.5
kill -0 "$server_pid" 2>/dev/null || refuse "another wineserver serves $WINEPREFIX"
[ "$(readlink /proc/$server_pid/ns/mnt)" = "$(readlink /proc/self/ns/mnt)" ] || refuse "wineserver outside the namespace"
t0=$(date +%s)
wine wineboot --init >/dev/null 2>&1 || true
remove_stray_com_links
echo "wine prefix ready: $(( $(date +%s) - t0 )) s ($(wine --version))"

# ---------------------------------------------------------------------------
# COM ports of our own: a socat pty pair (COM5 <-> COM12, a number that
# needs the \\.\ form) and a loopback (COM7: what is sent comes back).
start_socat() {  # socat's addresses; its output goes to the log
  socat -d "$@" </dev/null >>"$work/socat.log" 2>&1 &
  socat_pids+=($!)
}
wait_links() {
  local link ok
  for _ in $(seq 100); do
    ok=1
    for link in "$@"; do [ -L "$link" ] || ok=0; done
    [ $ok = 1 ] && return 0
    sleep 0.05
  done
  refuse "socat made no pty for $*"
}
map_com() {  # comN, pty
  mapped[$1]=$2
  ln -sfn "$2" "$WINEPREFIX/dosdevices/$1"
}
start_socat pty,raw,echo=0,link="$work/pairA" pty,raw,echo=0,link="$work/pairB"
start_socat pty,raw,echo=0,link="$work/loop" PIPE
wait_links "$work/pairA" "$work/pairB" "$work/loop"
map_com com5 "$(readlink -f "$work/pairA")"
map_com com12 "$(readlink -f "$work/pairB")"
map_com com7 "$(readlink -f "$work/loop")"
check_com_links
for name in "${!mapped[@]}"; do echo "  $name -> ${mapped[$name]}"; done

# ---------------------------------------------------------------------------
passed=0
failed=0
status=0
logs=$build/wine/logs
mkdir -p "$logs"
run_suite() {  # label, suite, gtest filter or "", then environment assignments
  local label=$1 name=$2 filter=${VA_GTEST_FILTER:-$3} log=$logs/$(echo "$1" | tr -cs "a-zA-Z0-9_\n" "_").log t=$(date +%s%N)
  shift 3
  check_com_links
  # A suite that hangs ends after 10 minutes with the stacks of its threads.
  if env "$@" "$root/scripts/hang-guard.sh" 600 wine "$build/tests/$name.exe" ${filter:+--gtest_filter="$filter"} \
    </dev/null >"$log" 2>&1; then
    :
  else
    status=1
  fi
  local p f
  p=$(sed -n 's/^\[  PASSED  \] \([0-9]*\) tests\?\..*/\1/p' "$log" | tail -1)
  f=$(sed -n 's/^\[  FAILED  \] \([0-9]*\) tests\?, listed below:.*/\1/p' "$log" | tail -1)
  passed=$((passed + ${p:-0}))
  failed=$((failed + ${f:-0}))
  if [ -z "$p" ] && [ -z "$f" ]; then failed=$((failed + 1)); status=1; fi
  local ms=$(( ($(date +%s%N) - t) / 1000000 ))
  printf '%-36s %4s passed %3s failed  %3d.%d s\n' "$label" "${p:-?}" "${f:-0}" $((ms / 1000)) $((ms % 1000 / 100))
  if [ -n "$f" ] || [ -z "$p" ]; then
    grep -E '^\[  FAILED  \]|Failure|error:|WATCHDOG|HANG' "$log" | head -40 || true
  fi
  grep -E '^  (CPU|moved|idle|Wine|rates|bytes reported|waits ending)' "$log" || true
}

# The tool itself, run by a Python test with peers on the ptys' other ends.
run_tool_tests() {
  local log=$logs/zerkolin-cli.log t=$(date +%s%N)
  check_com_links
  if env LD_PRELOAD="$shim" VA_WINE_CLI="$build/app/cli/zerkolin-cli.exe" \
    VA_WINE_PAIR="5:$(readlink -f "$work/pairB")" VA_WINE_LOOP=7 VA_WINE_SPARE=9 \
    "$root/scripts/hang-guard.sh" 600 python3 "$root/tests/windows/test_cli_wine.py" </dev/null >"$log" 2>&1; then
    :
  else
    status=1
  fi
  local p f ran bad
  ran=$(sed -n 's/^Ran \([0-9]*\) tests\? in .*/\1/p' "$log" | tail -1)
  # "FAILED (failures=1, errors=2)": what did not pass.
  bad=$(sed -n 's/^FAILED (\(.*\))$/\1/p' "$log" | tail -1 | tr -c '0-9\n' ' ' | awk '{ for (i = 1; i <= NF; i++) n += $i } END { print n + 0 }')
  f=${bad:-0}
  p=$(( ${ran:-0} - f ))
  grep -q -E '^(OK|FAILED)' "$log" || { f=$((f + 1)); status=1; }
  passed=$((passed + p))
  failed=$((failed + f))
  local ms=$(( ($(date +%s%N) - t) / 1000000 ))
  printf '%-36s %4s passed %3s failed  %3d.%d s\n' "zerkolin-cli.exe" "$p" "$f" $((ms / 1000)) $((ms % 1000 / 100))
  grep -E '^  ' "$log" || true
  if [ "$f" != 0 ]; then grep -E -A12 '^(FAIL|ERROR):|HANG' "$log" | head -60 || true; fi
  remove_stray_com_links
}

shim=$build/wine/libmodemshim.so
for name in $(suites); do
  case $name in
    zerkolin-cli)
      run_tool_tests ;;
    test_kernel32_serial)
      # Twice: with the test-only modem shim (the ptys then look like
      # ports with a live cable), and without it, where Wine's driver
      # cannot watch the lines.
      # Each case runs in the mode it is for and is skipped in the other.
      ports=(VA_KERNEL32_PAIR=5,12 VA_KERNEL32_LOOP=7)
      run_suite "$name (modem shim)" "$name" "" "${ports[@]}" VA_KERNEL32_MODEM_LINES=emulated LD_PRELOAD="$shim"
      run_suite "$name (no modem lines)" "$name" "" "${ports[@]}" VA_KERNEL32_MODEM_LINES=none ;;
    test_lifecycle_threads)
      # Each open/close cycle pauses 300 ms in Close: 100 cycles here (the
      # POSIX builds run 1000).
      run_suite "$name" "$name" "" VA_LIFECYCLE_CYCLES=100 ;;
    *)
      run_suite "$name" "$name" "" ;;
  esac
done

echo "windows: $passed passed, $failed failed"
exit $status
