#!/usr/bin/env bash
# The guest stage: the component and the tool on the kernel's real serial
# drivers. Boots a virtual machine (QEMU, software emulation, no network) on
# Debian's kernel with busybox and our programs in its initramfs, and runs
# tests/guest/test_real_drivers.cpp inside: a 16550A UART in its own
# loopback mode, a UART wired to a peer on the host through QEMU's telnet
# chardev, and a USB CDC-ACM adapter (cdc_acm over dummy_hcd) whose far end
# is the USB gadget g_serial in the same machine.
#
#   scripts/test-guest.sh               install what is missing, build, boot, test
#   VA_GUEST_BUILD=dir                  the build the programs come from (build-normal)
#   VA_GUEST_DIR=dir                    the kernel, initramfs and logs (build-guest)
#   VA_GUEST_SECONDS=n                  the machine is killed after n seconds (420)
#   VA_GUEST_FILTER=pattern             passed to the suite as --gtest_filter
#
# The machine's serial ports are its own (the host's never are): its ttyS0
# is its console (written to <dir>/console.log), ttyS1 has no backend, ttyS2
# is a telnet server on 127.0.0.1 for tests/guest/host_peer.py. The last
# line is "guest: N passed, M failed".
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${VA_GUEST_BUILD:-build-normal}
work=${VA_GUEST_DIR:-build-guest}
limit=${VA_GUEST_SECONDS:-420}
case $build in /*) ;; *) build=$root/$build ;; esac
case $work in /*) ;; *) work=$root/$work ;; esac

fail() {
  echo "test-guest.sh: $*" >&2
  echo "guest: 0 passed, 1 failed"
  exit 1
}

scripts/install-missing.sh qemu-system-x86 busybox-static cpio gzip python3 g++ cmake make libgtest-dev
t0=$(date +%s)

# ---------------------------------------------------------------------------
# Debian's kernel: the image package behind linux-image-amd64, unpacked here
# (not installed: the machine's own kernel and /boot stay as they are).
mkdir -p "$work/kernel"
pkg=$(apt-cache depends linux-image-amd64 2>/dev/null | sed -n 's/^ *Depends: \(linux-image-[0-9][^ ]*\)$/\1/p' | head -1)
[ -n "$pkg" ] || { apt-get update -qq && pkg=$(apt-cache depends linux-image-amd64 | sed -n 's/^ *Depends: \(linux-image-[0-9][^ ]*\)$/\1/p' | head -1); }
[ -n "$pkg" ] || fail "no kernel image package behind linux-image-amd64"
if [ ! -e "$work/kernel/$pkg.unpacked" ]; then
  rm -rf "$work/kernel"/*
  (cd "$work/kernel" && { apt-get download "$pkg" >/dev/null 2>&1 || { apt-get update -qq && apt-get download "$pkg"; }; }) ||
    fail "cannot download $pkg"
  dpkg-deb -x "$work/kernel"/"$pkg"_*.deb "$work/kernel/root"
  rm -f "$work/kernel"/*.deb
  touch "$work/kernel/$pkg.unpacked"
fi
vmlinuz=$(ls "$work/kernel/root/boot"/vmlinuz-* | head -1)
moddir=$(ls -d "$work/kernel/root/lib/modules"/*/kernel | head -1)

# ---------------------------------------------------------------------------
# Our programs, from the normal build.
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVA_BUILD_APP=OFF >/dev/null
fi
cmake --build "$build" -j"$(nproc)" --target test_real_drivers open_spy zerkolin-cli >/dev/null
suite=$build/tests/guest/test_real_drivers
spy=$build/tests/guest/open_spy.so
cli=$(find "$build" -name zerkolin-cli -type f -perm -u+x | head -1)
[ -x "$suite" ] && [ -f "$spy" ] && [ -x "$cli" ] || fail "the guest's programs were not built"

