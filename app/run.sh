#!/usr/bin/env bash
# Builds the serial port test window and starts it.
#
# COM1 to COM4 are mapped to devices through VACOMM_COM1 .. VACOMM_COM4:
#   VACOMM_COM1=/dev/ttyUSB0   a real port (any tty path)
#   VACOMM_COM1=loop           the built-in loopback plug (what COM1 gets
#                              here when VACOMM_COM1 is not set)
#   VACOMM_COM2=pair1a         one end of a built-in null-modem cable
# A COMn left unmapped is /dev/ttyS<n-1>. VACOMM_BUILD_DIR picks another
# build directory than build/.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-missing.sh g++ cmake make qt6-base-dev libgtest-dev libgmock-dev fonts-dejavu-core

build="${VACOMM_BUILD_DIR:-build}"
cmake -S . -B "$build" -DVA_BUILD_APP=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target zerkolin

export VACOMM_COM1="${VACOMM_COM1:-loop}"
exec "$build/app/zerkolin"
