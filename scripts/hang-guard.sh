#!/usr/bin/env bash
# Runs a test program under a time limit, so that a hang ends as a failure
# with a report rather than at CI's time limit: when the limit passes, it
# prints the stacks of every thread of the program and of the programs it
# started, then kills them and exits with 124.
#
#   scripts/hang-guard.sh SECONDS program [args...]
#
# Stacks come from gdb; a Windows program under Wine (the program is wine
# or wine64) is asked with winedbg too, which knows its Windows frames.
# Signals that end the guard (CTest's own time-out) end the program as well.
set -u
limit=$1
shift

"$@" &
child=$!

descendants() {  # pid: its children, their children, ...
  local kid
  for kid in $(pgrep -P "$1" 2>/dev/null); do
    echo "$kid"
    descendants "$kid"
  done
}

print_stacks() {
  local pid exe winpid
  for pid in $child $(descendants "$child"); do
    [ -d "/proc/$pid" ] || continue
    echo "=== stacks of process $pid: $(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | cut -c1-200)"
    if command -v gdb >/dev/null; then
      timeout 120 gdb -q -nx -batch -p "$pid" -ex "thread apply all bt" 2>&1 |
        grep -v -e '^\[New LWP' -e '^\[Thread debugging' -e '^Using host libthread_db'
    else
      echo "(gdb is not installed: no stacks)"
    fi
  done
  case "$(basename "$1")" in
    wine | wine64)
      # The Windows side: winedbg finds the program among the prefix's
      # processes by its executable's name.
      exe=$(basename "${2:-}")
      winpid=$(timeout 60 winedbg --command "info proc" 2>/dev/null | grep -F "'$exe'" | awk '{print $1}' | tr -d '=' | head -1)
      if [ -n "$winpid" ]; then
        echo "=== Windows stacks of $exe (winedbg, every process of the prefix)"
        timeout 120 winedbg --command "bt all" "0x$winpid" 2>&1
      fi
      ;;
  esac
}

hang() {
  {
    echo "HANG: '$*' still running after $limit s; the stacks of its threads follow"
    print_stacks "$@"
    echo "HANG: killing '$*'"
  } >&2
  kill -9 $child $(descendants "$child") 2>/dev/null
  wait "$child" 2>/dev/null
  exit 124
}

end_child() {
  kill -TERM $child $(descendants "$child") 2>/dev/null
  wait "$child" 2>/dev/null
  exit 143
}
trap end_child TERM INT HUP

# Whichever ends first: the program, or a sleeper that stands for the
# limit. Waiting costs nothing meanwhile.
sleep "$limit" </dev/null >/dev/null 2>&1 &
sleeper=$!
ended=""
wait -n -p ended "$child" "$sleeper"
status=$?
if [ "$ended" != "$child" ]; then
  hang "$@"
fi
kill "$sleeper" 2>/dev/null
exit $status
