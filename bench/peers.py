#!/usr/bin/python3
"""The serial terminals side by side under one flood.

A writer process on the master of a pseudo-terminal writes text lines (58
characters and CR LF) as fast as the program on the slave takes them, one
program at a time, in BENCH_PEERS_ROUNDS interleaved rounds (3) that share
BENCH_PEERS_S seconds per program (60, so 20 s a round):

  desktop, under Xvfb:   our window (zerkolin), GtkTerm, CuteCom
  output to a file:      zerkolin-cli monitor, tio, picocom (standard
                         output the file, standard input a quiet pipe that
                         stays open: tio runs in its non-interactive mode)
  in a terminal (xterm under Xvfb, so that the output is drawn):
                         zerkolin-cli monitor, tio, picocom

Measured, per program: intake (the writer's rate; the writer is a process
of its own and its CPU is not counted), the program's CPU time per MiB taken
(utime + stime of all its threads, from /proc), its resident memory (VmRSS
once a second, VmHWM at the end) and, for the desktop programs, how fast the
main thread answers: once a second the driver sends the window a
_NET_WM_PING, as a window manager does, and times the answer, which every
toolkit here sends from its main loop.

Everything runs in a mount namespace of its own in which /dev/null is bound
over every serial device node of this machine: the desktop programs list
/dev/ttyS* when they start, and none may open the machine's ports. The
driver refuses to run otherwise.

Prints rows of the benchmark table (section 6) with ratios to the best peer
of each group (the peer with the highest median intake), and a targets
block: our programs' intake against the best peer's in the same group, at
no more CPU per MiB than that peer. Results are medians over the rounds;
ratios are medians of the ratios within each round; every round is shown.

    bench/peers.py --build BUILD-DIR [--rows FILE --targets FILE]

Without --rows the rows, the table's header and the targets go to standard
output. BENCH_PEERS_S sets the seconds per program, BENCH_PEERS_ROUNDS the
rounds they are split in; BENCH_PEERS_PROGRAMS a comma list of
the programs to run (window, gtkterm, cutecom, cli-file, tio-file,
picocom-file, cli-xterm, tio-xterm, picocom-xterm; all when unset);
BENCH_PEERS_KEEP=1 shows the programs' own output at the end, and
BENCH_PEERS_NO_SHIM=1 runs GtkTerm and CuteCom without bench/pty_lines_shim.c
(to see whether they still need it).
Needs Debian's python3-xlib, Xvfb, xauth, xdotool and xterm; the peers
that are not installed get a row that says so.
"""

import argparse
import fcntl
import glob
import os
import re
import secrets
import select
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import termios
import time
import tty
from statistics import median

HERE = os.path.dirname(os.path.abspath(__file__))
WORDS = "The quick brown fox jumps over the lazy dog; 0123456789 ABCDEFGHIJKLMNOPQRSTUVWXYZ"
MIB = 1024.0 * 1024.0
TICK = os.sysconf("SC_CLK_TCK")
FILE_KEEP = 64 << 20  # a file the output goes to is emptied past this size
START_S = 20  # the most a program may take to start and open its port


class Refused(Exception):
    pass


class Interrupted(BaseException):
    """SIGTERM or SIGINT: every program started so far is ended on the way out."""


# ---------------------------------------------------------------------------
# The writer: a process of its own, so that its CPU is not the program's.

def flood_block():
    lines = [WORDS[i % 24:i % 24 + 58] + "\r\n" for i in range(64)]
    return ("".join(lines) * 16).encode()


def writer(fd):
    """Waits for a byte on stdin, then writes lines to fd until stdin closes,
    throwing away what the program sends. Prints the bytes written."""
    block = memoryview(flood_block())
    off = total = 0
    os.set_blocking(fd, False)
    if os.read(0, 1) != b"g":
        return 1
    poller = select.poll()
    poller.register(fd, select.POLLIN | select.POLLOUT)
    poller.register(0, select.POLLIN)
    quiet = select.poll()  # no reader on the far end: only wait for the stop
    quiet.register(0, select.POLLIN)
    while True:
        events = dict(poller.poll())
        if 0 in events:
            break
        ev = events.get(fd, 0)
        if ev & (select.POLLERR | select.POLLNVAL):
            break
        if ev & select.POLLHUP:
            if quiet.poll(100):
                break
            continue
        if ev & select.POLLIN:
            try:
                os.read(fd, 65536)
            except OSError:
                pass
        if ev & select.POLLOUT:
            try:
                n = os.write(fd, block[off:])
            except BlockingIOError:
                n = 0
            total += n
            off = (off + n) % len(block)
    os.write(1, str(total).encode())
    return 0


