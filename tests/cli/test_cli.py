#!/usr/bin/env python3
"""zerkolin-cli end to end.

Runs the program itself: its arguments and help, the self-test on the
built-in devices, the device list on a fake sysfs and /dev tree, and monitor
and send against a pyserial peer on a socat pty pair (bytes exact both ways,
the hex view exact, time stamps, the keyboard in raw mode with the escape
key, Ctrl-C, a busy port, the exit when the pty goes away).

Usage: test_cli.py PATH-TO-zerkolin-cli [unittest arguments]
"""
import json
import os
import pty
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import termios
import threading
import time
import unittest
import warnings

CLI = None
# Time limits are generous; sanitizer builds take several times longer.
SLOW = 3

try:
    import serial  # pyserial, Debian's python3-serial
except ImportError:  # pragma: no cover
    serial = None

HAVE_PEER = serial is not None and shutil.which("socat") is not None


def run(*args, input=b"", env=None, timeout=60 * SLOW):
    return subprocess.run([CLI, *args], input=input, capture_output=True, timeout=timeout, env=env)


def text(b):
    return b.decode("utf-8", "replace")


class Collector:
    """Reads a stream of a running program on a thread of its own."""

    def __init__(self, stream):
        self.data = b""
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self._run, args=(stream,), daemon=True)
        self.thread.start()

    def _run(self, stream):
        while True:
            chunk = os.read(stream.fileno(), 65536)
            if not chunk:
                return
            with self.lock:
                self.data += chunk

    def get(self):
        with self.lock:
            return self.data

    def wait_for(self, pred, timeout=10 * SLOW):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if pred(self.get()):
                return True
            time.sleep(0.02)
        return pred(self.get())

    def quiet(self, seconds, timeout=20 * SLOW):
        """Waits until nothing new has come for the given seconds."""
        end = time.monotonic() + timeout
        seen, since = self.get(), time.monotonic()
        while time.monotonic() < end:
            time.sleep(0.05)
            now = self.get()
            if now != seen:
                seen, since = now, time.monotonic()
            elif time.monotonic() - since >= seconds:
                return True
        return False


def hexdump_rows(data, offset=0):
    """Rows as hexdump -C writes them, for the comparison."""
    rows = []
    for start in range(0, len(data), 16):
        chunk = data[start:start + 16]
        cells = ["%02x" % b for b in chunk] + ["  "] * (16 - len(chunk))
        left, right = " ".join(cells[:8]), " ".join(cells[8:])
        chars = "".join(chr(b) if 0x20 <= b < 0x7F else "." for b in chunk)
        rows.append("%08x  %s  %s  |%s|" % (offset + start, left, right, chars))
    return rows


class Arguments(unittest.TestCase):
    def test_bad_values_are_refused_before_anything_is_opened(self):
        # The device does not exist: had it been opened first, the message
        # would say so instead.
        none = "/dev/zerkolin-none"
        cases = [
            (["monitor", none, "--baud", "abc"], "--baud: 'abc' is not a baud rate"),
            (["monitor", none, "--baud", "12"], "--baud: '12'"),
            (["send", none, "--data", "9", "x"], "--data: '9'"),
            (["send", none, "--parity", "x", "x"], "--parity: 'x'"),
            (["monitor", none, "--stop", "3"], "--stop: '3'"),
            (["monitor", none, "--flow", "cts"], "--flow: 'cts'"),
            (["selftest", none, "--baud", "9600x"], "--baud: '9600x'"),
            (["selftest", none, "--parity", "odd"], "unknown option --parity"),
            (["send", none, "--repeat", "0", "x"], "--repeat: 0 is out of range"),
            (["send", none, "--hex", "4g"], "--hex: '4g' is not hex"),
            (["send", none, "--eol", "crcr", "x"], "--eol: 'crcr'"),
            (["send", none, "--file", "/nonexistent/file"], "cannot read"),
            (["send", none], "exactly one of"),
            (["send", none, "x", "--hex", "41"], "exactly one of"),
            (["monitor"], "needs one PORT"),
            (["monitor", none, "--enter", "tab"], "--enter: 'tab'"),
            (["monitor", none, "--speed", "9600"], "unknown option --speed"),
            (["list", "extra"], "list takes no arguments"),
            (["frobnicate"], "unknown command 'frobnicate'"),
            (["share", none], "share needs --listen [ADDR:]PORT"),
            (["share", "--listen", "5000"], "share needs one PORT"),
            (["share", none, "--listen", "70000"], "--listen: 70000 is out of range (0 to 65535)"),
            (["share", none, "--listen", "::1:5000"], "--listen: '::1' is no address"),
            (["share", none, "--listen", "5000", "--parity", "x"], "--parity: 'x'"),
        ]
        for args, said in cases:
            with self.subTest(args=args):
                r = run(*args)
                self.assertEqual(r.returncode, 2, text(r.stderr))
                self.assertIn(said, text(r.stderr))
                self.assertTrue(text(r.stderr).startswith("zerkolin-cli: "), text(r.stderr))
                self.assertNotIn("not found", text(r.stderr))
                self.assertEqual(r.stdout, b"")

    def test_help_of_each_command(self):
        for command in ["list", "monitor", "send", "selftest", "share"]:
            with self.subTest(command=command):
                r = run(command, "--help")
                self.assertEqual(r.returncode, 0)
                self.assertTrue(text(r.stdout).startswith("Usage: zerkolin-cli " + command), text(r.stdout))
                self.assertIn("Exit status" if command != "list" else "--json", text(r.stdout))
                self.assertEqual(run("help", command).stdout, r.stdout)
        r = run()
        self.assertEqual(r.returncode, 2)
        self.assertIn("Commands:", text(r.stderr))

    def test_a_missing_device_and_what_a_com_name_opens(self):
        r = run("send", "/dev/zerkolin-none", "x")
        self.assertEqual(r.returncode, 1)
        self.assertIn("Specified device not found (/dev/zerkolin-none).", text(r.stderr))
        self.assertIn("'zerkolin-cli list' shows the serial devices present.", text(r.stderr))

        env = dict(os.environ, VACOMM_COM9="/dev/zerkolin-none")
        r = run("send", "COM9", "x", env=env)
        self.assertEqual(r.returncode, 1)
        self.assertIn("Specified device not found (COM9).", text(r.stderr))
        self.assertIn("COM9 (/dev/zerkolin-none, no such device; from VACOMM_COM9)", text(r.stderr))

        env = dict(os.environ, VACOMM_COM9="loop")
        r = run("send", "COM9", "hi", env=env)
        self.assertEqual(r.returncode, 0, text(r.stderr))
        self.assertIn("Wrote 2 bytes to COM9 (loop, built-in loopback plug; from VACOMM_COM9).", text(r.stderr))


