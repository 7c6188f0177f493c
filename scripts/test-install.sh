#!/usr/bin/env bash
# The install stage of the test command, on a build directory that is
# configured and built already (default build-normal):
#   1. cmake --install into a temporary prefix; the files are where they
#      belong, the component's private headers are not there;
#   2. tests/consumer, a separate project, is built against that prefix with
#      find_package(VaComm) and once more with pkg-config, and run;
#   3. cpack -G DEB makes the Debian packages; dpkg-deb -I/-c show them;
#      apt installs them on this machine, zerkolin runs offscreen for a
#      moment, zerkolin-cli --help when it is there, the consumer builds
#      against /usr; then apt removes them again.
# Packages of the same names installed before are left alone: step 3 is
# then skipped with a note.
#   scripts/test-install.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$(cd "${1:-build-normal}" && pwd)
started=$(date +%s)

scripts/install-missing.sh pkg-config dpkg-dev desktop-file-utils

tmp=$(mktemp -d)
chmod 755 "$tmp"  # apt reads the packages from here as its own user
installed_here=()
cleanup() {
  if [ ${#installed_here[@]} -gt 0 ]; then
    echo "--- removing ${installed_here[*]}"
    $SUDO env DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq "${installed_here[@]}" >/dev/null || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT
SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"

fail() { echo "install stage: FAILED: $*" >&2; exit 1; }

# ---- 1. cmake --install ----
prefix="$tmp/prefix"
echo "--- cmake --install $build --prefix $prefix"
cmake --install "$build" --prefix "$prefix" >"$tmp/install.log"
libdir=$(cd "$prefix" && dirname "$(find . -name libvacomm.a | head -1)")
libdir=${libdir#./}
[ -n "$libdir" ] || fail "libvacomm.a not installed"
expect=(bin/zerkolin share/man/man1/zerkolin.1 share/applications/zerkolin.desktop
  include/vacomm/VaComm.h include/vacomm/threads.h include/vacomm/win32.h
  "$libdir/libvacomm.a" "$libdir/libvacomm-platform.a" "$libdir/pkgconfig/vacomm.pc"
  "$libdir/cmake/VaComm/VaCommConfig.cmake" "$libdir/cmake/VaComm/VaCommConfigVersion.cmake")
for size in 16 22 24 32 48 64 128 256; do expect+=("share/icons/hicolor/${size}x${size}/apps/zerkolin.png"); done
if cmake --build "$build" --target help 2>/dev/null | grep -qx '\.\.\. zerkolin-cli'; then
  expect+=(bin/zerkolin-cli)
  [ -f docs/zerkolin-cli.1 ] && expect+=(share/man/man1/zerkolin-cli.1)
fi
for f in "${expect[@]}"; do [ -e "$prefix/$f" ] || fail "not installed: $f"; done
for f in kernel.h comm_port.h serial_device.h virtual_device.h dcb_flags.h tty_termios.h; do
  [ ! -e "$prefix/include/vacomm/$f" ] || fail "private header installed: $f"
done
for size in 16 22 24 32 48 64 128 256; do
  # A PNG's width and height are the two big-endian words at offset 16.
  got=$(python3 -c 'import struct,sys; d=open(sys.argv[1],"rb").read(24); print("%dx%d" % struct.unpack(">II", d[16:24]) if d[:8]==b"\x89PNG\r\n\x1a\n" else "none")' \
    "$prefix/share/icons/hicolor/${size}x${size}/apps/zerkolin.png")
  [ "$got" = "${size}x${size}" ] || fail "icon ${size}x${size} is a PNG of $got"
done
desktop-file-validate "$prefix/share/applications/zerkolin.desktop"
if command -v man >/dev/null; then
  man -l "$prefix/share/man/man1/zerkolin.1" >/dev/null 2>"$tmp/man.err" || fail "man page: $(cat "$tmp/man.err")"
  [ ! -s "$tmp/man.err" ] || fail "man page: $(cat "$tmp/man.err")"
fi
echo "installed $(find "$prefix" -type f | wc -l) files under $prefix (libdir $libdir)"

# ---- 2. the consumer project against the prefix ----
echo "--- tests/consumer with find_package(VaComm), CMAKE_PREFIX_PATH=$prefix"
cmake -S tests/consumer -B "$tmp/consumer" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$tmp/consumer" -j2 >"$tmp/consumer.log" || { cat "$tmp/consumer.log"; fail "consumer build"; }
"$tmp/consumer/consumer"
echo "--- tests/consumer with pkg-config"
flags=$(PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig" pkg-config --cflags --libs vacomm)
echo "pkg-config --cflags --libs vacomm: $flags"
# shellcheck disable=SC2086
c++ -std=c++20 -Wall -Wextra -Werror tests/consumer/main.cpp $flags -o "$tmp/consumer-pc"
"$tmp/consumer-pc"

# ---- 3. the Debian packages ----
echo "--- cpack -G DEB"
(cd "$build" && cpack -G DEB -B "$tmp/deb" >"$tmp/cpack.log") || { cat "$tmp/cpack.log"; fail "cpack"; }
debs=("$tmp"/deb/*.deb)
for deb in "${debs[@]}"; do
  echo "=== dpkg-deb -I $(basename "$deb")"
  dpkg-deb -I "$deb"
  echo "=== dpkg-deb -c $(basename "$deb")"
  dpkg-deb -c "$deb"
done
names=()
for deb in "${debs[@]}"; do names+=("$(dpkg-deb -f "$deb" Package)"); done
for n in "${names[@]}"; do
  if dpkg-query -W -f='${Status}' "$n" 2>/dev/null | grep -q "install ok installed"; then
    echo "--- $n is installed on this machine already: not installing the new packages over it"
    echo "install stage: passed without apt in $(( $(date +%s) - started )) s"
    exit 0
  fi
done
dpkg-deb -f "$tmp"/deb/zerkolin_*.deb Depends | grep -q 'libqt6widgets6' || fail "zerkolin does not depend on libqt6widgets6"

echo "--- apt-get install ${debs[*]##*/}"
installed_here=("${names[@]}")
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${debs[@]}" >"$tmp/apt.log" 2>&1 ||
  { cat "$tmp/apt.log"; fail "apt-get install"; }
exec_line=$(grep '^Exec=' /usr/share/applications/zerkolin.desktop | cut -d= -f2-)
program=$(command -v "${exec_line%% *}") || fail "the desktop entry's Exec=$exec_line is not on PATH"
echo "desktop entry starts: $program"
for size in 16 48 256; do [ -f "/usr/share/icons/hicolor/${size}x${size}/apps/zerkolin.png" ] || fail "icon $size missing"; done
# It starts and keeps running until it is ended (timeout's 124).
set +e
(cd /tmp && env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=offscreen VACOMM_COM1=loop timeout 3 "$program" 2>"$tmp/run.err")
rc=$?
set -e
grep -v '^This plugin does not support\|^QStandardPaths' "$tmp/run.err" || true
[ $rc -eq 124 ] || fail "zerkolin offscreen ended with status $rc instead of running"
echo "zerkolin ran offscreen for 3 s"
set +e
env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$program" 2>"$tmp/nodisplay.err"
rc=$?
set -e
[ $rc -eq 1 ] && grep -q 'QT_QPA_PLATFORM=offscreen' "$tmp/nodisplay.err" || fail "without a display: status $rc"
echo "zerkolin without a display: status 1 and the message"
if command -v zerkolin-cli >/dev/null; then
  zerkolin-cli --help >"$tmp/cli.out" || fail "zerkolin-cli --help"
  head -3 "$tmp/cli.out"
fi
[ -f /usr/share/man/man1/zerkolin.1 ] || fail "man page not installed"
echo "--- tests/consumer against /usr"
cmake -S "$root/tests/consumer" -B "$tmp/consumer-usr" >/dev/null
cmake --build "$tmp/consumer-usr" -j2 >"$tmp/consumer-usr.log" || { cat "$tmp/consumer-usr.log"; fail "consumer build against /usr"; }
"$tmp/consumer-usr/consumer"

echo "--- apt-get remove ${names[*]}"
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq "${names[@]}" >/dev/null
installed_here=()
[ ! -e /usr/bin/zerkolin ] || fail "/usr/bin/zerkolin still there after removal"
echo "install stage: passed in $(( $(date +%s) - started )) s"