# ---------------------------------------------------------------------------
# The mount namespace.

def serial_nodes():
    nodes = []
    for pattern in ("/dev/ttyS*", "/dev/ttyUSB*", "/dev/ttyACM*", "/dev/ttyAMA*", "/dev/rfcomm*"):
        nodes += sorted(glob.glob(pattern))
    return nodes


def hide_serial_nodes(outer_ns):
    own = os.readlink("/proc/self/ns/mnt")
    if own == outer_ns or own == os.readlink("/proc/%d/ns/mnt" % os.getppid()):
        raise Refused("not in a mount namespace of its own")
    for node in serial_nodes():
        subprocess.run(["mount", "--bind", "/dev/null", node], check=True)
    null = os.stat("/dev/null").st_rdev
    for node in serial_nodes():
        st = os.stat(node)
        if not stat.S_ISCHR(st.st_mode) or st.st_rdev != null:
            raise Refused("%s is not /dev/null here" % node)
    return len(serial_nodes())


# ---------------------------------------------------------------------------
# Processes: every one started here is in a session of its own and ended here.

def proc_stat(pid):
    """(state, ppid, session, utime + stime in ticks) or None."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return None
    return fields[0], int(fields[1]), int(fields[3]), int(fields[11]) + int(fields[12])


def cpu_ticks(pid):
    s = proc_stat(pid)
    return s[3] if s else None


def status_kib(pid, key):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def all_pids():
    return [int(d) for d in os.listdir("/proc") if d.isdigit()]


def children(pid):
    return [p for p in all_pids() if (proc_stat(p) or ("", 0))[1] == pid]


def holds(pid, path):
    try:
        fds = os.listdir("/proc/%d/fd" % pid)
    except OSError:
        return False
    for fd in fds:
        try:
            if os.readlink("/proc/%d/fd/%s" % (pid, fd)) == path:
                return True
        except OSError:
            pass
    return False


def alive(pid):
    s = proc_stat(pid)
    return s is not None and s[0] != "Z"


def end_session(sid, grace=5.0):
    """Ends the processes of session sid (a session this driver started)."""
    def members():
        return [p for p in all_pids() if (proc_stat(p) or ("", 0, 0))[2] == sid and alive(p)]
    for sig, wait in ((signal.SIGTERM, grace), (signal.SIGKILL, 2.0)):
        pids = members()
        if not pids:
            return
        for p in pids:
            try:
                os.kill(p, sig)
            except ProcessLookupError:
                pass
        deadline = time.monotonic() + wait
        while members() and time.monotonic() < deadline:
            time.sleep(0.05)


def wait_until(what, seconds, step=0.1):
    deadline = time.monotonic() + seconds
    while True:
        value = what()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(step)


# ---------------------------------------------------------------------------
# The X display: an Xvfb of our own, with a cookie of our own.

class Xvfb:
    def __init__(self, work):
        self.proc = None
        self.auth = os.path.join(work, "xauthority")
        for n in range(90, 190):
            if os.path.exists("/tmp/.X%d-lock" % n) or os.path.exists("/tmp/.X11-unix/X%d" % n):
                continue
            subprocess.run(["xauth", "-f", self.auth, "add", ":%d" % n, ".", secrets.token_hex(16)],
                           check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            log = open(os.path.join(work, "xvfb.log"), "ab")
            proc = subprocess.Popen(["Xvfb", ":%d" % n, "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
                                     "-auth", self.auth], stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                    start_new_session=True)
            log.close()
            if wait_until(lambda: proc.poll() is not None or os.path.exists("/tmp/.X11-unix/X%d" % n), 10):
                if proc.poll() is None:
                    self.proc, self.name = proc, ":%d" % n
                    time.sleep(0.3)
                    return
            end_session(proc.pid)
            proc.wait()
        raise RuntimeError("no Xvfb would start")

    def env(self):
        return {"DISPLAY": self.name, "XAUTHORITY": self.auth}

    def close(self):
        if self.proc is not None:
            end_session(self.proc.pid)
            self.proc.wait()
            self.proc = None


def xdotool(display, *args):
    env = dict(os.environ, **display.env())
    r = subprocess.run(["xdotool", *args], env=env, capture_output=True, text=True, timeout=20)
    return r.stdout if r.returncode == 0 else None


def find_window(display, name, pid):
    """The visible top-level window of process pid whose title matches name."""
    def look():
        out = xdotool(display, "search", "--all", "--onlyvisible", "--pid", str(pid), "--name", name)
        return int(out.split()[0]) if out and out.split() else None
    return wait_until(look, START_S, 0.25)


class Pinger:
    """Sends _NET_WM_PING to a window, as a window manager does, and times the
    answer: the toolkits answer it from their main loop."""

    def __init__(self, display, window):
        from Xlib import X, display as xdisplay, protocol
        os.environ["XAUTHORITY"] = display.auth
        self.X, self.protocol = X, protocol
        self.d = xdisplay.Display(display.name)
        root = self.d.screen().root
        root.change_attributes(event_mask=X.SubstructureNotifyMask | X.StructureNotifyMask)
        self.win = self.d.create_resource_object("window", window)
        self.wm_protocols = self.d.intern_atom("WM_PROTOCOLS")
        self.ping = self.d.intern_atom("_NET_WM_PING")
        self.serial = 0
        self.sent = None  # (stamp, time sent) of the ping not yet answered
        self.answers = []
        self.d.flush()

    def fileno(self):
        return self.d.fileno()

    def send(self):
        if self.sent is not None:
            return
        self.serial += 1
        ev = self.protocol.event.ClientMessage(window=self.win, client_type=self.wm_protocols,
                                               data=(32, [self.ping, self.serial, self.win.id, 0, 0]))
        self.sent = (self.serial, time.monotonic())
        self.win.send_event(ev, event_mask=0)
        self.d.flush()

    def receive(self):
        while self.d.pending_events():
            e = self.d.next_event()
            if e.type != self.X.ClientMessage or e.client_type != self.wm_protocols:
                continue
            data = e.data[1]
            if data[0] == self.ping and self.sent is not None and data[1] == self.sent[0]:
                self.answers.append(time.monotonic() - self.sent[1])
                self.sent = None

    def answered_within(self, seconds):
        """One ping, answered within seconds?"""
        self.send()
        deadline = time.monotonic() + seconds
        while self.sent is not None and time.monotonic() < deadline:
            select.select([self], [], [], 0.1)
            self.receive()
        ok = self.sent is None
        self.sent = None
        self.answers.clear()
        return ok

    def waiting(self):
        """How long the ping not yet answered has waited, or None."""
        return time.monotonic() - self.sent[1] if self.sent else None

    def close(self):
        self.d.close()


# ---------------------------------------------------------------------------
# The programs.

def package_version(pkg):
    r = subprocess.run(["dpkg-query", "-W", "-f=${Version}", pkg], capture_output=True, text=True)
    if r.returncode != 0 or not r.stdout:
        return None
    return re.sub(r"^\d+:", "", r.stdout).rsplit("-", 1)[0]


GTKTERM_RC = """[default]
port\t= {port}
speed\t= 115200
bits\t= 8
stopbits\t= 1
parity\t= none
flow\t= none
wait_delay\t= 0
wait_char\t= -1
rs485_rts_time_before_tx\t= 30
rs485_rts_time_after_tx\t= 30
echo\t= False
crlfauto\t= False
timestamp\t= False
font\t= "Monospace 12"
term_block_cursor\t= True
term_rows\t= 80
term_columns\t= 25
term_scrollback\t= 10000
term_visual_bell\t= True
"""

CUTECOM_CONF = """[sessions]
1\\BaudRate=115200
1\\DataBits=8
1\\Device={port}
1\\FlowControl=0
1\\OpenMode=3
1\\Parity=0
1\\StopBits=1
1\\autoReconnect=false
1\\name=Default
1\\showCtrlCharacters=false
1\\showTimestamp=false
size=1
"""


class Program:
    """One row: what runs, how its port is opened, which group it is in."""

    def __init__(self, key, group, label, how, package=None, ours=False):
        self.key, self.group, self.label, self.how = key, group, label, how
        self.package, self.ours = package, ours


def programs(build):
    cli = os.path.join(build, "app", "cli", "zerkolin-cli")
    window = os.path.join(build, "app", "zerkolin")
    version = {pkg: package_version(pkg) for pkg in ("gtkterm", "cutecom", "tio", "picocom", "xterm")}

    def named(pkg, title):
        return "%s %s" % (title, version[pkg]) if version[pkg] else title

    term = "in xterm %s under Xvfb (80x24, its default settings)" % (version["xterm"] or "?")
    desktop = [
        Program("window", "desktop", "our window (zerkolin)",
                "Xvfb; COM1 mapped to the pty, \"Poort Open\" clicked (xdotool)", ours=True),
        Program("gtkterm", "desktop", named("gtkterm", "GtkTerm"),
                "Xvfb; its .gtktermrc written first; -p PTY -s 115200, the port opened again with F5 "
                "(\"Open Port\", xdotool)",
                package="gtkterm"),
        Program("cutecom", "desktop", named("cutecom", "CuteCom"),
                "Xvfb; 1\\Device=PTY in its CuteCom5.conf, \"Open\" pressed (Alt+O, xdotool)",
                package="cutecom"),
    ]
    to_file = [Program("cli-file", "file", "`zerkolin-cli monitor`, output to a file",
                       "monitor PTY -b 115200 >FILE, standard input a quiet pipe", ours=True)]
    in_term = [Program("cli-xterm", "xterm", "`zerkolin-cli monitor` in a terminal", "monitor PTY -b 115200 " + term,
                       ours=True)]
    for pkg in ("tio", "picocom"):
        to_file.append(Program(pkg + "-file", "file", named(pkg, pkg) + ", to a file",
                               "%s -b 115200 PTY >FILE, standard input a quiet pipe" % pkg, package=pkg))
        in_term.append(Program(pkg + "-xterm", "xterm", named(pkg, pkg) + " in a terminal",
                               "%s -b 115200 PTY %s" % (pkg, term), package=pkg))
    return desktop + to_file + in_term, cli, window


class Outcome:
    def __init__(self):
        self.ok = False
        self.why = ""
        self.mib = self.wall = self.cpu_s = 0.0
        self.rss = []  # MiB once a second
        self.hwm = None
        self.pings = []
        self.ping_waiting = None
        self.closed_s = 0  # seconds the port was seen closed
        self.term_cpu_s = None  # the terminal's own CPU
        self.term_rss = None
        self.opened = ""
        self.shim = False  # bench/pty_lines_shim.c preloaded
        self.load = ""


class Runner:
    def __init__(self, build, work, seconds):
        self.work, self.seconds = work, seconds
        self.list, self.cli, self.window = programs(build)
        self.pingers = []  # the X connections of the program running now
        self.shim = os.path.join(work, "pty_lines_shim.so")
        self.preload = {} if os.environ.get("BENCH_PEERS_NO_SHIM") else {"LD_PRELOAD": self.shim}
        subprocess.run(["cc", "-O2", "-Wall", "-Wextra", "-shared", "-fPIC", os.path.join(HERE, "pty_lines_shim.c"),
                        "-o", self.shim, "-ldl"], check=True)
        self.home = os.path.join(work, "home")
        self.config = os.path.join(self.home, ".config")
        self.runtime = os.path.join(work, "runtime")
        os.makedirs(self.config)
        os.makedirs(self.runtime, mode=0o700)

    def base_env(self):
        env = {k: v for k, v in os.environ.items() if k in ("PATH", "LANG", "LC_ALL", "TERM", "TZ")}
        env.update(HOME=self.home, XDG_CONFIG_HOME=self.config, XDG_RUNTIME_DIR=self.runtime,
                   NO_AT_BRIDGE="1", DBUS_SESSION_BUS_ADDRESS="unix:path=" + os.path.join(self.work, "no-bus"))
        env.setdefault("LANG", "C.UTF-8")
        return env

    def log(self, key):
        return open(os.path.join(self.work, key + ".log"), "ab")

    def run(self, prog):
        out = Outcome()
        if prog.package and package_version(prog.package) is None:
            out.why = "not installed"
            return out
        if prog.ours and not os.access(self.cli if prog.key.startswith("cli") else self.window, os.X_OK):
            out.why = "not built"
            return out
        master, slave = os.openpty()
        tty.setraw(master)
        port = os.ttyname(slave)
        display = wr = None
        self.pingers = []
        sessions = []  # the sessions started here: a Popen, or the pid of one started by xterm
        extra_fds = []
        try:
            wr = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--writer", str(master)],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, pass_fds=[master],
                                  start_new_session=True)
            sessions.append(wr)
            env = self.base_env()
            if prog.group in ("desktop", "xterm"):
                display = Xvfb(self.work)
                env.update(display.env())
            started = self.start(prog, port, env, display, sessions, extra_fds, out)
            if isinstance(started, str):
                out.why = started
                return out
            pid, term_pid, pinger, outfile = started
            self.measure(out, pid, term_pid, port, wr, pinger, outfile)
            return out
        finally:
            for pinger in self.pingers:
                pinger.close()
            if wr is not None and wr.poll() is None:
                wr.stdin.close()
                try:
                    wr.wait(10)
                except subprocess.TimeoutExpired:
                    pass
            for leader in reversed(sessions):  # a program before its terminal
                end_session(leader if isinstance(leader, int) else leader.pid)
                if isinstance(leader, int):  # its terminal takes it back
                    wait_until(lambda: proc_stat(leader) is None, 2.0, 0.02)
            for leader in sessions:
                if not isinstance(leader, int):
                    leader.wait()
            if display is not None:
                display.close()
            # Lock files that the programs left for our pty (it is still ours).
            lock = "/run/lock/LCK.." + port[len("/dev/"):].replace("/", "_")
            if os.path.exists(lock):
                os.unlink(lock)
            for fd in extra_fds + [slave, master]:
                os.close(fd)

    def start(self, prog, port, env, display, sessions, extra_fds, out):
        """Starts prog on port and opens the port. Returns (pid, terminal
        pid, pinger, output file) or why it could not."""
        key = prog.key
        log = self.log(key)

        def spawn(argv, extra=None, **kw):
            kw.setdefault("stdin", subprocess.DEVNULL)
            kw.setdefault("stdout", log)
            kw.setdefault("stderr", log)
            p = subprocess.Popen(argv, env=dict(env, **(extra or {})), start_new_session=True, **kw)
            sessions.append(p)
            return p

        def opened(pid):
            return wait_until(lambda: holds(pid, port) or not alive(pid), START_S) and holds(pid, port)

        if prog.group == "desktop":
            if key == "window":
                p = spawn([self.window], {"VACOMM_COM1": port, "VACOMM_COM2": "loop2", "VACOMM_COM3": "loop3",
                                          "VACOMM_COM4": "loop4", "QT_QPA_PLATFORM": "xcb"})
                title = "^Zerkolin"
            elif key == "gtkterm":
                out.shim = bool(self.preload)
                with open(os.path.join(self.config, ".gtktermrc"), "w") as f:
                    f.write(GTKTERM_RC.format(port=port))
                p = spawn(["gtkterm", "-p", port, "-s", "115200"], self.preload)
                title = "^GTKTerm"
            else:
                out.shim = bool(self.preload)
                os.makedirs(os.path.join(self.config, "CuteCom"), exist_ok=True)
                with open(os.path.join(self.config, "CuteCom", "CuteCom5.conf"), "w") as f:
                    f.write(CUTECOM_CONF.format(port=port))
                p = spawn(["cutecom"], dict(self.preload, QT_QPA_PLATFORM="xcb"))
                title = "^CuteCom"
            window = find_window(display, title, p.pid)
            if window is None:
                return "no window within %d s" % START_S if p.poll() is None else "ended at start (%s)" % p.returncode
            pinger = Pinger(display, window)
            self.pingers.append(pinger)
            if not pinger.answered_within(START_S):
                return "its window does not answer"
            # A port it opens by itself may be closed again at once: it counts
            # as open when it still is a second later.
            time.sleep(1.0)
            tries = 0
            while tries < 3 and alive(p.pid) and not holds(p.pid, port):
                tries += 1
                self.open_port(key, display, window)
                wait_until(lambda: holds(p.pid, port) or not alive(p.pid), 3)
                time.sleep(1.0)
            if not alive(p.pid):
                return "ended (exit status %s)" % p.wait()
            if not holds(p.pid, port):
                return "did not keep the port open after %d tries" % tries
            out.opened = "port open %s" % ("at start" if tries == 0 else "after try %d" % tries)
            return p.pid, None, pinger, None

        argv = {"cli": [self.cli, "monitor", port, "-b", "115200"],
                "tio": ["tio", "-b", "115200", port],
                "picocom": ["picocom", "-b", "115200", port]}[key.split("-")[0]]
        if prog.group == "xterm":
            p = spawn(["xterm", "-geometry", "80x24+0+0", "-e", *argv])
            # Its child runs the program once it holds the port.
            def child():
                return next((c for c in children(p.pid) if holds(c, port)), None) or p.poll() is not None
            found = wait_until(child, START_S)
            if found is None or isinstance(found, bool):
                return "did not open the port" if p.poll() is None else "xterm ended (%s)" % p.returncode
            sessions.append(found)  # xterm made it a session of its own
            return found, p.pid, None, None

        # To a file: standard output is the file. Standard input is a pipe
        # that stays open and quiet (the driver holds its other end): tio
        # then runs in its non-interactive mode, picocom and zerkolin-cli
        # read it and send nothing. (Through a terminal of the driver's own,
        # whose output cat copied to the file, tio took 0.3 MiB/s.)
        outfile = os.open(os.path.join(self.work, key + ".out"), os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)
        extra_fds.append(outfile)
        quiet_read, quiet_write = os.pipe()
        extra_fds.append(quiet_write)
        p = spawn(argv, stdin=quiet_read, stdout=outfile)
        os.close(quiet_read)
        if not opened(p.pid):
            return "did not open the port"
        return p.pid, None, None, outfile

    def open_port(self, key, display, window):
        if key == "window":
            # The window's fixed layout (app/formMain.cpp): below the menu bar
            # 41 + 406 + 71 of panels and 19 of status bar; "Poort Open" at
            # (4, 8) in the top panel, 105 x 25.
            geo = xdotool(display, "getwindowgeometry", "--shell", str(window)) or ""
            height = int((re.search(r"HEIGHT=(\d+)", geo) or [0, 0])[1])
            menu = height - (41 + 406 + 71 + 19)
            if not 0 <= menu <= 80:
                menu = 24
            xdotool(display, "mousemove", "--window", str(window), "56", str(menu + 20), "click", "1")
        elif key == "gtkterm":
            xdotool(display, "windowfocus", "--sync", str(window))
            xdotool(display, "key", "F5")
        else:
            xdotool(display, "windowfocus", "--sync", str(window))
            xdotool(display, "key", "alt+o")

    def measure(self, out, pid, term_pid, port, wr, pinger, outfile):
        t0 = time.monotonic()
        cpu0, term0 = cpu_ticks(pid), cpu_ticks(term_pid) if term_pid else None
        wr.stdin.write(b"g")
        wr.stdin.flush()
        end = t0 + self.seconds
        tick = t0 + 1.0
        ended = None
        while True:
            now = time.monotonic()
            if now >= tick:
                rss = status_kib(pid, "VmRSS")
                if rss is not None:
                    out.rss.append(rss / 1024.0)
                if not alive(pid):
                    ended = now - t0
                    break
                if not holds(pid, port):
                    out.closed_s += 1
                if outfile is not None and os.fstat(outfile).st_size > FILE_KEEP:
                    os.ftruncate(outfile, 0)
                if now >= end:
                    break
                if pinger is not None:
                    pinger.send()
                tick += 1.0
                continue
            pause = max(0.0, min(tick, end) - now)
            if pinger is None:
                time.sleep(pause)
            elif select.select([pinger], [], [], pause)[0]:
                pinger.receive()
        t1 = time.monotonic()
        cpu1 = cpu_ticks(pid)
        term1 = cpu_ticks(term_pid) if term_pid else None
        out.hwm = status_kib(pid, "VmHWM")
        if term_pid:
            out.term_rss = status_kib(term_pid, "VmRSS")
        with open("/proc/loadavg") as f:
            out.load = " ".join(f.read().split()[:3])
        written = wr.communicate(timeout=10)[0]
        out.wall = t1 - t0
        out.mib = int(written or 0) / MIB
        out.cpu_s = ((cpu1 if cpu1 is not None else cpu0) - cpu0) / TICK
        if term0 is not None and term1 is not None:
            out.term_cpu_s = (term1 - term0) / TICK
        if pinger is not None:
            out.pings = list(pinger.answers)
            out.ping_waiting = pinger.waiting()
        if ended is not None:
            out.why = "ended after %.0f s" % ended
            return
        if out.mib <= 0:
            out.why = "took nothing"
            return
        out.ok = True


# ---------------------------------------------------------------------------
# The table.

GROUPS = {
    "desktop": ("serial terminals side by side, desktop under Xvfb: a pty peer writes lines of 58 characters + CR LF "
                "as fast as they are taken, %d s"),
    "file": ("serial terminals side by side, output to a file: a pty peer writes lines of 58 characters + CR LF "
             "as fast as they are taken, %d s"),
    "xterm": ("serial terminals side by side, in a terminal (xterm under Xvfb): a pty peer writes lines of 58 "
              "characters + CR LF as fast as they are taken, %d s"),
}


def f1(x):
    return "%.1f" % x if x < 100 else "%.0f" % x


def per_mib(o):
    return 1000.0 * o.cpu_s / o.mib


def percentile(values, p):
    v = sorted(values)
    return v[min(len(v) - 1, int(p * len(v)))]


def rate_of(o):
    return o.mib / o.wall


def best_peer(rows, group):
    """The (program, rounds) of the group's peer with the highest median
    intake over the rounds it was measured in."""
    peers = [(p, runs) for p, runs in rows if p.group == group and not p.ours and any(o.ok for o in runs)]
    return max(peers, key=lambda pr: median([rate_of(o) for o in pr[1] if o.ok])) if peers else None


def versus(runs, best_runs):
    """Medians over the rounds of intake and CPU per MiB, each against the
    best peer's in the same round; None when no round has both."""
    pairs = [(o, b) for o, b in zip(runs, best_runs) if o.ok and b.ok]
    if not pairs:
        return None
    return (median([rate_of(o) / rate_of(b) for o, b in pairs]),
            median([per_mib(o) / per_mib(b) for o, b in pairs]))


