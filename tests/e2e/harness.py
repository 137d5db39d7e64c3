"""Runs the real quorel binary the way a person, or an assistive-technology client, does.

Every test gets a world of its own and loses it at the end, passed or failed:

  Xvfb         a private X server; it picks a free display number itself (-displayfd), so
               tests run side by side under `ctest -j`.
  session bus  a private dbus-daemon; the accessibility bus launcher and registry are started
               on it by D-Bus activation, as on a desktop. Its process group is ended at the end.
  quorel       started with Qt's accessibility switched on, its standard output and error
               in files, its exit status kept.
  AT-SPI       a helper process (atspi_agent.py) that reads the panel's accessible tree: the
               controls are found by accessible name, with their description, state, value,
               text and place on the screen.
  uno-sim      as many simulated boards as a test asks for, each on a pseudo-terminal under
               a symlink in the test's folder, its frame log in a file, fed on its stdin.

The panel is then worked with real X input through XTEST (xdotool): a click at the centre
of a control's on-screen extents, keys and typed text to the focused window. What the
screen shows is read from a screenshot of the root window (ImageMagick's import), sampled
at a control's centre.

There is no window manager. The window's close button belongs to the window manager: when
it is pressed, the manager sends the window a WM_PROTOCOLS client message carrying
WM_DELETE_WINDOW, and that message is the program's whole view of the close button. So
press_close_button() checks that the window asks for that protocol and sends that same
message, as the manager would. (`xdotool windowclose` destroys the window instead, which no
close button does, and `wmctrl -c` only asks a window manager to do it.)

Every wait is bounded: a hang fails the test with a message naming what did not happen.
"""

import ctypes
import ctypes.util
import fcntl
import json
import os
import re
import select
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest

WINDOW_TITLE = "Quorel: Arduino Uno front panel"

KEY_LIGHTS = ["Right key", "Up key", "Down key", "Left key", "Select key"]
STATUS_LIGHTS = ["Status input 0", "Status input 1", "Status input 2", "Status input 3"]
# Dimmed while the link is off, usable while it is on.
OUTPUTS = ["Flip output 1", "Flip output 2", "Flip output 3", "Flip output 4"]
DATA_CONTROLS = KEY_LIGHTS + STATUS_LIGHTS + ["Analog reading", "PWM value", "Top LCD line", "Bottom LCD line"] + OUTPUTS
# What the analog number shows until the board's first reply.
NOT_READ = "\u2013"

HERE = os.path.dirname(os.path.abspath(__file__))
PYTHON = "/usr/bin/python3"
IMPORT = "/usr/bin/import"

# Bounds on waits. They only stop a hang; nothing here is a speed requirement.
START_TIMEOUT = 20.0
EVENT_TIMEOUT = 10.0
EXIT_TIMEOUT = 10.0


class HarnessError(AssertionError):
    """Something the test waited for did not happen; reported as a test failure."""


def quorel_binary():
    path = os.environ.get("QUOREL_BIN")
    if not path:
        raise unittest.SkipTest("QUOREL_BIN is not set (ctest sets it)")
    return path


def uno_sim_binary():
    path = os.environ.get("UNO_SIM")
    if not path:
        raise unittest.SkipTest("UNO_SIM is not set (ctest sets it)")
    return path


def wait_until(predicate, timeout, what, interval=0.02):
    """Polls predicate until it returns something true and returns that; fails after timeout."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise HarnessError("%s: not seen within %.0f s" % (what, timeout))
        time.sleep(interval)


def settle(observe, expected, timeout=EVENT_TIMEOUT, interval=0.05):
    """Observes until the observation equals expected or the time is up; returns the last
    observation, for the test to compare (so a failure shows what was there instead)."""
    deadline = time.monotonic() + timeout
    while True:
        seen = observe()
        if seen == expected or time.monotonic() > deadline:
            return seen
        time.sleep(interval)


def read_line_from_fd(fd, timeout, what):
    """Reads one line a child writes to a pipe (display number, bus address)."""
    deadline = time.monotonic() + timeout
    data = b""
    while b"\n" not in data:
        left = deadline - time.monotonic()
        if left <= 0:
            raise HarnessError("%s: nothing within %.0f s" % (what, timeout))
        ready, _, _ = select.select([fd], [], [], left)
        if ready:
            chunk = os.read(fd, 4096)
            if not chunk:
                raise HarnessError("%s: the pipe closed after %r" % (what, data))
            data += chunk
    return data.split(b"\n", 1)[0].decode()


def read_text(path):
    try:
        with open(path, "r", errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


_libc = ctypes.CDLL(None, use_errno=True)
PR_SET_PDEATHSIG = 1


def _die_with_parent():
    # Runs in the child before exec: if the test process is killed outright, so is this.
    _libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def spawn(command, **kwargs):
    """Starts a child in a session of its own that dies with the test process."""
    return subprocess.Popen(command, start_new_session=True, preexec_fn=_die_with_parent, **kwargs)


# Harnesses not yet ended: a SIGTERM (ctest's time-out, a ^C from a shell) ends them
# before the test process goes, as unittest runs no clean-ups then.
_live = []


def _end_all_and_exit(signum, frame):
    for h in list(_live):
        try:
            h.close()
        except Exception:
            pass
        h.remove_folder()
    os._exit(128 + signum)


signal.signal(signal.SIGTERM, _end_all_and_exit)


def stop_process(proc, group=False, grace=5.0):
    """Ends a process this harness started (and, for group, the process group it leads:
    the session bus and what it activated)."""
    if proc is None:
        return
    if proc.poll() is None:
        try:
            if group:
                os.killpg(proc.pid, signal.SIGTERM)
            else:
                proc.terminate()
        except ProcessLookupError:
            pass
        try:
            proc.wait(timeout=grace)
        except subprocess.TimeoutExpired:
            try:
                if group:
                    os.killpg(proc.pid, signal.SIGKILL)
                else:
                    proc.kill()
            except ProcessLookupError:
                pass
            proc.wait(timeout=grace)
    # A leader already reaped is left alone: its number may belong to another process now.


# ---- Screenshots -----------------------------------------------------------------------


class Screenshot:
    """The whole screen at one moment, with the pixels read back for sampling."""

    def __init__(self, path, width, height, pixels):
        self.path = path
        self.width = width
        self.height = height
        self.pixels = pixels

    def pixel(self, x, y):
        if not (0 <= x < self.width and 0 <= y < self.height):
            raise HarnessError("pixel %d,%d is off the %dx%d screen" % (x, y, self.width, self.height))
        i = (y * self.width + x) * 3
        return tuple(self.pixels[i : i + 3])

    def centre(self, control):
        """The mean colour of the 3x3 pixels at the centre of a control (an AT-SPI entry)."""
        x, y, w, h = control["extents"]
        cx, cy = x + w // 2, y + h // 2
        samples = [self.pixel(cx + dx, cy + dy) for dx in (-1, 0, 1) for dy in (-1, 0, 1)]
        return tuple(sum(s[i] for s in samples) // len(samples) for i in range(3))


    def region(self, control):
        """The pixels of a control's extents, to compare what it shows at two moments."""
        x, y, w, h = control["extents"]
        rows = [self.pixels[((y + row) * self.width + x) * 3 : ((y + row) * self.width + x + w) * 3] for row in range(h)]
        return b"".join(rows)


