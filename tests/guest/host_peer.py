#!/usr/bin/env python3
"""The host's end of the guest's UART ttyS2: QEMU's telnet chardev on
127.0.0.1. The guest suite asks for what it wants, one line at a time:

  SEND bytes   all 256 byte values in order
  SEND ff      one 0xFF
  SEND break   "abc", then after a pause a BREAK (telnet IAC BRK, which
               QEMU's UART receives as a break)
  SEND xyz     "xyz"

Usage: host_peer.py PORT SECONDS (gives up connecting after SECONDS)."""
import socket
import sys
import time

IAC, BRK = 0xFF, 0xF3
WILL, WONT, DO, DONT, SB, SE = 0xFB, 0xFC, 0xFD, 0xFE, 0xFA, 0xF0


def escaped(data):
    """Data for the telnet stream: a 0xFF goes as IAC IAC."""
    return data.replace(b"\xff", b"\xff\xff")


def connect(port, seconds):
    end = time.monotonic() + seconds
    while True:
        try:
            return socket.create_connection(("127.0.0.1", port), timeout=5)
        except OSError:
            if time.monotonic() > end:
                raise
            time.sleep(0.1)


def main():
    port, seconds = int(sys.argv[1]), float(sys.argv[2])
    s = connect(port, seconds)
    s.settimeout(None)
    line = b""
    state = "data"
    while True:
        chunk = s.recv(4096)
        if not chunk:
            return
        for b in chunk:
            # QEMU's own telnet options and commands are read and dropped.
            if state == "iac":
                state = "opt" if b in (WILL, WONT, DO, DONT) else ("sb" if b == SB else "data")
                if b == IAC:
                    line += b"\xff"
                continue
            if state == "opt":
                state = "data"
                continue
            if state == "sb":
                state = "sb-iac" if b == IAC else "sb"
                continue
            if state == "sb-iac":
                state = "data" if b == SE else "sb"
                continue
            if b == IAC:
                state = "iac"
                continue
            if b != 0x0A:
                line += bytes([b])
                continue
            request, line = line.strip().decode("ascii", "replace"), b""
            print("host peer: " + request, flush=True)
            if request == "SEND bytes":
                s.sendall(escaped(bytes(range(256))))
            elif request == "SEND ff":
                s.sendall(escaped(b"\xff"))
            elif request == "SEND break":
                s.sendall(b"abc")
                time.sleep(0.3)
                s.sendall(bytes([IAC, BRK]))
            elif request == "SEND xyz":
                s.sendall(b"xyz")


if __name__ == "__main__":
    main()