# ---------------------------------------------------------------------------
# The initramfs: busybox, the USB modules, our programs and the shared
# libraries they need, at the paths the loader looks for them.
rootfs=$work/rootfs
rm -rf "$rootfs"
mkdir -p "$rootfs"/{bin,lib/modules,proc,sys,dev,tmp,etc}
cp /bin/busybox "$rootfs/bin/busybox"
cp tests/guest/init "$rootfs/init"
chmod 755 "$rootfs/init"
for m in usb-common usbcore configfs udc-core libcomposite dummy_hcd u_serial usb_f_acm cdc-acm g_serial; do
  ko=$(find "$moddir" -name "$m.ko" | head -1)
  [ -n "$ko" ] || fail "module $m is not in $pkg"
  cp "$ko" "$rootfs/lib/modules/"
done
cp "$suite" "$cli" "$rootfs/bin/"
cp "$spy" "$rootfs/lib/open_spy.so"
for program in "$suite" "$cli" "$spy"; do
  for lib in $(ldd "$program" | grep -o '/[^ ]*'); do
    mkdir -p "$rootfs$(dirname "$lib")"
    cp -L "$lib" "$rootfs$lib"
  done
done
(cd "$rootfs" && find . | cpio -o -H newc --quiet | gzip -1) >"$work/initrd.gz"
echo "guest build: $(( $(date +%s) - t0 )) s ($pkg, initramfs $(( $(stat -c %s "$work/initrd.gz") / 1024 / 1024 )) MiB)"

# ---------------------------------------------------------------------------
# The machine. Every wait is bounded: it is killed after $limit seconds.
# It has no network: no network device (-net none, -nic none), and the
# guest's init refuses to run the suite if it finds any interface but lo.
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
console=$work/console.log
peerlog=$work/host-peer.log
rm -f "$console" "$peerlog"
append="console=ttyS0 quiet panic=-1 vacomm_guest=1"
[ -n "${VA_GUEST_FILTER:-}" ] && append="$append vacomm_filter=$VA_GUEST_FILTER"
t1=$(date +%s)
timeout --kill-after=10 "$limit" qemu-system-x86_64 \
  -machine pc -accel tcg,thread=multi -smp 2 -m 512 \
  -display none -monitor none -no-reboot -net none -nic none \
  -kernel "$vmlinuz" -initrd "$work/initrd.gz" -append "$append" \
  -serial "file:$console" \
  -serial null \
  -chardev "socket,id=host,host=127.0.0.1,port=$port,server=on,wait=off,telnet=on" -serial chardev:host \
  </dev/null >"$work/qemu.log" 2>&1 &
qemu=$!
python3 tests/guest/host_peer.py "$port" 60 >"$peerlog" 2>&1 &
peer=$!
status=0
wait "$qemu" || status=$?
kill "$peer" 2>/dev/null || true
wait "$peer" 2>/dev/null || true
seconds=$(( $(date +%s) - t1 ))

summary=$(grep -a -E '^guest: [0-9]+ passed, [0-9]+ failed' "$console" | tail -1 || true)
if [ -z "$summary" ]; then
  if [ "$status" = 124 ] || [ "$status" = 137 ]; then
    echo "test-guest.sh: the machine did not finish within $limit s and was killed; its console:" >&2
  else
    echo "test-guest.sh: the machine ended (status $status) without a result; its console:" >&2
  fi
  cat "$console" >&2 || true
  cat "$work/qemu.log" >&2 || true
  fail "no result from the guest"
fi
# The suite's report, then the counts.
grep -a -v -E '^guest: [0-9]+ passed' "$console" | tr -d '\r' || true
echo "guest machine: $seconds s"
passed=$(echo "$summary" | sed -E 's/^guest: ([0-9]+) passed.*/\1/')
failed=$(echo "$summary" | sed -E 's/^guest: [0-9]+ passed, ([0-9]+) failed.*/\1/')
echo "guest: $passed passed, $failed failed"
[ "$failed" = 0 ] && [ "$passed" -gt 0 ]
