#!/usr/bin/env bash
# Builds the fuzz targets and runs each for a bounded time on a copy of its
# seed corpus (the committed corpus is left as it is).
#
#   fuzz/run.sh [seconds-per-target]      (default 30)
#
# Environment: FUZZ_BUILD_DIR (default <repo>/build-fuzz), CXX (default
# clang++). Crash reproducers are kept in $FUZZ_BUILD_DIR/artifacts.
# Exit status: 0 when every target ran its time without a finding, 1 when a
# target crashed or a check failed, 2 when the build failed or a target is
# missing.
set -u

seconds=${1:-30}
case $seconds in
  '' | *[!0-9]*) echo "usage: $0 [seconds-per-target]" >&2; exit 2 ;;
esac

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${FUZZ_BUILD_DIR:-$root/build-fuzz}
targets=(fuzz_strtoint fuzz_format fuzz_linebreaks fuzz_readlinesettings fuzz_markdecoder fuzz_rfc2217)

work=$(mktemp -d "${TMPDIR:-/tmp}/vacomm-fuzz.XXXXXX")
trap 'rm -rf "$work"' EXIT

echo "== building in $build"
if ! cmake -S "$here" -B "$build" -DCMAKE_CXX_COMPILER="${CXX:-clang++}" >"$work/configure.log" 2>&1; then
  cat "$work/configure.log" >&2
  echo "configure failed" >&2
  exit 2
fi
if ! cmake --build "$build" -j2; then
  echo "build failed" >&2
  exit 2
fi
artifacts="$build/artifacts"
mkdir -p "$artifacts"

status=0
summary=()
for t in "${targets[@]}"; do
  bin="$build/$t"
  if [[ ! -x $bin ]]; then
    summary+=("$t: NOT BUILT")
    ((status < 2)) && status=2
    continue
  fi
  corpus="$work/$t"
  mkdir -p "$corpus"
  cp "$here/corpus/$t/"* "$corpus/" 2>/dev/null
  opts=(-max_total_time="$seconds" -rss_limit_mb=2048 -timeout=30 -print_final_stats=1
        -artifact_prefix="$artifacts/$t-")
  dict="$here/${t#fuzz_}.dict"
  [[ -f $dict ]] && opts+=(-dict="$dict")
  log="$work/$t.log"
  echo "== $t (${seconds}s)"
  "$bin" "${opts[@]}" "$corpus" >"$log" 2>&1
  rc=$?
  runs=$(grep -Eo 'Done [0-9]+ runs' "$log" | tail -n 1)
  if [[ $rc -eq 0 && -n $runs ]]; then
    summary+=("$t: ok, ${runs#Done }, corpus $(ls "$corpus" | wc -l) inputs")
  else
    [[ -z $runs ]] && runs=$(grep -Eo '^#[0-9]+' "$log" | tail -n 1 | sed 's/^#/about /')
    summary+=("$t: FAILED (exit $rc) after ${runs:-? runs} runs; log tail below, reproducer in $artifacts")
    echo "---- $t log (last 60 lines)"
    tail -n 60 "$log"
    echo "----"
    status=1
  fi
done

echo "== summary"
printf '%s\n' "${summary[@]}"
exit $status