def parse_ppm(data):
    match = re.match(rb"P6\s+(\d+)\s+(\d+)\s+(\d+)\s", data)
    if not match or match.group(3) != b"255":
        raise HarnessError("screenshot is not an 8-bit PPM")
    width, height = int(match.group(1)), int(match.group(2))
    pixels = data[match.end() : match.end() + width * height * 3]
    if len(pixels) != width * height * 3:
        raise HarnessError("screenshot is cut short")
    return width, height, pixels


# What a light shows, by the colour at its centre. A light is drawn as a shaded disc, so the
# centre is a blend of its face colour and a lighter highlight, and a dimmed light is paler;
# the tests only need the kind of colour:
#   amber  a lit key light (face 0xffaa00)      dark   an unlit one (the face darkened)
#   green  a status light at 1 (face 0x00ff00)  grey   a status light at 0 (face 0xc0c0c0)
def colour_kind(rgb):
    r, g, b = rgb
    if max(rgb) < 170:
        return "dark"
    if g - max(r, b) >= 40:
        return "green"
    if max(rgb) - min(rgb) < 24:
        return "grey"
    if r >= g >= b:
        return "amber"
    return "other #%02x%02x%02x" % rgb


# ---- The close button -----------------------------------------------------------------


class _XClientMessageEvent(ctypes.Structure):
    _fields_ = [
        ("type", ctypes.c_int),
        ("serial", ctypes.c_ulong),
        ("send_event", ctypes.c_int),
        ("display", ctypes.c_void_p),
        ("window", ctypes.c_ulong),
        ("message_type", ctypes.c_ulong),
        ("format", ctypes.c_int),
        ("data", ctypes.c_long * 5),
    ]


class _XEvent(ctypes.Union):
    _fields_ = [("xclient", _XClientMessageEvent), ("pad", ctypes.c_long * 24)]


def send_wm_delete_window(display, window):
    """Sends a top-level window the message a window manager sends when its close button is
    pressed. Fails if the window does not take part in that protocol."""
    xlib = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
    xlib.XOpenDisplay.restype = ctypes.c_void_p
    xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
    xlib.XInternAtom.restype = ctypes.c_ulong
    xlib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    xlib.XGetWMProtocols.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)), ctypes.POINTER(ctypes.c_int)]
    xlib.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.POINTER(_XEvent)]
    xlib.XFree.argtypes = [ctypes.c_void_p]
    xlib.XFlush.argtypes = [ctypes.c_void_p]
    xlib.XCloseDisplay.argtypes = [ctypes.c_void_p]

    dpy = xlib.XOpenDisplay(display.encode())
    if not dpy:
        raise HarnessError("cannot open display %s to press the close button" % display)
    try:
        wm_protocols = xlib.XInternAtom(dpy, b"WM_PROTOCOLS", 0)
        wm_delete = xlib.XInternAtom(dpy, b"WM_DELETE_WINDOW", 0)
        protocols = ctypes.POINTER(ctypes.c_ulong)()
        count = ctypes.c_int(0)
        if xlib.XGetWMProtocols(dpy, window, ctypes.byref(protocols), ctypes.byref(count)):
            asked = [protocols[i] for i in range(count.value)]
            xlib.XFree(protocols)
        else:
            asked = []
        if wm_delete not in asked:
            raise HarnessError("the panel window does not take WM_DELETE_WINDOW: a close button could not close it")
        event = _XEvent()
        event.xclient.type = 33  # ClientMessage
        event.xclient.send_event = 1
        event.xclient.display = dpy
        event.xclient.window = window
        event.xclient.message_type = wm_protocols
        event.xclient.format = 32
        event.xclient.data[0] = wm_delete
        event.xclient.data[1] = 0  # CurrentTime
        if not xlib.XSendEvent(dpy, window, 0, 0, ctypes.byref(event)):
            raise HarnessError("XSendEvent of WM_DELETE_WINDOW failed")
        xlib.XFlush(dpy)
    finally:
        xlib.XCloseDisplay(dpy)


