"""Runs the real quorel.exe under Wine the way a person, or a screen reader, does.

The world is the Wine run of CTest's fixtures (tests/wine/wine-prefix, wine-display):
its prefix, its wineserver and its private Xvfb. Each test adds:

  uno-sim       boards on the Linux side (tests/e2e/harness.py's UnoSim), each linked as
                the prefix's dosdevices/com<n>, so that the program opens it as \\\\.\\COM<n>
  quorel.exe    started through tests/wine/wine-run in the folder of its build (its panel
                file beside it), its standard output and error in files, its status kept
  the reader    panel_reader.exe, another Windows process that reads the panel through
                MSAA and answers one JSON line a question (and holds a COM port for the
                busy-port case)

Keys are real X input through XTEST (xdotool) to the panel's X window; what the screen
shows is read from a screenshot of the root window at a control's centre. The close
button is the WM_DELETE_WINDOW message a window manager sends (harness.py explains why).

Every wait is bounded and waits on a condition; the bounds are generous, as Wine on a
loaded machine is slow, and nothing here is a speed requirement.
"""

import json
import os
import select
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import harness  # noqa: E402
from harness import HarnessError, read_text, wait_until  # noqa: E402

WINE_RUN = os.environ.get("WINE_RUN", "")
WINE_DIR = os.environ.get("QUOREL_WINE_DIR", "")
QUOREL = os.environ.get("QUOREL_EXE", "")
READER = os.environ.get("PANEL_READER_EXE", "")

START_TIMEOUT = 60.0
EVENT_TIMEOUT = 30.0
EXIT_TIMEOUT = 30.0


def required():
    """Stops the run if CTest's environment is missing."""
    for name, value in [("WINE_RUN", WINE_RUN), ("QUOREL_WINE_DIR", WINE_DIR), ("QUOREL_EXE", QUOREL),
                        ("PANEL_READER_EXE", READER), ("UNO_SIM", os.environ.get("UNO_SIM", ""))]:
        if not value:
            raise SystemExit("%s is not set (ctest sets it)" % name)


def display():
    with open(os.path.join(WINE_DIR, "display")) as f:
        return f.read().strip()


def wine_env():
    return dict(os.environ, QUOREL_WINE_DISPLAY="1", LANG="C.UTF-8", LC_ALL="C.UTF-8")