class SelfTest(unittest.TestCase):
    RATES = [110, 300, 600, 1200, 2400, 4800, 9600, 14400, 19200, 38400, 56000, 57600, 115200, 128000, 256000]
    FRAMES = ["8E1", "8O1", "8M1", "8S1", "8N2", "8O2", "7E1", "7O1", "7E2", "6N1", "5N1", "5N1.5"]

    @staticmethod
    def rows(out):
        lines = out.splitlines()
        start = next(i for i, l in enumerate(lines) if l.startswith("CHECK"))
        rows = {}
        for l in lines[start + 1:]:
            m = re.match(r"^(data \S+ \S+|RTS -> \S+|DTR -> \S+|break)\s+(ok|FAIL|skip)\b(.*)$", l)
            if m:
                rows[m.group(1)] = (m.group(2), m.group(3))
        return rows

    def test_loop_passes_every_check(self):
        r = run("selftest", "loop")
        out = text(r.stdout)
        self.assertEqual(r.returncode, 0, out + text(r.stderr))
        rows = self.rows(out)
        expected = ["data %d 8N1" % b for b in self.RATES] + ["data 9600 " + f for f in self.FRAMES]
        expected += ["RTS -> CTS", "DTR -> DSR", "DTR -> RLSD", "DTR -> RING", "break"]
        self.assertEqual(sorted(rows), sorted(expected))
        for name, (result, rest) in rows.items():
            self.assertEqual(result, "ok", name + rest)
            if name.startswith("data"):
                self.assertRegex(rest, r"256/256\s+[\d.]+ m?s\s+[\d.]+ [kM]?B/s\s+[\d.]+ [kM]?B/s", name)
        self.assertIn("7 bits compared", rows["data 9600 7E1"][1])
        self.assertIn("All 32 checks passed.", out)

    def test_uart_loopback_is_refused_where_there_is_no_uart_mode(self):
        master, slave = pty.openpty()
        try:
            for port, why in [(os.ttyname(slave), "has no loopback mode of its own"),
                              ("loop", "is no serial port of the system")]:
                r = run("selftest", port, "--uart-loopback")
                self.assertEqual(r.returncode, 2, port)
                self.assertIn("--uart-loopback: " + port + " " + why, text(r.stderr))
                self.assertEqual(r.stdout, b"", port)  # nothing was tested
        finally:
            os.close(master)
            os.close(slave)

    def test_data_only_skips_the_line_and_break_checks(self):
        r = run("selftest", "loop", "--data-only")
        out = text(r.stdout)
        self.assertEqual(r.returncode, 0, out)
        rows = self.rows(out)
        for name in ["RTS -> CTS", "DTR -> DSR", "DTR -> RLSD", "DTR -> RING", "break"]:
            self.assertEqual(rows[name][0], "skip", name)
        self.assertIn("All 27 checks passed; 5 skipped.", out)

    def test_a_pair_end_without_a_plug_fails_and_says_what_to_plug_in(self):
        r = run("selftest", "pair1a")
        out = text(r.stdout)
        self.assertEqual(r.returncode, 1, out)
        rows = self.rows(out)
        self.assertEqual(rows["data 9600 8N1"][0], "FAIL")
        self.assertIn("nothing came back", rows["data 9600 8N1"][1])
        for name in ["RTS -> CTS", "DTR -> DSR", "DTR -> RLSD", "DTR -> RING", "break"]:
            self.assertEqual(rows[name][0], "FAIL", name)
        self.assertIn("Nothing came back from pair1a. Plug a loopback plug into it: connect TX to RX", out)
        self.assertIn("RTS to CTS", out)


class CommandsOnTheLoopbackPlug(unittest.TestCase):
    """The in-session commands that change lines, on the built-in loopback
    plug, whose inputs follow them: RTS to CTS, DTR to DSR, RLSD and RING,
    a break comes back as a break."""

    def test_dtr_rts_and_break(self):
        master, slave = pty.openpty()
        p = subprocess.Popen([CLI, "monitor", "loop"], stdin=slave, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        out, err = Collector(p.stdout), Collector(p.stderr)
        try:
            self.assertTrue(err.wait_for(lambda e: b"Monitoring loop" in e), text(err.get()))
            said = lambda line: err.wait_for(lambda e: line.encode() in e)
            os.write(master, b"\x14d")
            self.assertTrue(said("DTR off\nLines: CTS=on DSR=off RING=off RLSD=off\n"), text(err.get()))
            os.write(master, b"\x14r")
            self.assertTrue(said("RTS off\nLines: CTS=off DSR=off RING=off RLSD=off\n"), text(err.get()))
            os.write(master, b"\x14d\x14r")
            self.assertTrue(said("Lines: CTS=on DSR=on RING=on RLSD=on\n"), text(err.get()))
            # The lines' events (one per line that changed, each showing the
            # state as it is now) and the count of their repeats come as they
            # come; once standard error has been quiet for longer than the
            # count takes, Ctrl-T l adds exactly one line.
            self.assertTrue(err.quiet(1.5), text(err.get()))
            before = len(err.get())
            os.write(master, b"\x14l")
            all_on = b"Lines: CTS=on DSR=on RING=on RLSD=on\n"
            self.assertTrue(err.wait_for(lambda e: all_on in e[before:]), text(err.get()))
            self.assertEqual(err.get()[before:], all_on, text(err.get()))
            # Three breaks in a row: each comes back; an event that repeats
            # within a second is counted instead of shown again.
            os.write(master, b"\x14b\x14b\x14b")
            self.assertTrue(err.wait_for(lambda e: e.count(b"Break sent (250 ms)") == 3), text(err.get()))
            time.sleep(1.5)
            e = text(err.get())
            shown = e.count("Break signal detected...\n")
            counted = sum(int(n) for n in re.findall(r"Break signal detected\.\.\. \(repeated (\d+) times? in the last second\)", e))
            self.assertEqual(shown + counted, 3, e)
            self.assertGreaterEqual(shown, 1, e)
            os.write(master, b"\x14q")
            self.assertEqual(p.wait(timeout=20 * SLOW), 0)
        finally:
            if p.poll() is None:
                p.kill()
            p.wait()
            for c in (out, err):
                c.thread.join(10)
            p.stdout.close()
            p.stderr.close()
            os.close(master)
            os.close(slave)


class EventLinesInATerminal(unittest.TestCase):
    """On a terminal an event line never cuts a line of received text in
    two: it waits for the line to end. A flood that the terminal takes
    slowly fills the receive buffer, so "Receiver buffer is 80% full." comes
    again and again, counted, in the middle of the stream."""

    WORDS = "The quick brown fox jumps over the lazy dog; 0123456789 ABCDEFGHIJKLMNOPQRSTUVWXYZ"

    def test_a_flood_keeps_its_lines_whole(self):
        lines = [self.WORDS[i:i + 58] for i in range(24)]
        pieces = {self.WORDS[i:i + 6] for i in range(len(self.WORDS) - 5)}
        block = "".join(lines[i % 24] + "\r\n" for i in range(64)).encode()
        dev_master, dev_slave = pty.openpty()
        term_master, term_slave = pty.openpty()
        quiet_r, quiet_w = os.pipe()
        os.set_blocking(dev_master, False)
        os.set_blocking(term_master, False)
        p = subprocess.Popen([CLI, "monitor", os.ttyname(dev_slave)], stdin=quiet_r, stdout=term_slave,
                             stderr=term_slave)
        shown = bytearray()
        full = b"Receiver buffer is 80% full."
        seen = [0, 0]  # times full was seen; where the next look starts

        def take():
            try:
                shown.extend(os.read(term_master, 4096))
            except BlockingIOError:
                return
            # Only what came since the last look (and a text cut by a read).
            start = seen[1]
            seen[0] += shown.count(full, start)
            last = shown.rfind(full, start)
            seen[1] = last + len(full) if last >= 0 else max(start, len(shown) - len(full) + 1)

        try:
            deadline = time.monotonic() + 30 * SLOW
            while time.monotonic() < deadline and b"Monitoring" not in shown:
                take()
                time.sleep(0.01)
            self.assertIn(b"Monitoring", shown)
            # The terminal reads 4 KiB every 10 ms (some 400 KiB/s): the
            # device's bytes come faster than that, so the buffer fills.
            off = 0
            while time.monotonic() < deadline and seen[0] < 3:
                try:
                    while True:  # the device side as full as it takes
                        off = (off + os.write(dev_master, block[off:])) % len(block)
                except BlockingIOError:
                    pass
                take()
                time.sleep(0.01)
        finally:
            p.kill()
            p.wait()
            for fd in (dev_master, dev_slave, term_master, term_slave, quiet_r, quiet_w):
                os.close(fd)
        out = text(bytes(shown)).replace("\r", "")
        self.assertGreaterEqual(out.count("Receiver buffer is 80% full."), 3, out[-2000:])
        body = out.split("\n")[:-1]  # the last line may be open
        self.assertGreater(sum(l in lines for l in body), 1000)
        events = [l for l in body if l.startswith("Receiver buffer is 80% full.")]
        cut = [l for l in body if l not in lines and l not in events and any(piece in l for piece in pieces)]
        self.assertEqual(cut, [], "lines of the data cut in two by an event line")


class Completion(unittest.TestCase):
    """The bash completion script, as bash runs it."""
    SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "app", "cli", "completion",
                          "zerkolin-cli")

    def complete(self, *words):
        line = "COMP_WORDS=(%s); COMP_CWORD=%d; _zerkolin_cli; printf '%%s\\n' \"${COMPREPLY[@]}\"" % (
            " ".join("'%s'" % w for w in (CLI,) + words), len(words))
        r = subprocess.run(["bash", "-c", "source '%s'; %s" % (self.SCRIPT, line)], capture_output=True, timeout=60)
        self.assertEqual(r.returncode, 0, text(r.stderr))
        return sorted(w for w in text(r.stdout).split("\n") if w)

    def test_commands_options_values_and_ports(self):
        self.assertEqual(self.complete("s"), ["selftest", "send", "share"])
        self.assertIn("--reconnect", self.complete("monitor", "loop", "--re"))
        self.assertEqual(self.complete("monitor", "loop", "--log-r"), ["--log-raw"])
        self.assertEqual(self.complete("selftest", "loop", "--u"), ["--uart-loopback"])
        self.assertEqual(self.complete("monitor", "loop", "-p", "e"), ["even"])
        self.assertEqual(self.complete("monitor", "loop", "--map", "icrcrlf,od"), ["icrcrlf,odelbs"])
        # Port names from the tool itself, only where the port goes.
        ports = self.complete("monitor", "")
        for name in ["loop", "pair1a", "pair1b", "COM1", "COM4"]:
            self.assertIn(name, ports)
        self.assertEqual(self.complete("monitor", "pa"), ["pair1a", "pair1b"])
        self.assertEqual(self.complete("monitor", "loop", ""), [])
        self.assertEqual(self.complete("send", "-b", "9600", "lo"), ["loop"])


