#!/usr/bin/env bash
# Installs what is missing, builds and runs every test: the normal build,
# then AddressSanitizer + UBSan, then ThreadSanitizer.
#   scripts/test.sh            all three
#   VA_BUILDS="normal" scripts/test.sh   only some of them
#   VA_FUZZ_SECONDS=0 scripts/test.sh    skip the fuzzers (default 15 s each)
#   VA_INSTALL_STAGE=0 scripts/test.sh   skip the install stage (after the
#       normal build: cmake --install, the consumer project, the .deb
#       packages installed with apt and removed again; scripts/test-install.sh)
#   VA_WINDOWS=0 scripts/test.sh         skip the Windows stage (mingw build, suites under Wine)
#   VA_GUEST=0 scripts/test.sh           skip the guest stage (the real serial drivers in a
#       virtual machine; after the normal build, scripts/test-guest.sh)
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-missing.sh g++ cmake make libgtest-dev libgmock-dev qt6-base-dev fonts-dejavu-core python3-serial socat ser2net xvfb xauth clang libclang-rt-14-dev gdb

export QT_QPA_PLATFORM=offscreen
builds=${VA_BUILDS:-"normal address thread"}
status=0
all_passed=0
all_failed=0
for kind in $builds; do
  dir="build-$kind"
  san=""; [ "$kind" != normal ] && san="$kind"
  echo "=== $kind build ==="
  # Qt's own libraries are not built for ThreadSanitizer, which then reports
  # their internal synchronisation as races: the window is tested in the
  # normal and the AddressSanitizer builds.
  app=ON; [ "$kind" = thread ] && app=OFF
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVA_SANITIZE="$san" -DVA_BUILD_APP=$app >/dev/null
  cmake --build "$dir" -j"$(nproc)"
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
  # The long open/close run (each Close pauses 300 ms) is where races show:
  # its full thousand cycles run in the ThreadSanitizer build, two hundred
  # in the others.
  if [ "$kind" = thread ]; then export VA_LIFECYCLE_CYCLES=1000; else export VA_LIFECYCLE_CYCLES=200; fi
  log="$dir/ctest-summary.log"
  if (cd "$dir" && ctest --output-on-failure -j2 --timeout 600) | tee "$log"; then :; else status=1; fi
  summary=$(grep -E '[0-9]+ tests failed out of [0-9]+' "$log" | tail -1 || true)
  if [ -n "$summary" ]; then
    failed=$(echo "$summary" | sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\1/')
    total=$(echo "$summary" | sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\2/')
    all_failed=$((all_failed + failed)); all_passed=$((all_passed + total - failed))
  else
    status=1
  fi
done

# The install stage reuses the normal build.
install_stage=skipped
if [ "${VA_INSTALL_STAGE:-1}" != 0 ] && [[ " $builds " == *" normal "* ]]; then
  echo "=== install stage ==="
  if scripts/test-install.sh build-normal; then install_stage=passed; else install_stage=FAILED; status=1; fi
fi

# A stage's last line "<stage>: N passed, M failed" goes into the counts; a
# stage without one failed.
count_stage() {  # stage, log
  local summary
  summary=$(grep -E "^$1: [0-9]+ passed, [0-9]+ failed\$" "$2" | tail -1 || true)
  if [ -n "$summary" ]; then
    all_passed=$((all_passed + $(echo "$summary" | sed -E 's/^[a-z]+: ([0-9]+) passed.*/\1/')))
    all_failed=$((all_failed + $(echo "$summary" | sed -E 's/.* ([0-9]+) failed$/\1/')))
  else
    status=1
  fi
}

# The real drivers: a virtual machine boots with our programs from the
# normal build and runs the guest suite on its own serial ports.
if [ "${VA_GUEST:-1}" != 0 ] && [[ " $builds " == *" normal "* ]]; then
  echo "=== guest stage: real serial drivers in a virtual machine ==="
  log=build-normal/guest-summary.log
  if VA_GUEST_BUILD=build-normal scripts/test-guest.sh 2>&1 | tee "$log"; then :; else status=1; fi
  count_stage guest "$log"
fi

# Fuzzers: each runs for a bounded time on its committed corpus.
fuzz_seconds=${VA_FUZZ_SECONDS:-15}
if [ "$fuzz_seconds" != 0 ]; then
  echo "=== fuzzing, ${fuzz_seconds} s per target ==="
  fuzz/run.sh "$fuzz_seconds" || status=1
fi
# Windows: cross-built with mingw-w64, the suites run under Wine.
if [ "${VA_WINDOWS:-1}" != 0 ]; then
  echo "=== windows build, suites under Wine ==="
  mkdir -p build-windows
  log=build-windows/summary.log
  if scripts/test-windows.sh 2>&1 | tee "$log"; then :; else status=1; fi
  count_stage windows "$log"
fi

echo "tests: $all_passed passed, $all_failed failed; install stage: $install_stage"
exit $status