class Reader:
    """panel_reader.exe under Wine: a question a line, an answer a line."""

    def __init__(self):
        self.proc = harness.spawn([WINE_RUN, WINE_DIR, READER], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL, env=wine_env())
        self.pending = b""

    def ask(self, question, timeout=EVENT_TIMEOUT):
        self.proc.stdin.write((question + "\n").encode())
        self.proc.stdin.flush()
        return self.answer(question, timeout)

    def answer(self, question, timeout=EVENT_TIMEOUT):
        """The next line the reader writes (one more answer to question)."""
        deadline = time.monotonic() + timeout
        while b"\n" not in self.pending:
            left = deadline - time.monotonic()
            if left <= 0 or self.proc.poll() is not None:
                raise HarnessError("the screen reader gave no answer to %r within %.0f s" % (question, timeout))
            ready, _, _ = select.select([self.proc.stdout], [], [], left)
            if ready:
                chunk = os.read(self.proc.stdout.fileno(), 65536)
                if not chunk:
                    raise HarnessError("the screen reader ended on %r" % question)
                self.pending += chunk
        line, self.pending = self.pending.split(b"\n", 1)
        return line.decode().rstrip("\r")

    def stop(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.write(b"quit\n")
                self.proc.stdin.flush()
                self.proc.wait(timeout=10)
            except (OSError, subprocess.TimeoutExpired):
                pass
        harness.stop_process(self.proc)
        for pipe in (self.proc.stdin, self.proc.stdout):
            try:
                pipe.close()
            except OSError:
                pass


class WinePanel:
    """One run of quorel.exe and everything it needs; end() (or the test's clean-up) ends it."""

    def __init__(self, test=None):
        self.folder = tempfile.mkdtemp(prefix="e2e-", dir=os.path.join(WINE_DIR, "run"))
        self.display = display()
        self.dosdevices = os.path.join(WINE_DIR, "prefix", "dosdevices")
        self.sims = []
        self.links = []
        self.app = None
        self.window = None
        self.reader = None
        self.stdout_path = os.path.join(self.folder, "stdout")
        self.stderr_path = os.path.join(self.folder, "stderr")
        self.test = test
        self.ended = False
        if test is not None:
            test.addCleanup(self.end)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.end()

    # -- boards --

    def start_sim(self, *args, com=5):
        """A uno-sim on COM<com>."""
        sim = harness.UnoSim(self.folder, "com%d" % com, args)
        self.sims.append(sim)
        self.link_com(com, sim.link)
        return sim

    def link_com(self, com, target):
        link = os.path.join(self.dosdevices, "com%d" % com)
        if os.path.lexists(link):
            os.unlink(link)
        os.symlink(target, link)
        self.links.append(link)

    # -- the program --

    def start(self, wait_for_window=True):
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            self.started = time.monotonic()
            self.app = harness.spawn([WINE_RUN, WINE_DIR, QUOREL], stdout=out, stderr=err, env=wine_env(),
                                     cwd=os.path.dirname(QUOREL))
        if wait_for_window:
            self.wait_for_panel()
        return self

    def wait_for_panel(self):
        def mapped():
            if self.app.poll() is not None:
                raise HarnessError("quorel.exe exited with %s before showing its panel; stderr:\n%s"
                                   % (self.app.returncode, self.stderr()))
            found = self.xdotool("search", "--onlyvisible", "--name", "^%s$" % harness.WINDOW_TITLE, check=False)
            ids = found.split()
            if len(ids) > 1:
                raise HarnessError("%d panel windows on the screen: one of another run is left" % len(ids))
            return int(ids[0]) if ids else None

        self.window = wait_until(mapped, START_TIMEOUT, "the panel window %r mapped" % harness.WINDOW_TITLE)
        self.shown = time.monotonic()
        self.reader = Reader()
        answer = self.reader.ask("find", START_TIMEOUT + 10)
        if not answer.startswith("window "):
            raise HarnessError("the screen reader did not find the panel: %r" % answer)
        wait_until(lambda: "Connect" in self.controls(), START_TIMEOUT, "the panel's controls read through MSAA")
        self.focus()

    def focus(self):
        """The X input focus on the panel (there is no window manager to give it)."""
        self.xdotool("windowfocus", "--sync", str(self.window))

    def stdout(self):
        # The C run-time writes text mode: its line ends are \r\n.
        return read_text(self.stdout_path).replace("\r\n", "\n")

    def stderr(self):
        return read_text(self.stderr_path).replace("\r\n", "\n")

    def wait_exit(self, timeout=EXIT_TIMEOUT):
        try:
            return self.app.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise HarnessError("quorel.exe still running %.0f s later; stdout:\n%s" % (timeout, self.stdout()))

    def wait_stdout(self, text, timeout=EVENT_TIMEOUT):
        try:
            wait_until(lambda: self.stdout() == text, timeout, "standard output %r" % text)
        except HarnessError as error:
            raise HarnessError("%s; it is %r" % (error, self.stdout()))

    # -- what a screen reader reads --

    def read(self):
        """The panel as the reader reads it now: {"window", "focus", "controls"}."""
        return json.loads(self.reader.ask("read"))

    def controls(self):
        return self.read().get("controls", {})

    def control(self, name):
        controls = self.controls()
        if name not in controls:
            raise HarnessError("no control named %r; there are %s" % (name, sorted(controls)))
        return controls[name]

    def descriptions(self, names):
        controls = self.controls()
        return {name: controls[name]["description"] for name in names}

    def dimmed(self):
        controls = self.controls()
        return [n for n in harness.DATA_CONTROLS if controls[n]["dimmed"]]

    def readings(self):
        """The analog number, the lit key lights and the status bits, from one read."""
        controls = self.controls()
        lit = tuple(n for n in harness.KEY_LIGHTS if controls[n]["description"].startswith("lit"))
        status = sum(1 << i for i, n in enumerate(harness.STATUS_LIGHTS)
                     if controls[n]["description"].startswith("green"))
        return controls["Analog reading"]["value"], lit, status

    # -- the keyboard, the close button, the screen --

    def xdotool(self, *args, check=True):
        env = dict(os.environ, DISPLAY=self.display)
        done = subprocess.run(["xdotool"] + list(args), env=env, capture_output=True, text=True, timeout=EVENT_TIMEOUT)
        if check and done.returncode != 0:
            raise HarnessError("xdotool %s failed: %s" % (" ".join(args), done.stderr.strip()))
        return done.stdout

    def key(self, *keys):
        self.xdotool("key", "--clearmodifiers", "--delay", "60", *keys)

    def type(self, text):
        self.xdotool("type", "--clearmodifiers", "--delay", "60", "--", text)

    def press_close_button(self):
        harness.send_wm_delete_window(self.display, self.window)

    def screenshot(self):
        ppm = os.path.join(self.folder, "screen.ppm")
        env = {"DISPLAY": self.display, "PATH": os.environ.get("PATH", "/usr/bin:/bin")}
        subprocess.run([harness.IMPORT, "-window", "root", "-depth", "8", "ppm:" + ppm], env=env, check=True,
                       capture_output=True, timeout=EVENT_TIMEOUT)
        with open(ppm, "rb") as f:
            return harness.Screenshot(ppm, *harness.parse_ppm(f.read()))

    def colours(self, names):
        """The kind of colour at the centre of each named control, from one screenshot."""
        controls = self.controls()
        shot = self.screenshot()
        return {name: harness.colour_kind(shot.centre({"extents": controls[name]["rect"]})) for name in names}

    # -- the end --

    def report(self):
        """What a failed test prints: the program's output and each board's frames."""
        parts = ["quorel.exe stdout:\n" + self.stdout(), "quorel.exe stderr:\n" + self.stderr()]
        for sim in self.sims:
            parts.append("frames of %s:\n%s" % (os.path.basename(sim.link), harness.shorten(sim.frames())))
        return "\n".join(parts)

    def end(self):
        if self.ended:
            return
        self.ended = True
        if self.test is not None and self.app is not None:
            self.test._report = getattr(self.test, "_report", "") + self.report() + "\n"
        if self.app is not None and self.app.poll() is None:
            harness.stop_process(self.app)
        if self.reader is not None:
            self.reader.stop()
            self.reader = None
        for sim in self.sims:
            sim.stop()
        self.sims = []
        for link in self.links:
            if os.path.lexists(link):
                os.unlink(link)
        self.links = []
        if os.path.isdir(self.folder) and not os.environ.get("QUOREL_KEEP_E2E"):
            shutil.rmtree(self.folder, ignore_errors=True)
