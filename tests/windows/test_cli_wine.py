#!/usr/bin/env python3
"""zerkolin-cli.exe itself under Wine, on COM ports that scripts/test-windows.sh
maps to pseudo-terminals (it runs this inside its own mount namespace, where
every /dev/ttyS* is /dev/null, with the test-only modem shim preloaded).

  VA_WINE_CLI        the program (zerkolin-cli.exe)
  VA_WINE_PAIR       "n:path": COMn is one end of a socat pty pair whose
                     other end, path, is this test's peer
  VA_WINE_LOOP       COMn whose output comes back (socat PIPE)
  VA_WINE_SPARE      a COM number this test maps itself (reconnect)
  WINEPREFIX         the prefix; its dosdevices/comN links are the mapping

Runs: send, monitor (with --reconnect: the pty pair taken away and made
again), selftest --data-only on the loopback, list, and the console (raw
keyboard and Ctrl-C) as far as Wine shows it.
"""
import os
import pty
import re
import signal
import subprocess
import sys
import tempfile
import termios
import threading
import time
import tty
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cli"))
from test_cli import Collector  # noqa: E402  (the same reader of a running program's output)

CLI = os.environ.get("VA_WINE_CLI", "")
PAIR = os.environ.get("VA_WINE_PAIR", "")
LOOP = os.environ.get("VA_WINE_LOOP", "")
SPARE = os.environ.get("VA_WINE_SPARE", "")
PREFIX = os.environ.get("WINEPREFIX", "")


def text(b):
    return b.decode("utf-8", "replace")


def raw_tty(path):
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    tty.setraw(fd)
    return fd


def read_until(fd, pred, timeout=30):
    got = b""
    end = time.monotonic() + timeout
    while time.monotonic() < end and not pred(got):
        try:
            got += os.read(fd, 4096)
        except BlockingIOError:
            time.sleep(0.02)
    return got


