"""Starting the program where it cannot run: no display, or a panel file it cannot use.

Each must end with exit status 255 and one line on standard error that says why, and
must print nothing on standard output: no log line, as no worker was ever started."""

import os
import shutil
import subprocess
import unittest

import harness


class NoDisplay(unittest.TestCase):
    def test_no_display_exits_255_with_one_line(self):
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "QT_QPA_PLATFORM", "WAYLAND_DISPLAY")}
        done = subprocess.run([harness.quorel_binary()], env=env, capture_output=True, timeout=harness.EXIT_TIMEOUT)
        stderr = done.stderr.decode(errors="replace")
        self.assertEqual(done.returncode, 255, "stderr: %r" % stderr)
        self.assertEqual(done.stdout, b"")
        self.assertEqual(len(stderr.splitlines()), 1, "one line on stderr, not %r" % stderr)
        self.assertTrue(stderr.endswith("\n"), repr(stderr))
        self.assertIn("display", stderr.lower(), "the line should say that there is no display")


def real_panel():
    with open(os.path.join(os.path.dirname(harness.quorel_binary()), "Quorel.uir"), "rb") as f:
        return f.read()


def missing(folder):
    pass


def renamed(folder):
    with open(os.path.join(folder, "Quorel.uir.orig"), "wb") as f:
        f.write(real_panel())


def write_panel(data):
    def make(folder):
        with open(os.path.join(folder, "Quorel.uir"), "wb") as f:
            f.write(data() if callable(data) else data)

    return make


def a_directory(folder):
    os.mkdir(os.path.join(folder, "Quorel.uir"))


# case, what is next to the executable instead of a good panel file
BROKEN_PANELS = [
    ("missing", missing),
    ("renamed", renamed),
    ("empty", write_panel(b"")),
    ("cut in half", write_panel(lambda: real_panel()[: len(real_panel()) // 2])),
    ("not XML", write_panel(bytes(range(256)) * 8)),
    ("XML but not a panel", write_panel(b'<?xml version="1.0"?>\n<html><body>no panel</body></html>\n')),
    ("a callback the program does not have", write_panel(lambda: real_panel().replace(b"<string>Arduino_Connect</string>", b"<string>Arduino_Konnect</string>"))),
    ("a panel of another number", write_panel(lambda: real_panel().replace(b'<property name="panelNumber" stdset="0">\n      <number>1</number>', b'<property name="panelNumber" stdset="0">\n      <number>2</number>'))),
    ("a directory", a_directory),
]


class BrokenPanelFile(harness.PanelTest):
    """The program looks for Quorel.uir next to its executable; a copy of the executable in a
    folder of its own is given each kind of bad panel file there."""

    def test_bad_panel_file_exits_255_naming_the_file(self):
        for case, make in BROKEN_PANELS:
            with self.subTest(case):
                h = self.harness()
                h.start_display()
                folder = os.path.join(h.folder, "bin")
                os.mkdir(folder)
                binary = os.path.join(folder, "quorel")
                shutil.copy2(harness.quorel_binary(), binary)
                make(folder)
                h.start_quorel(binary=binary, wait_for_window=False)
                status = h.wait_exit()
                stderr = h.stderr()
                self.assertEqual(status, 255, "stderr: %r" % stderr)
                self.assertEqual(h.stdout(), "", "nothing may run, so nothing is logged")
                self.assertEqual(len(stderr.splitlines()), 1, "one line on stderr, not %r" % stderr)
                self.assertIn(os.path.join(folder, "Quorel.uir"), stderr, "the line should name the panel file")
                h.end()


if __name__ == "__main__":
    unittest.main()