def table(rows, seconds):
    lines, targets = [], []
    for group, title in GROUPS.items():
        best = best_peer(rows, group)
        best_runs = best[1] if best is not None else []
        for p, runs in rows:
            if p.group != group:
                continue
            name = title % seconds
            oks = [o for o in runs if o.ok]
            if not oks:
                why = "; ".join(sorted({o.why for o in runs}))
                lines.append("| 6 | %s | %s | not measured: %s | | | | %s |" % (name, p.label, why, p.how))
                continue
            rate = median([rate_of(o) for o in oks])
            cpu = median([per_mib(o) for o in oks])
            rss = [r for o in oks for r in o.rss]
            result = "%s MiB/s, %s ms CPU per MiB, %.0f MiB resident" % (f1(rate), f1(cpu), max(rss) if rss else 0)
            notes = ["medians of %d rounds of %d s" % (len(oks), seconds),
                     "rounds: %s MiB/s" % " ".join(f1(rate_of(o)) if o.ok else "-" for o in runs),
                     "%s ms CPU per MiB" % " ".join(f1(per_mib(o)) if o.ok else "-" for o in runs),
                     "%.0f %% of a core" % (100.0 * median([o.cpu_s / o.wall for o in oks]))]
            if rss:
                hwm = max((o.hwm or 0) for o in oks)
                notes.append("resident %.0f to %.0f MiB, peak %.0f MiB" % (min(rss), max(rss), hwm / 1024.0))
            if group == "desktop":
                pings = [x for o in oks for x in o.pings]
                if pings:
                    result += ", answers a ping in %s ms (max %s ms)" % (f1(1000 * percentile(pings, 0.5)),
                                                                          f1(1000 * max(pings)))
                    notes.append("%d pings (_NET_WM_PING), one a second while none waits; p99 %s ms" %
                                 (len(pings), f1(1000 * percentile(pings, 0.99))))
                else:
                    result += ", answered no ping"
                waiting = [o.ping_waiting for o in oks if o.ping_waiting is not None]
                if waiting:
                    notes.append("a ping still unanswered at the end of %d rounds (%.1f s at most)" %
                                 (len(waiting), max(waiting)))
            terms = [o for o in oks if o.term_cpu_s is not None]
            if terms:
                notes.append("xterm itself: %.0f %% of a core, %s ms per MiB, %.0f MiB resident" %
                             (100.0 * median([o.term_cpu_s / o.wall for o in terms]),
                              f1(median([1000.0 * o.term_cpu_s / o.mib for o in terms])),
                              max((o.term_rss or 0) for o in terms) / 1024.0))
            closed = sum(o.closed_s for o in oks)
            if closed:
                notes.append("port seen closed in %d of the seconds" % closed)
            failed = [o.why for o in runs if not o.ok]
            if failed:
                notes.append("%d rounds not measured: %s" % (len(failed), "; ".join(sorted(set(failed)))))
            opened = sorted({o.opened for o in oks if o.opened})
            notes.append(p.how + (" (%s)" % ", ".join(opened) if opened else "") +
                         ("; bench/pty_lines_shim.c preloaded" if any(o.shim for o in oks) else ""))
            notes.append("load %s" % " / ".join(o.load for o in oks))
            vs = ""
            q = versus(runs, best_runs) if best is not None else None
            if q is not None:
                vs = "intake %.2f, CPU per MiB %.2f" % q
            lines.append("| 6 | %s | %s | %s | | | %s | %s |" % (name, p.label, result, vs, "; ".join(notes)))
        for p, runs in rows:
            if p.group != group or not p.ours:
                continue
            what = "%s: intake >= the best peer's%s, at <= its CPU per MiB" % (
                p.label, " (%s)" % best[0].label if best else "")
            q = versus(runs, best_runs) if best is not None else None
            if not any(o.ok for o in runs):
                targets.append("| %s | not measured (%s) |" % (what, "; ".join(sorted({o.why for o in runs}))))
            elif best is None:
                targets.append("| %s | no peer measured |" % what)
            elif q is None:
                targets.append("| %s | not measured (no round with both) |" % what)
            else:
                met = "**met**" if q[0] >= 1.0 and q[1] <= 1.0 else "**NOT met**"
                targets.append("| %s | %s (intake %.2f x, CPU per MiB %.2f x; medians over the rounds) |" %
                               (what, met, q[0], q[1]))
    return lines, targets