def wine(*args, stdin=subprocess.DEVNULL):
    return subprocess.Popen(["wine", CLI, *args], stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def reg(*args):
    return subprocess.run(["wine", "reg", *args], capture_output=True, timeout=60)


SERIALCOMM = r"HKLM\HARDWARE\DEVICEMAP\SERIALCOMM"


class WineTool(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Where Wine keeps the COM ports it maps (as its mount manager writes
        # them for the ports it finds): ours, mapped by the runner, entered
        # the same way.
        cls.com = PAIR.split(":", 1)[0]
        cls.entries = [("Serial50", "COM" + cls.com), ("Serial70", "COM" + LOOP)]
        for name, com in cls.entries:
            reg("add", SERIALCOMM, "/v", name, "/d", com, "/f")

    @classmethod
    def tearDownClass(cls):
        for name, _ in cls.entries:
            reg("delete", SERIALCOMM, "/v", name, "/f")

    def setUp(self):
        self.assertTrue(CLI and PAIR and LOOP and SPARE and PREFIX, "run me from scripts/test-windows.sh")
        self.com, self.peer_path = PAIR.split(":", 1)
        self.procs = []

    def tearDown(self):
        for p, collectors in self.procs:
            if p.poll() is None:
                p.kill()
            p.wait()
            for c in collectors:
                c.thread.join(10)
            p.stdout.close()
            p.stderr.close()

    def start(self, *args, stdin=subprocess.DEVNULL):
        p = wine(*args, stdin=stdin)
        out, err = Collector(p.stdout), Collector(p.stderr)
        self.procs.append((p, [out, err]))
        return p, out, err

    def ended(self, p, err, timeout=30):
        try:
            return p.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.fail("the tool did not end: " + text(err.get()))

    def test_send_is_exact(self):
        peer = raw_tty(self.peer_path)
        try:
            data = bytes(range(256))
            r = subprocess.run(["wine", CLI, "send", "COM" + self.com, "--escapes",
                                "".join("\\x%02x" % b for b in data), "-b", "115200"],
                               capture_output=True, timeout=60)
            self.assertEqual(r.returncode, 0, text(r.stderr))
            self.assertEqual(text(r.stderr).strip(), "Wrote 256 bytes to COM%s (Serial50)." % self.com)
            self.assertEqual(read_until(peer, lambda g: len(g) >= 256, 10), data)
        finally:
            os.close(peer)

    def test_monitor_shows_what_arrives_and_ctrl_c_ends_it(self):
        peer = raw_tty(self.peer_path)
        try:
            p, out, err = self.start("monitor", "COM" + self.com, "--time")
            self.assertTrue(err.wait_for(lambda e: b"Monitoring COM" in e), text(err.get()))
            os.write(peer, b"ping\r\npong\r\n")
            self.assertTrue(out.wait_for(lambda o: b"pong" in o), text(out.get()) + text(err.get()))
            lines = text(out.get()).splitlines()
            self.assertEqual([re.sub(r"^\[\d\d:\d\d:\d\d\.\d{3}\] ", "", l) for l in lines], ["ping", "pong"])
            p.send_signal(signal.SIGINT)
            status = self.ended(p, err)
            print("  monitor under Wine: SIGINT ended it with status %d" % status)
            self.assertEqual(status, 0, text(err.get()))
            self.assertIn("Port closed", text(err.get()))
        finally:
            os.close(peer)

    def test_selftest_data_only_on_the_loopback(self):
        r = subprocess.run(["wine", CLI, "selftest", "COM" + LOOP, "--data-only"], capture_output=True, timeout=300)
        out = text(r.stdout)
        self.assertEqual(r.returncode, 0, out + text(r.stderr))
        rows = {l[:23].strip(): l[23:] for l in out.splitlines() if l.startswith("data ")}
        # Every rate at 8N1 comes back byte-exact; of the other frames Wine
        # takes on a pty what it can keep (a Wine difference) and the rest is
        # refused, so skipped.
        rates = [name for name in rows if name.endswith(" 8N1")]
        self.assertEqual(len(rates), 15, out)
        for name in rates:
            self.assertTrue(rows[name].startswith("ok"), name + ": " + rows[name])
        for name, rest in rows.items():
            self.assertTrue(rest.startswith("ok") or "the device does not take it" in rest, name + ": " + rest)
        self.assertRegex(out, r"All \d+ checks passed; \d+ skipped\.")

    def test_list_shows_the_com_ports(self):
        r = subprocess.run(["wine", CLI, "list"], capture_output=True, timeout=60)
        out = text(r.stdout)
        self.assertEqual(r.returncode, 0, text(r.stderr))
        print("  list under Wine:\n" + "\n".join("    " + l for l in out.splitlines()))
        self.assertRegex(out, r"(?m)^COM%s\s+serial\s+Serial50\s" % self.com)
        self.assertRegex(out, r"(?m)^COM%s\s+serial\s+Serial70\s" % LOOP)

    def test_monitor_reconnects_when_the_pair_is_made_again(self):
        work = tempfile.mkdtemp(prefix="zcli-wine-")
        a, b = os.path.join(work, "A"), os.path.join(work, "B")
        link = os.path.join(PREFIX, "dosdevices", "com" + SPARE)

        def make_pair():
            s = subprocess.Popen(["socat", "PTY,raw,echo=0,link=" + a, "PTY,raw,echo=0,link=" + b],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            end = time.monotonic() + 10
            while not (os.path.exists(a) and os.path.exists(b)):
                self.assertLess(time.monotonic(), end, "socat made no ptys")
                time.sleep(0.02)
            if os.path.lexists(link):
                os.unlink(link)
            os.symlink(os.path.realpath(a), link)
            return s

        socat = make_pair()
        try:
            peer = raw_tty(b)
            p, out, err = self.start("monitor", "COM" + SPARE, "--reconnect")
            self.assertTrue(err.wait_for(lambda e: b"Monitoring COM" in e), text(err.get()))
            os.write(peer, b"before\r\n")
            self.assertTrue(out.wait_for(lambda o: b"before" in o), text(out.get()) + text(err.get()))
            os.close(peer)
            socat.terminate()
            socat.wait()
            os.unlink(link)
            self.assertTrue(err.wait_for(lambda e: b"waiting for it to come back" in e), text(err.get()))
            socat = make_pair()
            self.assertTrue(err.wait_for(lambda e: b"is back: opened again" in e), text(err.get()))
            peer = raw_tty(b)
            os.write(peer, b"after\r\n")
            self.assertTrue(out.wait_for(lambda o: b"after" in o), text(out.get()) + text(err.get()))
            os.close(peer)
            p.send_signal(signal.SIGINT)
            self.assertEqual(self.ended(p, err), 0, text(err.get()))
        finally:
            socat.terminate()
            socat.wait()
            if os.path.lexists(link):
                os.unlink(link)

    def test_console_raw_keyboard(self):
        # A pty as the program's terminal: Wine makes a console of it.
        master, slave = pty.openpty()
        peer = raw_tty(self.peer_path)
        try:
            p, out, err = self.start("monitor", "COM" + self.com, stdin=slave)
            self.assertTrue(err.wait_for(lambda e: b"Monitoring COM" in e), text(err.get()))
            raw = b"Ctrl-T ? lists the commands" in err.get()
            print("  the console under Wine: %s" % ("raw (the keys go as typed)" if raw else "not raw"))
            # Wine takes a moment to make its console of the pty after the
            # program has started; keys typed before that are not read.
            got = b""
            for _ in range(10):
                os.write(master, b"AT\r")
                got = read_until(peer, lambda g: b"\r" in g or b"\n" in g, 3)
                if got:
                    break
            print("  typed 'AT' Enter; the port got %r" % got)
            self.assertTrue(got.startswith(b"AT"), got)
            if raw:
                os.write(master, b"\x14s")
                self.assertTrue(err.wait_for(lambda e: b"Settings: 9600 8N1" in e), text(err.get()))
                os.write(master, b"\x1d")
                self.assertEqual(self.ended(p, err), 0, text(err.get()))
        finally:
            os.close(peer)
            os.close(master)
            os.close(slave)


if __name__ == "__main__":
    unittest.main(verbosity=2)