class FakeTree:
    """A sysfs, /dev and /proc tree of our own."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="zcli-tree-")
        for d in ["sys/class/tty", "dev", "proc"]:
            os.makedirs(os.path.join(self.root, d))

    def path(self, rel):
        return os.path.join(self.root, rel)

    def file(self, rel, content):
        os.makedirs(os.path.dirname(self.path(rel)), exist_ok=True)
        with open(self.path(rel), "w") as f:
            f.write(content)

    def link(self, rel, target):
        p = self.path(rel)
        if os.path.islink(p):
            return
        os.makedirs(os.path.dirname(p), exist_ok=True)
        os.symlink(os.path.relpath(self.path(target), os.path.dirname(p)), p)

    def tty(self, name, tty_dir, device):
        os.makedirs(self.path(tty_dir), exist_ok=True)
        if device:
            self.link(tty_dir + "/device", device)
        self.link("sys/class/tty/" + name, tty_dir)
        self.file("dev/" + name, "")

    def ftdi(self):
        usb = "sys/devices/pci0000:00/0000:00:14.0/usb1/1-2"
        for attr, value in [("idVendor", "0403"), ("idProduct", "6001"), ("manufacturer", "FTDI"),
                            ("product", "FT232R USB UART"), ("serial", "A10K2XYZ")]:
            self.file(usb + "/" + attr, value + "\n")
        intf = usb + "/1-2:1.0"
        self.file(intf + "/bInterfaceNumber", "00\n")
        port = intf + "/ttyUSB0"
        self.link(port + "/subsystem", "sys/bus/usb-serial")
        self.link(port + "/driver", "sys/bus/usb-serial/drivers/ftdi_sio")
        self.tty("ttyUSB0", port + "/tty/ttyUSB0", port)
        self.link("dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K2XYZ-if00-port0", "dev/ttyUSB0")

    def serial8250(self, name, type_):
        dev = "sys/devices/platform/serial8250"
        self.link(dev + "/subsystem", "sys/bus/platform")
        self.link(dev + "/driver", "sys/bus/platform/drivers/serial8250")
        self.tty(name, dev + "/tty/" + name, dev)
        self.file(dev + "/tty/" + name + "/type", type_ + "\n")

    def remove(self):
        shutil.rmtree(self.root, ignore_errors=True)


class List(unittest.TestCase):
    def setUp(self):
        self.tree = FakeTree()
        self.tree.ftdi()
        self.tree.serial8250("ttyS0", "4")
        self.tree.serial8250("ttyS1", "0")
        self.tree.tty("tty0", "sys/devices/virtual/tty/tty0", None)
        self.roots = ["--sysfs", self.tree.path("sys"), "--dev", self.tree.path("dev"), "--proc",
                      self.tree.path("proc")]

    def tearDown(self):
        self.tree.remove()

    def test_json(self):
        env = dict(os.environ, VACOMM_COM2=self.tree.path("dev/ttyUSB0"))
        r = run("list", "--json", *self.roots, env=env)
        self.assertEqual(r.returncode, 0, text(r.stderr))
        doc = json.loads(r.stdout)
        real = [d for d in doc["devices"] if d["bus"] != "virtual"]
        self.assertEqual([d["name"] for d in real], ["ttyS0", "ttyUSB0"])
        usb = real[1]
        self.assertEqual(usb["path"], self.tree.path("dev/ttyUSB0"))
        self.assertEqual(usb["driver"], "ftdi_sio")
        self.assertEqual(usb["usb"], {"vid": "0403", "pid": "6001", "manufacturer": "FTDI",
                                      "product": "FT232R USB UART", "serial": "A10K2XYZ", "interface": 0})
        self.assertEqual(usb["by_id"], [self.tree.path("dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K2XYZ-if00-port0")])
        self.assertEqual(usb["description"], "FTDI FT232R USB UART, serial A10K2XYZ")
        self.assertEqual(usb["com"], ["COM2"])
        self.assertEqual(usb["access"], "ok")
        self.assertEqual(real[0]["uart"], "16550A")
        self.assertEqual(real[0]["driver"], "serial8250")
        self.assertIsNone(real[0]["usb"])
        self.assertEqual({d["name"] for d in doc["devices"] if d["bus"] == "virtual"}, {"loop", "pair1a", "pair1b"})
        self.assertEqual([c["name"] for c in doc["com"]], ["COM1", "COM2", "COM3", "COM4"])
        self.assertEqual(doc["com"][1]["mapped_by"], "VACOMM_COM2")
        self.assertEqual(doc["com"][1]["text"], self.tree.path("dev/ttyUSB0") + ", FTDI FT232R USB UART, serial A10K2XYZ")

    def test_json_stays_valid_with_bytes_that_are_not_utf8(self):
        usb = "sys/devices/pci0000:00/0000:00:14.0/usb1/1-2"
        for attr, value in [("manufacturer", b"FT\xe9DI\xff"), ("product", b"caf\xc3\xa9 \x80 UART\xc3")]:
            with open(self.tree.path(usb + "/" + attr), "wb") as f:
                f.write(value + b"\n")
        r = run("list", "--json", *self.roots)
        self.assertEqual(r.returncode, 0, text(r.stderr))
        doc = json.loads(r.stdout.decode("utf-8"))  # strict: fails on a stray byte
        usb = [d for d in doc["devices"] if d["name"] == "ttyUSB0"][0]["usb"]
        self.assertEqual(usb["manufacturer"], "FT\u00e9DI\u00ff")
        self.assertEqual(usb["product"], "caf\u00e9 \u0080 UART\u00c3")

    def test_table_and_ports_without_uart(self):
        r = run("list", *self.roots)
        out = text(r.stdout)
        self.assertEqual(r.returncode, 0)
        self.assertRegex(out, r"(?m)^DEVICE\s+BUS\s+DRIVER\s+DESCRIPTION$")
        self.assertRegex(out, re.escape(self.tree.path("dev/ttyUSB0")) + r"\s+usb\s+ftdi_sio\s+FTDI FT232R USB UART, serial A10K2XYZ")
        self.assertIn("by-id:   " + self.tree.path("dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K2XYZ-if00-port0"), out)
        self.assertRegex(out, r"(?m)^loop\s+virtual\s+-\s+built-in loopback plug")
        self.assertNotIn(self.tree.path("dev/ttyS1"), out)
        r = run("list", "--all", "--json", *self.roots)
        doc = json.loads(r.stdout)
        s1 = [d for d in doc["devices"] if d["name"] == "ttyS1"]
        self.assertEqual(len(s1), 1)
        self.assertTrue(s1[0]["no_uart"])
        self.assertIn("no UART behind it", text(run("list", "--all", *self.roots).stdout))


class PtyPair(unittest.TestCase):
    """socat joins two ptys: the program opens A, a pyserial peer B."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="zcli-pty-")
        self.a = os.path.join(self.dir, "A")
        self.b = os.path.join(self.dir, "B")
        self.socat = subprocess.Popen(["socat", "PTY,raw,echo=0,link=" + self.a, "PTY,raw,echo=0,link=" + self.b],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        end = time.monotonic() + 10
        while not (os.path.exists(self.a) and os.path.exists(self.b)):
            self.assertLess(time.monotonic(), end, "socat made no ptys")
            time.sleep(0.02)
        self.procs = []
        self.peer = None

    def tearDown(self):
        if self.peer is not None:
            self.peer.close()
        for p, readers in self.procs:
            if p.poll() is None:
                p.kill()
            p.wait()
            for r in readers:
                r.thread.join(10)
            for stream in (p.stdin, p.stdout, p.stderr):
                if stream is not None:
                    stream.close()
        self.hang_up()
        shutil.rmtree(self.dir, ignore_errors=True)

    def hang_up(self):
        if self.socat.poll() is None:
            self.socat.terminate()
        self.socat.wait()

    def open_peer(self, baud=9600):
        self.peer = serial.Serial(self.b, baud, timeout=1)
        return self.peer

    def read_exact(self, count, timeout=20 * SLOW):
        got = b""
        end = time.monotonic() + timeout
        while len(got) < count and time.monotonic() < end:
            got += self.peer.read(count - len(got))
        return got

    def start(self, *args, stdin=subprocess.PIPE):
        p = subprocess.Popen([CLI, *args], stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        out, err = Collector(p.stdout), Collector(p.stderr)
        self.procs.append((p, [out, err]))
        return p, out, err

    def started(self, err):
        self.assertTrue(err.wait_for(lambda e: b"Monitoring " in e), text(err.get()))

    def ended(self, p, err):
        try:
            return p.wait(timeout=20 * SLOW)
        except subprocess.TimeoutExpired:
            self.fail("the monitor did not end: " + text(err.get()))


@unittest.skipUnless(HAVE_PEER, "needs socat and python3-serial")
class OnAPtyPair(PtyPair):
    def test_monitor_text_both_ways_time_stamps_and_the_pty_going_away(self):
        p, out, err = self.start("monitor", self.a, "--time")
        self.started(err)
        self.open_peer()
        # Every byte value from the keyboard (here a pipe) to the port.
        to_port = bytes(range(256)) + b"end"
        p.stdin.write(to_port)
        p.stdin.flush()
        self.assertEqual(self.read_exact(len(to_port)), to_port)

        # From the port: line ends of every kind, one CR LF split between writes.
        self.peer.write(b"first line\r\nsecond\rthird\nfourth\r")
        self.peer.flush()
        time.sleep(0.2)
        self.peer.write(b"\nfifth")
        self.peer.flush()
        self.assertTrue(out.wait_for(lambda o: b"fifth" in o), text(out.get()))
        lines = text(out.get()).split("\n")
        stamp = r"^\[\d\d:\d\d:\d\d\.\d{3}\] "
        for line in lines:
            self.assertRegex(line, stamp)
        self.assertEqual([re.sub(stamp, "", l) for l in lines], ["first line", "second", "third", "fourth", "fifth"])

        # The other side goes: the monitor says so, closes and ends.
        self.peer.close()
        self.peer = None
        self.hang_up()
        self.assertEqual(self.ended(p, err), 1)
        e = text(err.get())
        self.assertIn(self.a + " has gone away", e)
        self.assertIn("unplugged, or the other side hung up", e)
        self.assertRegex(e, r"\] Port open\n")
        self.assertRegex(e, r"\] Port closed\n$")
        self.assertEqual(out.get().count(b"fifth"), 1)

    def test_monitor_hex_view_is_exact(self):
        p, out, err = self.start("monitor", self.a, "--hex", stdin=subprocess.DEVNULL)
        self.started(err)
        self.open_peer()
        data = bytes(range(40)) + b"Zerkolin\r\n"
        self.peer.write(data)
        self.peer.flush()
        # Three full rows at once; the last two bytes once the line is quiet.
        self.assertTrue(out.wait_for(lambda o: o.count(b"\n") >= 4), text(out.get()))
        self.assertEqual(text(out.get()).splitlines(), hexdump_rows(data))
        self.peer.write(b"\xff")
        self.peer.flush()
        self.assertTrue(out.wait_for(lambda o: o.count(b"\n") >= 5), text(out.get()))
        self.assertEqual(text(out.get()).splitlines()[4], hexdump_rows(b"\xff", offset=50)[0])
        self.peer.close()
        self.peer = None
        self.hang_up()
        self.assertEqual(self.ended(p, err), 1)

    def test_an_event_line_ends_a_hex_row_on_the_terminal_and_in_the_log(self):
        # On a terminal a line of the session ends an unfinished hex row
        # first; the log holds what was shown, so it gets that row too.
        log = os.path.join(self.dir, "shown.log")
        term_master, term_slave = pty.openpty()
        keys_master, keys_slave = pty.openpty()
        try:
            p = subprocess.Popen([CLI, "monitor", self.a, "--hex", "--log", log], stdin=keys_slave,
                                 stdout=term_slave, stderr=subprocess.PIPE)
            err = Collector(p.stderr)
            self.procs.append((p, [err]))
            os.set_blocking(term_master, False)
            got = bytearray()

            def shown(pred):
                end = time.monotonic() + 10 * SLOW
                while True:
                    try:
                        got.extend(os.read(term_master, 4096))
                        continue
                    except BlockingIOError:
                        pass
                    if pred(got) or time.monotonic() > end:
                        return pred(got)
                    time.sleep(0.01)

            self.started(err)
            self.open_peer()
            data = bytes(range(16)) + b"abc"
            self.peer.write(data)
            self.peer.flush()
            # The full row is shown at once and the last three bytes wait;
            # a command right after it says its line well inside the time a
            # quiet line takes to show them.
            self.assertTrue(shown(lambda o: b"\n" in o), text(got))
            os.write(keys_master, b"\x14s")
            self.assertTrue(err.wait_for(lambda e: b"Settings: " in e), text(err.get()))
            self.assertTrue(shown(lambda o: o.count(b"\n") >= 2), text(got))
            os.write(keys_master, b"\x14q")
            self.assertEqual(self.ended(p, err), 0)
            rows = hexdump_rows(data)
            shown(lambda o: True)  # what is left in the terminal
            self.assertEqual(text(bytes(got)).replace("\r", "").splitlines(), rows)
            with open(log, "rb") as f:
                logged = text(f.read()).splitlines()
            self.assertEqual([l for l in logged if re.match("[0-9a-f]{8}  ", l)], rows, "\n".join(logged))
            self.assertLess(logged.index(rows[1]), next(i for i, l in enumerate(logged) if l.startswith("Settings: ")))
        finally:
            for fd in (term_master, term_slave, keys_master, keys_slave):
                os.close(fd)

    def test_send_is_exact_for_every_kind_of_data(self):
        rnd = random.Random(11)
        big = bytes(rnd.randrange(256) for _ in range(200000))
        everything = os.path.join(self.dir, "all.bin")
        with open(everything, "wb") as f:
            f.write(bytes(range(256)))
        bigfile = os.path.join(self.dir, "big.bin")
        with open(bigfile, "wb") as f:
            f.write(big)
        cases = [
            (["hello", "world"], b"", b"hello world"),
            (["--escapes", "a\\r\\n\\x00\\xff\\\\"], b"", b"a\r\n\x00\xff\\"),
            (["--hex", "00 01 fe ff 48656c"], b"", b"\x00\x01\xfe\xffHel"),
            (["--file", everything, "--repeat", "3"], b"", bytes(range(256)) * 3),
            (["abc", "--eol", "crlf", "--repeat", "2"], b"", b"abc\r\nabc\r\n"),
            (["--file", "-"], b"from stdin\n", b"from stdin\n"),
            (["--file", bigfile, "--baud", "115200"], b"", big),
        ]
        self.open_peer()
        for args, stdin, expected in cases:
            with self.subTest(args=args[:3]):
                got = {}
                reader = threading.Thread(target=lambda: got.setdefault("b", self.read_exact(len(expected))))
                reader.start()
                r = run("send", self.a, *args, input=stdin)
                reader.join()
                self.assertEqual(r.returncode, 0, text(r.stderr))
                self.assertEqual(got["b"], expected)
                self.assertEqual(text(r.stderr), "Wrote %d bytes to %s.\n" % (len(expected), self.a))
                self.assertEqual(self.peer.read(1), b"", "a byte too many")

    def test_send_says_when_not_every_byte_was_written(self):
        # Nobody reads the other end: the ptys and socat fill up, then a
        # write is not taken within its time.
        payload = os.path.join(self.dir, "payload.bin")
        with open(payload, "wb") as f:
            f.write(b"x" * 4000000)
        r = run("send", self.a, "--file", payload)
        self.assertEqual(r.returncode, 1)
        self.assertRegex(text(r.stderr), r"^zerkolin-cli: wrote \d+ of 4000000 bytes to " + re.escape(self.a) +
                         r": the device took no more within \d+ ms")

    def test_a_busy_port_says_who_holds_it(self):
        p, out, err = self.start("monitor", self.a, stdin=subprocess.DEVNULL)
        self.started(err)
        r = run("send", self.a, "x")
        self.assertEqual(r.returncode, 1)
        e = text(r.stderr)
        self.assertIn("Can't open specified device %s (Error 5, Access is denied" % self.a, e)
        # Named: the monitor that holds the port, not socat, which holds the
        # pty open too.
        self.assertIn("Busy: %s is in use by process %d (zerkolin-cli). Close it there first.\n" % (self.a, p.pid), e)
        p.send_signal(signal.SIGINT)
        self.assertEqual(self.ended(p, err), 0)

    def test_keyboard_in_raw_mode_and_the_escape_key(self):
        master, slave = pty.openpty()
        try:
            p, out, err = self.start("monitor", self.a, "--enter", "crlf", stdin=slave)
            self.assertTrue(err.wait_for(lambda e: b"Quit with Ctrl-] or Ctrl-C; Ctrl-T ? lists the commands." in e),
                            text(err.get()))
            mode = termios.tcgetattr(slave)
            self.assertEqual(mode[3] & (termios.ICANON | termios.ECHO), 0, "the terminal is not raw")
            self.open_peer()
            os.write(master, b"AT\r")
            self.assertEqual(self.read_exact(4), b"AT\r\n")
            os.write(master, b"q\x1d")
            self.assertEqual(self.ended(p, err), 0)
            self.assertEqual(self.read_exact(1), b"q")
            self.assertEqual(self.peer.read(1), b"")
            self.assertIn("Port closed", text(err.get()))
            mode = termios.tcgetattr(slave)
            self.assertEqual(mode[3] & (termios.ICANON | termios.ECHO), termios.ICANON | termios.ECHO,
                             "the terminal was not given back")
        finally:
            os.close(master)
            os.close(slave)

    def restart_pair(self, a=None):
        """The pty pair made again (a new socat), A at the same path or at a."""
        self.hang_up()
        end = time.monotonic() + 10
        while os.path.lexists(self.a) or os.path.lexists(self.b):
            self.assertLess(time.monotonic(), end, "socat left its links")
            time.sleep(0.02)
        self.socat = subprocess.Popen(["socat", "PTY,raw,echo=0,link=" + (a or self.a), "PTY,raw,echo=0,link=" + self.b],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        while not (os.path.exists(a or self.a) and os.path.exists(self.b)):
            self.assertLess(time.monotonic(), end, "socat made no ptys")
            time.sleep(0.02)

    def cpu_seconds(self, pid):
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def reconnect_case(self, name, remake, gone=lambda: None):
        p, out, err = self.start("monitor", name, "--reconnect", stdin=subprocess.DEVNULL)
        self.started(err)
        self.open_peer()
        self.peer.write(b"before\r\n")
        self.peer.flush()
        self.assertTrue(out.wait_for(lambda o: b"before" in o), text(out.get()))
        self.peer.close()
        self.peer = None
        self.hang_up()
        gone()
        self.assertTrue(err.wait_for(lambda e: b"waiting for it to come back" in e), text(err.get()))
        self.assertRegex(text(err.get()), r"\[\d\d:\d\d:\d\d\.\d{3}\] " + re.escape(name) + " has gone away \(")
        # Waiting costs nothing: it sleeps until the device's directory changes.
        cpu0 = self.cpu_seconds(p.pid)
        time.sleep(3)
        self.assertLess(self.cpu_seconds(p.pid) - cpu0, 0.1, "the monitor is busy while it waits")
        self.assertIsNone(p.poll(), "the monitor ended: " + text(err.get()))
        remake()
        self.assertTrue(err.wait_for(lambda e: b" is back: opened again at 9600 8N1" in e), text(err.get()))
        self.open_peer()
        self.peer.write(b"after\r\n")
        self.peer.flush()
        self.assertTrue(out.wait_for(lambda o: b"after" in o), text(out.get()) + "\n" + text(err.get()))
        self.assertEqual(text(out.get()), "before\nafter\n")
        p.send_signal(signal.SIGINT)
        self.assertEqual(self.ended(p, err), 0)

    def test_reconnect_when_the_pty_pair_is_made_again_at_the_same_path(self):
        self.reconnect_case(self.a, self.restart_pair)

    def test_reconnect_through_a_stable_name_pointing_at_a_new_device(self):
        # As /dev/serial/by-id: a link that goes with the device and comes
        # back pointing at another tty.
        by_id = os.path.join(self.dir, "serial", "by-id")
        os.makedirs(by_id)
        stable = os.path.join(by_id, "usb-Zerkolin_Fake_0001-if00-port0")
        os.symlink(os.path.realpath(self.a), stable)

        def gone():
            # As udev does: the stable name goes with the device (left
            # behind, it would point at whatever pty gets the number next).
            os.unlink(stable)
            shutil.rmtree(os.path.join(self.dir, "serial"))

        def remake():
            self.restart_pair(a=os.path.join(self.dir, "C"))
            time.sleep(0.5)
            os.makedirs(by_id)
            os.symlink(os.path.realpath(os.path.join(self.dir, "C")), stable)
        self.reconnect_case(stable, remake, gone)

    def test_log_and_raw_log(self):
        log = os.path.join(self.dir, "shown.log")
        raw = os.path.join(self.dir, "raw.log")
        with open(log, "w") as f:
            f.write("earlier\n")  # appended to, never overwritten
        p, out, err = self.start("monitor", self.a, "--time", "--log", log, "--log-raw", raw, stdin=subprocess.DEVNULL)
        self.started(err)
        self.open_peer()
        data = b"one\r\ntwo\rthree\n\x00\xff"
        self.peer.write(data)
        self.peer.flush()
        self.assertTrue(out.wait_for(lambda o: b"three" in o), text(out.get()))
        # Flushed within a second without the monitor ending.
        end = time.monotonic() + 5 * SLOW
        while time.monotonic() < end and os.path.getsize(raw) < len(data):
            time.sleep(0.1)
        with open(raw, "rb") as f:
            self.assertEqual(f.read(), data)
        p.send_signal(signal.SIGINT)
        self.assertEqual(self.ended(p, err), 0)
        with open(log, "rb") as f:
            shown = text(f.read()).split("\n")
        stamp = r"\[\d\d:\d\d:\d\d\.\d{3}\] "
        self.assertEqual(shown[0], "earlier")
        self.assertRegex(shown[1], "^" + stamp + "Port open$")
        self.assertIn("Monitoring " + self.a, "\n".join(shown))
        data_lines = [re.sub(stamp, "", l) for l in shown if not re.search(stamp + "(Port |Monitoring |Lines:)", l)][1:]
        self.assertEqual(data_lines[:4], ["one", "two", "three", "\x00\ufffd"])
        self.assertRegex(shown[-2], stamp + "Port closed$")

    def test_a_log_that_cannot_be_written_ends_it_at_once(self):
        for option in ["--log", "--log-raw"]:
            with self.subTest(option=option):
                r = run("monitor", self.a, option, os.path.join(self.dir, "no", "such", "dir", "x.log"))
                self.assertEqual(r.returncode, 1)
                self.assertIn("zerkolin-cli: cannot write to the log ", text(r.stderr))
                self.assertNotIn("Port open", text(r.stderr))

    def test_typed_line_ends_are_mapped_and_echoed(self):
        master, slave = pty.openpty()
        try:
            p, out, err = self.start("monitor", self.a, "--map", "ocrcrlf,odelbs", "--echo", stdin=slave)
            self.started(err)
            self.open_peer()
            os.write(master, b"ab\x7f\r")
            self.assertEqual(self.read_exact(5), b"ab\x08\r\n")
            self.assertTrue(out.wait_for(lambda o: b"ab\x08\n" in o), repr(out.get()))  # the local echo
            os.write(master, b"\x1d")
            self.assertEqual(self.ended(p, err), 0)
        finally:
            os.close(master)
            os.close(slave)

    def test_received_line_ends_are_mapped_before_they_are_shown(self):
        p, out, err = self.start("monitor", self.a, "--hex", "--map", "icrcrlf", stdin=subprocess.DEVNULL)
        self.started(err)
        self.open_peer()
        self.peer.write(b"a\rb")
        self.peer.flush()
        self.assertTrue(out.wait_for(lambda o: b"|a..b|" in o), text(out.get()))
        p.send_signal(signal.SIGINT)
        self.assertEqual(self.ended(p, err), 0)

    def test_commands_during_the_session(self):
        master, slave = pty.openpty()
        try:
            p, out, err = self.start("monitor", self.a, stdin=slave)
            self.started(err)
            self.open_peer()
            said = lambda line: err.wait_for(lambda e: line.encode() in e)
            # The rate, as the tty then has it.
            os.write(master, b"\x14B115200\r")
            self.assertTrue(said("Baud rate 115200\n"), text(err.get()))
            speed = termios.tcgetattr(self.peer.fileno())  # the peer's side keeps its own
            with open(os.path.realpath(self.a), "rb", buffering=0) as a:
                self.assertEqual(termios.tcgetattr(a.fileno())[5], termios.B115200)
            os.write(master, b"\x14s")
            self.assertTrue(said("Settings: 115200 8N1, flow none; DTR on, RTS on"), text(err.get()))
            # A Ctrl-T goes to the port as itself after a second Ctrl-T.
            os.write(master, b"\x14\x14")
            self.assertEqual(self.read_exact(1), b"\x14")
            for keys, line in [(b"h", "Hex view on"), (b"h", "Hex view off"), (b"t", "Time stamps on"),
                               (b"t", "Time stamps off"), (b"e", "Local echo on"), (b"e", "Local echo off"),
                               (b"?", "Ctrl-T then: d DTR, r RTS, b break"), (b"x", "Ctrl-T x: no such command")]:
                with self.subTest(key=keys):
                    os.write(master, b"\x14" + keys)
                    self.assertTrue(said(line), text(err.get()))
            self.assertEqual(self.peer.read(1), b"", "a command's key went to the port")
            os.write(master, b"\x14q")
            self.assertEqual(self.ended(p, err), 0)
            self.assertIn("Quit\n", text(err.get()))
            del speed
        finally:
            os.close(master)
            os.close(slave)

    def test_ctrl_c_ends_the_monitor_cleanly(self):
        p, out, err = self.start("monitor", self.a, stdin=subprocess.DEVNULL)
        self.started(err)
        p.send_signal(signal.SIGINT)
        self.assertEqual(self.ended(p, err), 0)
        self.assertTrue(text(err.get()).endswith("Port closed\n"), text(err.get()))


def speed_of(path):
    """The output rate a pty end is set to (termios' B constant)."""
    fd = os.open(path, os.O_RDONLY | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        return termios.tcgetattr(fd)[5]
    finally:
        os.close(fd)


def recv_to_end(sock):
    """Everything a socket receives until the other side closes."""
    got = b""
    while True:
        chunk = sock.recv(4096)
        if not chunk:
            return got
        got += chunk


def cpu_seconds(pid):
    """User and system time of a process so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def strip_telnet(raw):
    """The data bytes of a telnet stream: commands and negotiations left out,
    a doubled 0xFF as one."""
    out = bytearray()
    i = 0
    while i < len(raw):
        b = raw[i]
        if b != 0xFF:
            j = raw.find(b"\xff", i)
            j = len(raw) if j < 0 else j
            out += raw[i:j]
            i = j
            continue
        if i + 1 >= len(raw):
            break
        verb = raw[i + 1]
        if verb == 0xFF:
            out.append(0xFF)
            i += 2
        elif 251 <= verb <= 254:
            i += 3
        elif verb == 250:  # SB ... IAC SE
            j = raw.find(b"\xff\xf0", i + 2)
            if j < 0:
                break
            i = j + 2
        else:
            i += 2
    return out


@unittest.skipUnless(HAVE_PEER, "needs socat and python3-serial")
class Share(PtyPair):
    """share serves a device to network clients: pySerial's RFC 2217 client,
    the tool's own rfc2217:// port, a plain TCP client. On the pty pair the
    peer on B plays the device's far end; on the built-in loopback plug the
    lines come back (RTS as CTS, DTR as DSR, RLSD and RING)."""

    def setUp(self):
        super().setUp()
        self.clients = []

    def tearDown(self):
        for c in self.clients:
            c.close()
        super().tearDown()

    def share(self, device, *extra, listen="127.0.0.1:0"):
        """Starts share on a port the system picks; its process and stderr."""
        p, _, err = self.start("share", device, "--listen", listen, *extra, stdin=subprocess.DEVNULL)
        found = []
        self.assertTrue(err.wait_for(lambda e: found.append(re.search(rb"\(rfc2217://(\S+):(\d+)\)\.", e))
                                     or found[-1]), text(err.get()))
        self.port = int(found[-1].group(2))
        self.url = "rfc2217://%s:%d" % (found[-1].group(1).decode(), self.port)
        return p, err

    def client(self, **settings):
        with warnings.catch_warnings():
            # pySerial's own use of threading's old names.
            warnings.simplefilter("ignore", DeprecationWarning)
            c = serial.serial_for_url(self.url, timeout=1, **settings)
        self.clients.append(c)
        return c

    def read_from(self, port, count, timeout=20 * SLOW):
        got = b""
        end = time.monotonic() + timeout
        while len(got) < count and time.monotonic() < end:
            got += port.read(count - len(got))
        return got

    def said(self, err, line):
        self.assertTrue(err.wait_for(lambda e: line.encode() in e), "not said: %s\n%s" % (line, text(err.get())))

    def stop(self, p, err):
        p.send_signal(signal.SIGINT)
        self.assertEqual(self.ended(p, err), 0, text(err.get()))

    def test_pyserial_moves_every_byte_both_ways_and_changes_the_rate_and_frame(self):
        p, err = self.share(self.a)
        self.open_peer()
        c = self.client(baudrate=9600)
        self.said(err, "connected.")
        block = bytes(range(256)) * 16  # IAC (0xff) doubled on the wire 16 times
        c.write(block)
        self.assertEqual(self.read_exact(len(block)), block)
        self.peer.write(block)
        self.assertEqual(self.read_from(c, len(block)), block)

        # pySerial waits for the answers and raises when they differ from
        # what it asked for; the pty shows what the server set.
        for rate, code in [(115200, termios.B115200), (57600, termios.B57600)]:
            c.baudrate = rate
            self.said(err, ": baud rate %d" % rate)
            self.assertEqual(speed_of(self.a), code)
        c.stopbits = serial.STOPBITS_TWO
        self.said(err, ": 2 stop bits")
        fd = os.open(self.a, os.O_RDONLY | os.O_NOCTTY | os.O_NONBLOCK)
        try:
            self.assertTrue(termios.tcgetattr(fd)[2] & termios.CSTOPB)
        finally:
            os.close(fd)
        # Still exact at the new rate, both ways.
        c.write(block)
        self.assertEqual(self.read_exact(len(block)), block)
        self.peer.write(block[::-1])
        self.assertEqual(self.read_from(c, len(block)), block[::-1])

        c.close()
        self.said(err, " left.")
        self.said(err, "The port is back at 9600 8N1, flow none.")
        self.assertEqual(speed_of(self.a), termios.B9600)
        self.stop(p, err)

    def test_pyserial_lines_and_break_on_the_loopback_plug(self):
        p, err = self.share("loop")
        c = self.client()
        data = bytes(range(256)) * 4
        c.write(data)
        self.assertEqual(self.read_from(c, len(data)), data)

        def line_is(read, want):
            end = time.monotonic() + 10 * SLOW
            while read() != want and time.monotonic() < end:
                time.sleep(0.02)
            return read() == want

        # The lines as the server notified them; DTR and RTS are on.
        self.assertTrue(line_is(lambda: (c.cts, c.dsr, c.cd, c.ri), (True, True, True, True)))
        steps = [("rts", False, "RTS off", lambda: c.cts, False),
                 ("dtr", False, "DTR off", lambda: (c.dsr, c.cd, c.ri), (False, False, False)),
                 ("rts", True, "RTS on", lambda: c.cts, True),
                 ("dtr", True, "DTR on", lambda: (c.dsr, c.cd, c.ri), (True, True, True))]
        for attr, value, words, read, want in steps:
            with self.subTest(words):
                setattr(c, attr, value)
                self.said(err, ": " + words)
                self.assertTrue(line_is(read, want))
        # A break is carried out (pySerial waits for its answer).
        c.break_condition = True
        c.break_condition = False
        self.said(err, ": break on")
        self.said(err, ": break off")
        c.write(b"after")
        self.assertEqual(self.read_from(c, 5), b"after")
        self.stop(p, err)

    def test_our_own_client_passes_the_self_test_through_share(self):
        # Every byte value at every rate and frame, RTS, DTR and a break sent
        # and detected: the tool's rfc2217:// port against share on the
        # loopback plug.
        p, err = self.share("loop")
        r = run("selftest", self.url)
        out = text(r.stdout)
        self.assertEqual(r.returncode, 0, out + text(r.stderr))
        self.assertIn("All 32 checks passed.", out)
        for line in ["baud rate 110", "baud rate 256000", "parity mark", "5 data bits", "1.5 stop bits",
                     "RTS off", "DTR on", "break on", "break off"]:
            self.assertIn(": " + line + "\n", text(err.get()))
        self.stop(p, err)

    def test_a_burst_reaches_a_client_that_fell_behind_whole(self):
        # A plain TCP client with a small window reads nothing while the
        # device sends more than the sockets and the server hold, then reads
        # on: everything arrives, in order. (Under this pressure share keeps
        # reading the port whenever the socket took all it held; whether the
        # device falls silent at such a moment, which left the rest of the
        # port's queue waiting before, is the timing's.)
        p, err = self.share(self.a)
        self.open_peer()
        c = socket.socket()
        self.addCleanup(c.close)
        c.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        c.connect(("127.0.0.1", self.port))
        self.said(err, "connected.")
        rng = random.Random(5)
        burst = bytes(rng.randrange(255) for _ in range(1 << 16)) * 256  # 16 MiB, no 0xFF (nothing doubled)
        writer = threading.Thread(target=lambda: self.peer.write(burst))
        writer.start()
        time.sleep(1)
        c.settimeout(1)
        raw = bytearray()
        data = bytearray()
        end = time.monotonic() + 20 * SLOW
        while len(data) < len(burst) and time.monotonic() < end:
            try:
                piece = c.recv(65536)
            except socket.timeout:
                continue
            if not piece:
                break
            raw += piece
            if len(raw) >= len(burst):
                data = strip_telnet(raw)
        writer.join(10 * SLOW)
        self.assertEqual(len(data), len(burst), "the client got %d of %d bytes" % (len(data), len(burst)))
        self.assertTrue(data == burst, "the client got other bytes")
        c.close()
        self.said(err, " left.")
        self.stop(p, err)

    def test_our_own_client_sends_and_monitors_through_share(self):
        p, err = self.share(self.a)
        self.open_peer()
        every = bytes(range(256))
        got = {}
        reader = threading.Thread(target=lambda: got.setdefault("b", self.read_exact(len(every) * 2)))
        reader.start()
        r = run("send", self.url, "--hex", every.hex(), "--repeat", "2", "--baud", "57600")
        reader.join()
        self.assertEqual(r.returncode, 0, text(r.stderr))
        self.assertEqual(got["b"], every * 2)
        self.said(err, ": baud rate 57600")
        self.said(err, "The port is back at 9600 8N1, flow none.")

        m, out, merr = self.start("monitor", self.url, "--hex", stdin=subprocess.DEVNULL)
        self.started(merr)
        self.said(err, "connected.")
        self.peer.write(every)
        self.assertTrue(out.wait_for(lambda o: o.count(b"\n") >= 16), text(out.get()))
        self.assertEqual(text(out.get()).splitlines(), hexdump_rows(every))
        m.send_signal(signal.SIGINT)
        self.assertEqual(self.ended(m, merr), 0)
        self.stop(p, err)

    def test_a_plain_tcp_client_moves_bytes(self):
        # telnet without any option: the bytes go as they are.
        p, err = self.share(self.a)
        self.open_peer()
        s = socket.create_connection(("127.0.0.1", self.port), timeout=10 * SLOW)
        self.clients.append(s)
        s.sendall(b"AT\r\n")
        self.assertEqual(self.read_exact(4), b"AT\r\n")
        self.peer.write(b"OK\r\n\xff")
        got = b""
        end = time.monotonic() + 10 * SLOW
        while not got.endswith(b"OK\r\n\xff\xff") and time.monotonic() < end:
            got += s.recv(4096)
        # The server's offers come first: WILL and DO BINARY and SGA.
        self.assertEqual(got, b"\xff\xfb\x00\xff\xfb\x03\xff\xfd\x00\xff\xfd\x03" + b"OK\r\n\xff\xff")
        self.stop(p, err)

    def test_a_second_client_is_refused_and_the_first_goes_on(self):
        p, err = self.share("loop")
        first = self.client()
        self.said(err, "connected.")
        first_address = "127.0.0.1:%d" % first._socket.getsockname()[1]  # pySerial keeps its socket there
        s = socket.create_connection(("127.0.0.1", self.port), timeout=10 * SLOW)
        self.clients.append(s)
        self.assertEqual(recv_to_end(s), b"zerkolin-cli: this port is in use by " + first_address.encode() + b"\r\n")
        self.said(err, "refused: the port is in use by " + first_address + ".")
        first.write(b"still here")
        self.assertEqual(self.read_from(first, 10), b"still here")
        first.close()
        self.said(err, first_address + " left.")
        second = self.client()
        second.write(b"next")
        self.assertEqual(self.read_from(second, 4), b"next")
        self.stop(p, err)

    def test_an_idle_share_costs_nothing_and_ctrl_c_ends_it_at_once(self):
        p, err = self.share(self.a)
        c = socket.create_connection(("127.0.0.1", self.port), timeout=10 * SLOW)
        self.clients.append(c)
        self.said(err, "connected.")
        time.sleep(0.5)
        before = cpu_seconds(p.pid)
        time.sleep(2)
        # A loop that polled would use a good part of the two seconds.
        self.assertLess(cpu_seconds(p.pid) - before, 0.1)
        p.send_signal(signal.SIGINT)
        self.assertEqual(self.ended(p, err), 0, text(err.get()))
        self.assertIn("Stopped.\n", text(err.get()))
        # The client's connection ends with it: after the server's offers,
        # the end.
        self.assertEqual(recv_to_end(c), b"\xff\xfb\x00\xff\xfb\x03\xff\xfd\x00\xff\xfd\x03")

    def test_the_device_going_away_ends_share(self):
        p, err = self.share(self.a)
        self.client()
        self.said(err, "connected.")
        self.hang_up()
        self.assertEqual(self.ended(p, err), 1)
        self.assertIn(self.a + " has gone away", text(err.get()))

    def test_listens_on_an_ipv6_address(self):
        try:
            probe = socket.socket(socket.AF_INET6)
            probe.bind(("::1", 0))
            probe.close()
        except OSError:
            self.skipTest("no IPv6 loopback here")
        p, err = self.share("loop", listen="[::1]:0")
        self.assertEqual(self.url, "rfc2217://[::1]:%d" % self.port)
        r = run("send", self.url, "over IPv6")
        self.assertEqual(r.returncode, 0, text(r.stderr))
        self.assertRegex(text(err.get()), r"\n\[::1\]:\d+ connected\.\n")
        self.stop(p, err)

    def test_an_address_in_use_is_said_before_the_device_is_opened(self):
        taken = socket.socket()
        taken.bind(("127.0.0.1", 0))
        taken.listen(1)
        self.clients.append(taken)
        port = taken.getsockname()[1]
        r = run("share", "/dev/zerkolin-none", "--listen", str(port))
        self.assertEqual(r.returncode, 1)
        self.assertEqual(text(r.stderr), "zerkolin-cli: cannot listen on 127.0.0.1:%d (Error 10048, Only one usage of "
                         "each socket address (protocol/network address/port) is normally permitted)\n" % port)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    CLI = os.path.abspath(sys.argv.pop(1))
    if os.environ.get("TSAN_OPTIONS") or os.environ.get("ASAN_OPTIONS"):
        SLOW = 10
    unittest.main(verbosity=2)