# ---------------------------------------------------------------------------

def main():
    ap = argparse.ArgumentParser(description="The serial terminals side by side under one flood.")
    ap.add_argument("--build", required=True, help="the build directory with app/zerkolin and app/cli/zerkolin-cli")
    ap.add_argument("--rows", help="write the table's rows to this file")
    ap.add_argument("--targets", help="write the targets' rows to this file")
    ap.add_argument("--in-namespace", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.in_namespace is None:
        argv = [sys.executable, os.path.abspath(__file__), "--in-namespace", os.readlink("/proc/self/ns/mnt")]
        argv += sys.argv[1:]
        os.execvp("unshare", ["unshare", "-m", "--propagation", "private", *argv])
    try:
        hidden = hide_serial_nodes(args.in_namespace)
    except (Refused, subprocess.CalledProcessError, OSError) as e:
        print("peers.py: refusing to run: %s" % e, file=sys.stderr)
        return 2
    print("[peers] serial device nodes in this namespace: %d, all /dev/null" % hidden, file=sys.stderr)

    rounds = max(1, int(os.environ.get("BENCH_PEERS_ROUNDS", "3") or 3))
    seconds = max(1, int(os.environ.get("BENCH_PEERS_S", "60") or 60) // rounds)
    wanted = [k for k in os.environ.get("BENCH_PEERS_PROGRAMS", "").split(",") if k]

    def stop(signum, frame):
        raise Interrupted()
    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)

    rows = []
    with tempfile.TemporaryDirectory(prefix="vacomm-peers.") as work:
        runner = Runner(os.path.abspath(args.build), work, seconds)
        rows = [(p, []) for p in runner.list if not wanted or p.key in wanted]
        try:
            # Interleaved: each round runs every program once, one at a time.
            for r in range(rounds):
                for p, runs in rows:
                    print("[peers] round %d/%d: %s, %d s" % (r + 1, rounds, p.label, seconds), file=sys.stderr)
                    try:
                        o = runner.run(p)
                    except Exception as e:  # one program's trouble: the others still run
                        o = Outcome()
                        o.why = "the driver failed: %s" % e
                    if not o.ok:
                        print("[peers]   not measured: %s" % o.why, file=sys.stderr)
                    runs.append(o)
        except Interrupted:
            print("[peers] interrupted", file=sys.stderr)
            return 1
        if os.environ.get("BENCH_PEERS_KEEP"):
            for name in sorted(os.listdir(work)):
                if name.endswith(".log"):
                    with open(os.path.join(work, name), errors="replace") as f:
                        print("[peers] %s:\n%s" % (name, f.read()[-2000:]), file=sys.stderr)

    lines, targets = table(rows, seconds)
    if args.rows:
        with open(args.rows, "a") as f:
            f.write("".join(line + "\n" for line in lines))
        if args.targets:
            with open(args.targets, "a") as f:
                f.write("".join(line + "\n" for line in targets))
        return 0
    print("| # | benchmark | variant | result | vs raw | vs today's build | vs best peer | notes |")
    print("|---|---|---|---|---|---|---|---|")
    print("\n".join(lines))
    print("\nTargets:\n\n| target | result |\n|---|---|")
    print("\n".join(targets))
    return 0


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--writer":
        sys.exit(writer(int(sys.argv[2])))
    sys.exit(main())