# ---- The simulated board --------------------------------------------------------------


class UnoSim:
    """One uno-sim process: its tty under `link`, its frame log, its stdin."""

    def __init__(self, folder, name, args):
        self.link = os.path.join(folder, name + ".tty")
        self.log = os.path.join(folder, name + ".frames")
        self.output = os.path.join(folder, name + ".out")
        self.proc = None
        command = [uno_sim_binary(), "--link", self.link, "--log", self.log] + list(args)
        with open(self.output, "wb") as out:
            self.proc = spawn(command, stdin=subprocess.PIPE, stdout=out, stderr=subprocess.STDOUT)
        wait_until(lambda: os.path.islink(self.link) or self.proc.poll() is not None, START_TIMEOUT, "uno-sim's tty link " + self.link)
        if self.proc.poll() is not None:
            raise HarnessError("uno-sim exited with %s at start: %s" % (self.proc.returncode, read_text(self.output)))

    def send(self, line):
        """One line on the simulator's stdin: "key N", "button up", "analog 612", "status 5"..."""
        if self.proc.poll() is not None:
            raise HarnessError("uno-sim has exited (%s); cannot send %r" % (self.proc.returncode, line))
        self.proc.stdin.write((line + "\n").encode())
        self.proc.stdin.flush()

    def frames(self):
        """The frame log so far, one event a line, with any timestamps left out."""
        lines = read_text(self.log).splitlines()
        return [strip_timestamp(line) for line in lines if line.strip()]

    def timed_frames(self):
        """The frame log so far as (time, event) pairs. With --timestamps the time is the
        event's CLOCK_MONOTONIC time on the board, the clock of time.monotonic(); without
        it, None."""
        out = []
        for line in read_text(self.log).splitlines():
            if not line.strip():
                continue
            match = re.match(r"^(\d+\.\d{9}) (.*)$", line)
            out.append((float(match.group(1)), match.group(2)) if match else (None, line))
        return out

    def timed_replies(self):
        """(time, (key, analog, status)) of every reply the board logged, in order."""
        out = []
        for t, text in self.timed_frames():
            match = re.match(r"^R (\d+) (\d+) (\d+)$", text)
            if match:
                out.append((t, tuple(int(v) for v in match.groups())))
        return out

    def wait_for_frames(self, predicate, what, timeout=EVENT_TIMEOUT):
        """Waits until predicate(frames) is true; returns the frames then."""
        result = []

        def check():
            frames = self.frames()
            if predicate(frames):
                result.append(frames)
                return True
            return False

        try:
            wait_until(check, timeout, what)
        except HarnessError as error:
            raise HarnessError("%s\nframe log of %s:\n%s" % (error, self.link, shorten(self.frames())))
        return result[0]

    def stop(self):
        if self.proc is None:
            return
        if self.proc.poll() is None:
            try:
                self.proc.stdin.write(b"quit\n")
                self.proc.stdin.flush()
            except (BrokenPipeError, OSError):
                pass
            try:
                self.proc.wait(timeout=3)
            except subprocess.TimeoutExpired:
                pass
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        stop_process(self.proc)


def shorten(frames):
    """Frames for a message: each run of status requests as one line ("S x120")."""
    out = []
    for f in frames:
        if f == "S" and out and re.match(r"^S( x\d+)?$", out[-1]):
            count = int(out[-1][3:]) if out[-1] != "S" else 1
            out[-1] = "S x%d" % (count + 1)
        else:
            out.append(f)
    return "\n".join(out)


def strip_timestamp(line):
    # With --timestamps a line starts with "<s>.<ns> "; the tests look at the event.
    match = re.match(r"^\d+\.\d{9} (.*)$", line)
    return match.group(1) if match else line


# ---- The world of one test --------------------------------------------------------------


