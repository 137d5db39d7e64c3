"""The program's log on a pipe, as a script or a service manager reads it: the real binary
on a private X server (the one test_command_line.py audits), no board.

The log lines come as they are written, not when a buffer fills or the program ends; and
a reader that went away costs the program nothing: it ends as a signal asks, with status 0,
not killed by SIGPIPE at its next log line.
"""

import os
import re
import select
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from test_command_line import QUOREL, TIMEOUT, AuditedDisplay, no_display_env

WINDOW_TITLE = "Quorel: Arduino Uno front panel"


class TheLogOnAPipe(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="quorel-log-")
        self.x = AuditedDisplay(self.folder)
        self.env = no_display_env()
        # COM 5 names no device: a connect fails at once, and says so in the log.
        self.env.update({"DISPLAY": self.x.display, "XDG_RUNTIME_DIR": self.folder,
                         "QUOREL_COM5": os.path.join(self.folder, "no-board")})
        self.read_end, write_end = os.pipe()
        self.panel = subprocess.Popen([QUOREL], env=self.env, stdout=write_end, stderr=subprocess.PIPE)
        os.close(write_end)

    def tearDown(self):
        if self.panel.poll() is None:
            self.panel.kill()
        self.panel.communicate(timeout=TIMEOUT)
        if self.read_end is not None:
            os.close(self.read_end)
        self.x.close()
        shutil.rmtree(self.folder, ignore_errors=True)

    def xdotool(self, *args):
        return subprocess.run(["xdotool"] + list(args), env=self.env, stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, text=True, timeout=TIMEOUT).stdout

    def wait_for_panel(self):
        """The panel's window, once it is mapped (the program then watches for signals)."""
        deadline = time.monotonic() + TIMEOUT
        while time.monotonic() < deadline:
            self.assertIsNone(self.panel.poll(), "the program ended before it showed its panel")
            ids = self.xdotool("search", "--onlyvisible", "--name", "^%s$" % re.escape(WINDOW_TITLE)).split()
            if ids:
                return ids[0]
            time.sleep(0.05)
        self.fail("the panel window never showed")

    def test_log_lines_come_while_the_program_runs(self):
        window = self.wait_for_panel()
        # No window manager: the panel is given the input focus, then Alt+C presses Connect.
        self.xdotool("windowfocus", window)
        deadline = time.monotonic() + TIMEOUT
        while self.xdotool("getwindowfocus").strip() != window and time.monotonic() < deadline:
            time.sleep(0.05)
        self.xdotool("key", "alt+c")
        got = b""
        want = b"in UnoConnect()\n\tOpening the COM port\n\tCOM Port failed to open\n"
        deadline = time.monotonic() + 5
        while not got.startswith(want) and time.monotonic() < deadline:
            ready, _, _ = select.select([self.read_end], [], [], max(0.0, deadline - time.monotonic()))
            if ready:
                chunk = os.read(self.read_end, 4096)
                if not chunk:
                    break
                got += chunk
        self.assertIsNone(self.panel.poll(), "the program ended after the connect")
        self.assertTrue(got.startswith(want),
                        "the failed connect's log lines did not come on the pipe while the program ran "
                        "(got %r): a reader sees them only when a buffer fills or the program ends" % got)

    def test_a_reader_gone_away_does_not_kill_the_program(self):
        self.wait_for_panel()
        os.close(self.read_end)
        self.read_end = None
        # The signal ends the program as Quit does, and Quit logs its disconnect.
        self.panel.send_signal(signal.SIGTERM)
        _, err = self.panel.communicate(timeout=TIMEOUT)
        self.assertNotEqual(self.panel.returncode, -signal.SIGPIPE,
                            "the program died of SIGPIPE writing its log to a pipe whose reader had gone away")
        self.assertEqual(self.panel.returncode, 0, "SIGTERM did not end the program as Quit does; stderr:\n%s"
                         % err.decode(errors="replace"))


if __name__ == "__main__":
    if not QUOREL:
        raise SystemExit("QUOREL_BIN is not set (ctest sets it)")
    unittest.main(verbosity=2)