class Harness:
    """Everything one test runs. Use as: h = Harness(test); h.start_display(); ...
    Tear-down is registered with the test, so it happens whatever the test does."""

    def __init__(self, test=None):
        self.folder = tempfile.mkdtemp(prefix="quorel-e2e-")
        self.test = test
        self.failure_report = ""
        self.display = None
        self.window = None
        self.app = None
        self.sims = []
        self.stdout_path = os.path.join(self.folder, "quorel.stdout")
        self.stderr_path = os.path.join(self.folder, "quorel.stderr")
        self._xvfb = None
        self._bus = None
        self._bus_address = None
        self._agent = None
        self._agent_err = None
        self._ended = False
        # Whether end() checks the wire when it is not told: a test of a board that talks
        # out of turn (late, noisy) turns it off, as the flag then says more of the board
        # than of the program.
        self.check_wire = True
        _live.append(self)
        if test is not None:
            test.addCleanup(self.end)

    def end(self, check_wire=None):
        """Stops everything, keeps what a failure report needs, and checks the wire: no
        byte may reach a board while its status reply is still on the line."""
        if check_wire is None:
            check_wire = self.check_wire
        if self._ended:
            return
        self._ended = True
        try:
            self.close()
            self.failure_report = self.report()
            if self.test is not None:
                self.test._report = getattr(self.test, "_report", "") + self.failure_report + "\n"
            for sim in self.sims if check_wire else []:
                overlapped = [f for f in sim.frames() if f.startswith("!")]
                if overlapped:
                    raise HarnessError(
                        "bytes reached %s while a status reply was still on the line: %r" % (sim.link, overlapped)
                    )
        finally:
            self.remove_folder()
            if self in _live:
                _live.remove(self)

    def remove_folder(self):
        """Removes the test's folder, unless QUOREL_E2E_KEEP is set (to look at it after)."""
        if os.environ.get("QUOREL_E2E_KEEP"):
            print("kept", self.folder)
        else:
            shutil.rmtree(self.folder, ignore_errors=True)

    # -- the X server and the bus --

    def _start_xvfb(self, *options):
        # Two Xvfb started at the same moment can both announce one display number with
        # -displayfd, and the one that loses dies; so the tests' servers start one at a
        # time, each once the one before has its number.
        try:
            turn = os.open(os.path.join(tempfile.gettempdir(), "quorel-xvfb-start.lock"), os.O_RDWR | os.O_CREAT, 0o666)
        except OSError:
            return self._spawn_xvfb(options)  # another user's lock: start without a turn
        try:
            fcntl.flock(turn, fcntl.LOCK_EX)
            return self._spawn_xvfb(options)
        finally:
            os.close(turn)

    def _spawn_xvfb(self, options):
        read_end, write_end = os.pipe()
        try:
            with open(os.path.join(self.folder, "xvfb.log"), "wb") as log:
                self._xvfb = spawn(
                    ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x1024x24", "-nolisten", "tcp", *options],
                    pass_fds=(write_end,),
                    stdout=subprocess.DEVNULL,
                    stderr=log,
                )
            os.close(write_end)
            write_end = None
            number = read_line_from_fd(read_end, START_TIMEOUT, "Xvfb's display number")
        finally:
            if write_end is not None:
                os.close(write_end)
            os.close(read_end)
        self.display = ":" + number.strip()
        return self.display

    def start_bare_display(self):
        """Starts a private Xvfb as a desktop's X server runs: it resets when its last
        client leaves, and nothing else is connected to it (no bus, no helper)."""
        return self._start_xvfb()

    def pause_display(self, paused=True):
        """Stops the X server (SIGSTOP) or lets it go on (SIGCONT): a display that hangs."""
        os.kill(self._xvfb.pid, signal.SIGSTOP if paused else signal.SIGCONT)

    def stop_display(self):
        """Ends the X server under the running program, as a session's end or a lost
        ssh connection does."""
        stop_process(self._xvfb, group=True)
        self._xvfb = None

    def start_display(self):
        """Starts a private Xvfb and a private session bus with accessibility on it."""
        self._start_xvfb("-noreset")

        runtime = os.path.join(self.folder, "runtime")
        os.mkdir(runtime, 0o700)
        self.base_env = {
            k: v
            for k, v in os.environ.items()
            if not k.startswith("QUOREL_COM") and k not in ("QT_QPA_PLATFORM", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "AT_SPI_BUS_ADDRESS")
        }
        # The program keeps its settings (the ports' bindings) in the test's own folder.
        self.base_env.update({"DISPLAY": self.display, "XDG_RUNTIME_DIR": runtime, "XDG_CONFIG_HOME": os.path.join(self.folder, "config")})

        read_end, write_end = os.pipe()
        try:
            # Its own process group: the accessibility bus and registry it activates end with it.
            with open(os.path.join(self.folder, "dbus.log"), "wb") as log:
                self._bus = spawn(
                    ["dbus-daemon", "--session", "--nofork", "--nosyslog", "--print-address=%d" % write_end],
                    pass_fds=(write_end,),
                    env=self.base_env,
                    stdout=subprocess.DEVNULL,
                    stderr=log,
                )
            os.close(write_end)
            write_end = None
            self._bus_address = read_line_from_fd(read_end, START_TIMEOUT, "the session bus address")
        finally:
            if write_end is not None:
                os.close(write_end)
            os.close(read_end)
        self.base_env["DBUS_SESSION_BUS_ADDRESS"] = self._bus_address
        return self.display

    # -- the simulated boards --

    def start_sim(self, *args, name=None):
        """Starts a uno-sim; returns it (its .link is the device to point a COM port at)."""
        sim = UnoSim(self.folder, name or "uno%d" % (len(self.sims) + 1), args)
        self.sims.append(sim)
        return sim

    # -- the program --

    def start_quorel(self, binary=None, com=None, env=None, wait_for_window=True, args=()):
        """Starts the program. com maps port numbers to devices (QUOREL_COM<n>); args go on
        its command line."""
        run_env = dict(self.base_env)
        run_env.update({"QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1", "QT_ACCESSIBILITY": "1"})
        for port, device in (com or {}).items():
            run_env["QUOREL_COM%d" % port] = device
        run_env.update(env or {})
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            self.app = spawn([binary or quorel_binary()] + list(args), stdout=out, stderr=err, env=run_env, cwd=self.folder)
        if wait_for_window:
            self.wait_for_panel()
        return self.app

    def wait_for_panel(self):
        """Waits until the panel window is mapped and its controls are on the accessibility bus."""

        def mapped():
            if self.app.poll() is not None:
                raise HarnessError("quorel exited with %s before showing its panel; stderr:\n%s" % (self.app.returncode, self.stderr()))
            found = self.xdotool("search", "--onlyvisible", "--name", "^%s$" % re.escape(WINDOW_TITLE), check=False)
            ids = found.split()
            return int(ids[0]) if ids else None

        self.window = wait_until(mapped, START_TIMEOUT, "the panel window %r mapped" % WINDOW_TITLE)
        self._start_agent()
        wait_until(lambda: self._has_control("Connect"), START_TIMEOUT, "the panel's controls on the accessibility bus")
        # Keys go to the window with the input focus; with no window manager, give it the panel.
        self.xdotool("windowfocus", str(self.window))
        wait_until(lambda: self.xdotool("getwindowfocus").strip() == str(self.window), EVENT_TIMEOUT, "the input focus on the panel window")

    def stdout(self):
        return read_text(self.stdout_path)

    def stderr(self):
        return read_text(self.stderr_path)

    def wait_exit(self, timeout=EXIT_TIMEOUT):
        """Waits for the program to end; returns its exit status."""
        try:
            return self.app.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise HarnessError("quorel still running %.0f s later; stdout:\n%s" % (timeout, self.stdout()))

    def wait_stdout(self, text, timeout=EVENT_TIMEOUT):
        """Waits until the program's standard output is exactly text."""
        try:
            wait_until(lambda: self.stdout() == text, timeout, "standard output %r" % text)
        except HarnessError:
            raise HarnessError("standard output: waited for %r, have %r" % (text, self.stdout()))

    # -- AT-SPI: finding and reading controls --

    def _start_agent(self):
        self._agent_err = open(os.path.join(self.folder, "atspi-agent.log"), "wb")
        self._agent = spawn(
            [PYTHON, "-B", os.path.join(HERE, "atspi_agent.py"), str(self.app.pid)],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=self._agent_err,
            env=self.base_env,
        )

    def _ask(self, question, timeout=EVENT_TIMEOUT):
        if self._agent is None:
            raise HarnessError("no AT-SPI client: no panel, or an earlier question hung")
        try:
            self._agent.stdin.write((json.dumps(question) + "\n").encode())
            self._agent.stdin.flush()
            line = read_line_from_fd(self._agent.stdout.fileno(), timeout, "the AT-SPI answer to %r" % question)
        except (HarnessError, OSError):
            # A late answer would be taken for the next question's: this client is done.
            self._stop_agent()
            raise
        return json.loads(line)

    def _stop_agent(self):
        if self._agent is not None:
            try:
                self._agent.stdin.close()
            except OSError:
                pass
            stop_process(self._agent, grace=2)
            self._agent.stdout.close()
            self._agent = None
        if self._agent_err is not None:
            self._agent_err.close()
            self._agent_err = None

    def _has_control(self, name):
        reply = self._ask({"op": "read", "names": [name]})
        return reply["ok"] and len(reply["controls"]) == 1

    def controls(self, names=None):
        """The named controls (None: every named object of the panel) as AT-SPI shows them
        now, by name: role, description, states, extents, value, text."""
        names = None if names is None else list(names)
        reply = self._ask({"op": "read", "names": names})
        if not reply["ok"]:
            raise HarnessError("AT-SPI: " + reply["error"])
        found = {c["name"]: c for c in reply["controls"]}
        missing = [n for n in names or [] if n not in found]
        if missing:
            raise HarnessError("no control named %r on the panel" % missing)
        return found

    def control(self, name):
        return self.controls([name])[name]

    def wait_control(self, name, predicate, what, timeout=EVENT_TIMEOUT):
        """Waits until predicate(control) holds for the named control; returns the control."""
        seen = []

        def check():
            c = self.control(name)
            seen[:] = [c]
            return c if predicate(c) else None

        try:
            return wait_until(check, timeout, "%s: %s" % (name, what))
        except HarnessError as error:
            raise HarnessError("%s; last seen: %r" % (error, seen[0] if seen else None))

    def action(self, name, action):
        reply = self._ask({"op": "action", "name": name, "action": action})
        if not reply["ok"]:
            raise HarnessError("AT-SPI: " + reply["error"])

    # -- X input --

    def xdotool(self, *args, check=True):
        # xdotool reads the text it types in the locale's encoding.
        env = {"DISPLAY": self.display, "PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LC_ALL": "C.UTF-8"}
        done = subprocess.run(["xdotool"] + list(args), env=env, capture_output=True, timeout=EVENT_TIMEOUT)
        if check and done.returncode != 0:
            raise HarnessError("xdotool %s failed: %s" % (" ".join(args), done.stderr.decode(errors="replace")))
        return done.stdout.decode()

    def click(self, name):
        """A left click at the centre of the named control, as the mouse does it."""
        x, y, w, h = self.control(name)["extents"]
        if w <= 0 or h <= 0:
            raise HarnessError("control %r is not on the screen (extents %r)" % (name, (x, y, w, h)))
        self.xdotool("mousemove", str(x + w // 2), str(y + h // 2), "click", "1")

    def key(self, *keys):
        """Key presses to the focused window, e.g. key("alt+c"), key("Tab", "space")."""
        self.xdotool("key", "--delay", "30", *keys)

    def type(self, text):
        self.xdotool("type", "--delay", "30", text)

    def press_close_button(self):
        send_wm_delete_window(self.display, self.window)

    # -- the screen --

    def screenshot(self, name="screen"):
        """The whole screen now (kept as NAME.ppm in the test's folder)."""
        ppm = os.path.join(self.folder, name + ".ppm")
        env = {"DISPLAY": self.display, "PATH": os.environ.get("PATH", "/usr/bin:/bin")}
        subprocess.run([IMPORT, "-window", "root", "-depth", "8", "ppm:" + ppm], env=env, check=True, capture_output=True, timeout=EVENT_TIMEOUT)
        with open(ppm, "rb") as f:
            return Screenshot(ppm, *parse_ppm(f.read()))

    def colours(self, names):
        """The kind of colour at the centre of each named control, from one screenshot."""
        controls = self.controls(names)
        shot = self.screenshot()
        return {name: colour_kind(shot.centre(controls[name])) for name in names}

    # -- what the panel shows of the board, and what the program costs --

    def readings(self):
        """What the panel shows of the board now, from one AT-SPI read: the analog number,
        the lit key light (None when none is; a tuple of names if more than one is) and
        the status bits that the four status lights show."""
        controls = self.controls(["Analog reading"] + KEY_LIGHTS + STATUS_LIGHTS)

        def shown(name, kinds):
            # A description is "lit", "not lit", "green" or "grey", with ", dimmed" after it
            # while the link is off.
            kind = controls[name]["description"].split(",")[0]
            if kind not in kinds:
                raise HarnessError("%s says %r; expected one of %r" % (name, controls[name]["description"], kinds))
            return kind == kinds[0]

        lit = tuple(name for name in KEY_LIGHTS if shown(name, ("lit", "not lit")))
        bits = sum(1 << i for i, name in enumerate(STATUS_LIGHTS) if shown(name, ("green", "grey")))
        value = controls["Analog reading"]["value"]
        # Before the first reply the number's value is its minimum, -1, which it shows as
        # a dash. The value and the text are two reads, so a reply that comes between them
        # can pair a new text with the old value: the value alone tells what was shown.
        if controls["Analog reading"]["text"] == NOT_READ or str(value).strip() in ("-1", "-1.0"):
            value = NOT_READ
        return {
            "analog": value if value in (None, NOT_READ) else int(value),
            "key": lit[0] if len(lit) == 1 else (lit or None),
            "status": bits,
        }

    def sample_readings(self, span=None, until=None, timeout=EVENT_TIMEOUT):
        """Reads readings() over and over, for span seconds, or until until(readings) holds
        (a failure after timeout). Returns the samples as (time, answer time, readings):
        the answer time is how long the panel took to answer, so its largest value bounds
        how long the panel was unresponsive meanwhile."""
        samples = []
        start = time.monotonic()
        while True:
            asked = time.monotonic()
            seen = self.readings()
            now = time.monotonic()
            samples.append((now, now - asked, seen))
            if until is not None and until(seen):
                return samples
            if span is not None and now - start >= span:
                return samples
            if until is not None and now - start > timeout:
                raise HarnessError("the panel did not show what was waited for within %.0f s; last: %r" % (timeout, seen))

    def cpu_share(self, span=2.0):
        """The share of one core, in percent, that the program uses over the next span
        seconds (all its threads)."""
        if self.app is None or self.app.poll() is not None:
            raise HarnessError("quorel is not running; no CPU share to measure")
        return cpu_share(self.app.pid, span)

    # -- the end --

    def report(self):
        """What a failing test should show: the program's output and every board's frames."""
        parts = []
        if self.app is not None:
            parts.append("quorel exit status: %s" % self.app.poll())
            parts.append("quorel stdout:\n" + self.stdout())
            parts.append("quorel stderr:\n" + self.stderr())
        for sim in self.sims:
            parts.append("%s frames:\n%s" % (sim.link, shorten(sim.frames())))
            parts.append("%s output:\n%s" % (sim.link, read_text(sim.output)[-2000:]))
        return "\n".join(parts)

    def close(self):
        if self.app is not None:
            stop_process(self.app, group=True)
        self._stop_agent()
        for sim in self.sims:
            sim.stop()
        stop_process(self._bus, group=True)
        self._bus = None
        stop_process(self._xvfb, group=True)
        self._xvfb = None


# ---- Figures of a fault ----------------------------------------------------------------

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    """The CPU time, user and system, that process pid has used so far: every thread of
    it, those that have ended too (utime and stime of /proc/PID/stat)."""
    with open("/proc/%d/stat" % pid) as f:
        stat = f.read()
    # The name in parentheses may hold spaces; the fields after it start at the state.
    fields = stat[stat.rindex(")") + 2 :].split()
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS


def cpu_share(pid, span):
    """The share of one core, in percent, that process pid uses over the next span
    seconds. The clock ticks are 10 ms, so over 2 s the figure is good to about 0.5%:
    plenty to tell an idle program from a spinning thread."""
    wall0, cpu0 = time.monotonic(), cpu_seconds(pid)
    time.sleep(span)
    wall1, cpu1 = time.monotonic(), cpu_seconds(pid)
    return 100.0 * (cpu1 - cpu0) / (wall1 - wall0)


# A board's readings (key, analog, status) as uno-sim's start options, as its control
# lines, and as a test of what the panel shows (see Harness.readings).
def board_args(values):
    key, analog, status = values
    return ["--key", str(key), "--analog", str(analog), "--status", str(status)]


def board_lines(values):
    key, analog, status = values
    return ["key %d" % key, "analog %d" % analog, "status %d" % status]


# In place of a board's (key, analog, status): the panel's own start, before any reply
# has come (the analog number a dash, no key light lit, the status lights grey).
NOTHING_READ = "nothing read"


def shown_of(values):
    """What the panel shows for a board's (key, analog, status), or for NOTHING_READ:
    (the analog number, the lit key light or None, the status bits)."""
    if values == NOTHING_READ:
        return NOT_READ, None, 0
    key, analog, status = values
    return analog, key_light_for(key), status & 0x0F


def shows(values):
    analog, key, status = shown_of(values)
    return lambda seen: seen == {"analog": analog, "key": key, "status": status}


def key_light_for(reading):
    """The key light a key reading lights (None: none), as the panel decodes it."""
    for top, name in zip((130, 320, 500, 720, 800), KEY_LIGHTS):
        if reading <= top:
            return name
    return None


def readings_not_sent(samples, board_values):
    """The samples (from Harness.sample_readings) that show a reading no board value
    gives. board_values: every (key, analog, status) the board was set to, and the
    panel's own start (NOTHING_READ) while nothing came yet.

    The panel shows each reading on its own, so each is checked on its own. The analog
    number is one control and must be a value sent. The key lights and the status lights
    are five and four controls, painted one after another and read one after another, so
    a sample taken while they change from one value to the next may show some lights of
    each: a mix of two values sent is allowed for them (both key lights lit, or neither;
    status bits where two values differ taken from either). Choose the values so that
    the bits they never set show a wrong reading."""
    shown = [shown_of(values) for values in board_values]
    analogs = {analog for analog, _, _ in shown}
    lights = {key for _, key, _ in shown}
    keys = set(lights)
    statuses = set()
    for _, _, a in shown:
        for _, _, b in shown:
            same = ~(a ^ b) & 0x0F
            statuses.update(s for s in range(16) if s & same == a & same)
    for a in lights:
        for b in lights:
            if a != b:
                keys.add(None)
                if a is not None and b is not None:
                    keys.add(tuple(name for name in KEY_LIGHTS if name in (a, b)))
    return [
        (t, seen)
        for t, _, seen in samples
        if seen["analog"] not in analogs or seen["key"] not in keys or seen["status"] not in statuses
    ]


def foreign_stderr_lines(text):
    """The lines of the program's standard error that are not its own messages (each
    starts "quorel: "): a sanitizer's report, a Qt warning or fatal error, an abort."""
    return [line for line in text.splitlines() if line.strip() and not line.startswith("quorel: ")]


def print_fault(name, *figures):
    """One line of figures for a fault tried, for a table of them:
    FAULT garbage: recover 0.12 s, cpu 3.1%, commands lost 0"""
    print("FAULT %s: %s" % (name, ", ".join(figures)), flush=True)


# ---- The clipboard ----------------------------------------------------------------------


class _XSelectionRequestEvent(ctypes.Structure):
    _fields_ = [
        ("type", ctypes.c_int),
        ("serial", ctypes.c_ulong),
        ("send_event", ctypes.c_int),
        ("display", ctypes.c_void_p),
        ("owner", ctypes.c_ulong),
        ("requestor", ctypes.c_ulong),
        ("selection", ctypes.c_ulong),
        ("target", ctypes.c_ulong),
        ("property", ctypes.c_ulong),
        ("time", ctypes.c_ulong),
    ]


class _XSelectionEvent(ctypes.Structure):
    _fields_ = [
        ("type", ctypes.c_int),
        ("serial", ctypes.c_ulong),
        ("send_event", ctypes.c_int),
        ("display", ctypes.c_void_p),
        ("requestor", ctypes.c_ulong),
        ("selection", ctypes.c_ulong),
        ("target", ctypes.c_ulong),
        ("property", ctypes.c_ulong),
        ("time", ctypes.c_ulong),
    ]


class _XSelectionEvents(ctypes.Union):
    _fields_ = [("type", ctypes.c_int), ("request", _XSelectionRequestEvent), ("notify", _XSelectionEvent), ("pad", ctypes.c_long * 24)]


_SELECTION_REQUEST = 30
_SELECTION_NOTIFY = 31
_XA_ATOM = 4
_XA_STRING = 31


class Clipboard:
    """Puts a text on the X clipboard of a display, as a program that copied it does: it
    owns the CLIPBOARD selection and hands the text over to whoever pastes (a thread of
    the test answers the requests). Use as: with Clipboard(h.display, text) as clip: ...
    paste ...; clip.requests counts the requests it answered."""

    def __init__(self, display, text):
        x = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
        x.XOpenDisplay.restype = ctypes.c_void_p
        x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x.XInternAtom.restype = ctypes.c_ulong
        x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        x.XDefaultRootWindow.restype = ctypes.c_ulong
        x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x.XCreateSimpleWindow.restype = ctypes.c_ulong
        x.XCreateSimpleWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong] + [ctypes.c_int] * 2 + [ctypes.c_uint] * 3 + [ctypes.c_ulong] * 2
        x.XSetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong]
        x.XGetSelectionOwner.restype = ctypes.c_ulong
        x.XGetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        x.XChangeProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_void_p, ctypes.c_int]
        x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
        x.XPending.argtypes = [ctypes.c_void_p]
        x.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
        x.XConnectionNumber.argtypes = [ctypes.c_void_p]
        x.XFlush.argtypes = [ctypes.c_void_p]
        x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        x.XDestroyWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        x.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self._x = x
        self.requests = 0
        # The display connection is used by the serving thread alone once it runs.
        self._dpy = x.XOpenDisplay(display.encode())
        if not self._dpy:
            raise HarnessError("cannot open display %s to own the clipboard" % display)
        utf8 = text.encode("utf-8")
        self._targets = x.XInternAtom(self._dpy, b"TARGETS", 0)
        self._formats = {x.XInternAtom(self._dpy, name, 0): utf8 for name in (b"UTF8_STRING", b"text/plain;charset=utf-8", b"TEXT")}
        self._formats[_XA_STRING] = text.encode("latin-1", "replace")
        clipboard = x.XInternAtom(self._dpy, b"CLIPBOARD", 0)
        self._window = x.XCreateSimpleWindow(self._dpy, x.XDefaultRootWindow(self._dpy), 0, 0, 1, 1, 0, 0, 0)
        x.XSetSelectionOwner(self._dpy, clipboard, self._window, 0)  # CurrentTime
        x.XSync(self._dpy, 0)
        if x.XGetSelectionOwner(self._dpy, clipboard) != self._window:
            x.XCloseDisplay(self._dpy)
            raise HarnessError("could not take the clipboard of %s" % display)
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        x, dpy = self._x, self._dpy
        event = _XSelectionEvents()
        while not self._stop.is_set():
            if not x.XPending(dpy):
                select.select([x.XConnectionNumber(dpy)], [], [], 0.05)
                continue
            x.XNextEvent(dpy, ctypes.byref(event))
            if event.type == _SELECTION_REQUEST:
                self._answer(event.request)

    def _answer(self, request):
        x, dpy = self._x, self._dpy
        prop = request.property or request.target  # an old client names no property
        if request.target == self._targets:
            atoms = (ctypes.c_ulong * (len(self._formats) + 1))(self._targets, *self._formats)
            x.XChangeProperty(dpy, request.requestor, prop, _XA_ATOM, 32, 0, atoms, len(atoms))
        elif request.target in self._formats:
            data = self._formats[request.target]
            x.XChangeProperty(dpy, request.requestor, prop, request.target, 8, 0, data, len(data))
        else:
            prop = 0  # refused: a format we do not have
        reply = _XSelectionEvents()
        reply.notify.type = _SELECTION_NOTIFY
        reply.notify.send_event = 1
        reply.notify.display = dpy
        reply.notify.requestor = request.requestor
        reply.notify.selection = request.selection
        reply.notify.target = request.target
        reply.notify.property = prop
        reply.notify.time = request.time
        x.XSendEvent(dpy, request.requestor, 0, 0, ctypes.byref(reply))
        x.XFlush(dpy)
        self.requests += 1

    def close(self):
        if self._dpy:
            self._stop.set()
            self._thread.join(timeout=EVENT_TIMEOUT)
            self._x.XDestroyWindow(self._dpy, self._window)
            self._x.XCloseDisplay(self._dpy)
            self._dpy = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class PanelTest(unittest.TestCase):
    """A test case whose failures also print the program's output and the boards' frames."""

    h = None

    def run(self, result=None):
        if result is None:
            return super().run(result)
        before = len(result.failures) + len(result.errors)
        self._report = ""
        super().run(result)
        if len(result.failures) + len(result.errors) > before and self._report:
            print("\n---- %s ----\n%s" % (self.id(), self._report), flush=True)
        return result

    def harness(self):
        return Harness(self)

    # -- what most tests check --

    def dimmedSet(self, h):
        """The data controls that are dimmed now (not enabled), as AT-SPI says."""
        controls = h.controls(DATA_CONTROLS)
        return [n for n in DATA_CONTROLS if "enabled" not in controls[n]["states"]]

    def assertDimmedSet(self, h, dimmed):
        expected = list(DATA_CONTROLS) if dimmed else []
        self.assertEqual(settle(lambda: self.dimmedSet(h), expected), expected,
                         "the data controls should be %s" % ("dimmed" if dimmed else "usable"))

    def assertCleanStderr(self, h):
        """Standard error holds only the program's own messages."""
        self.assertEqual(foreign_stderr_lines(h.stderr()), [], "standard error has lines that are not the program's own")

    def start_connected(self):
        """A panel under its own X server, switched on to a board that answers at once."""
        h = self.harness()
        h.start_display()
        sim = h.start_sim("--no-reset")
        h.start_quorel(com={5: sim.link})
        self.connect(h, sim)
        return h, sim

    def connect(self, h, sim):
        """Switches the link on with a click; waits until the board has had its PWM value."""
        before = h.stdout()
        h.click("Connect")
        h.wait_stdout(before + CONNECTED_LOG)
        h.wait_control("Connect", lambda c: "checked" in c["states"], "switched on")
        self.assertDimmedSet(h, False)
        return sim.wait_for_frames(lambda f: commands(frames_since_open(f), "A"), "the PWM value after the port opened")


CONNECTED_LOG = "in UnoConnect()\n\tOpening the COM port\n\tCOM Port opened successfully\n"
FAILED_LOG = "in UnoConnect()\n\tOpening the COM port\n\tCOM Port failed to open\n"
DISCONNECT_LOG = "in UnoDisconnect()\n"


def frames_since_open(frames):
    """The frames since the last time the port was opened."""
    if "open" not in frames:
        return []
    return frames[len(frames) - 1 - frames[::-1].index("open") :]


def commands(frames, letters="ABTU"):
    """The command frames (A, B, T, U) in order, without the polling."""
    return [f for f in frames if f[:1] in letters and f[1:2] == " "]
