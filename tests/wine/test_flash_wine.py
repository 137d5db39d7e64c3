"""quorel.exe --flash under Wine, as a Windows user runs it: the shipped quorel-board.hex
and avrdude.exe beside quorel.exe, the board on a COM port.

The board is uno-avr (the board program's build on simavr, with the Uno's bootloader)
on the Linux side, its tty linked as the prefix's dosdevices/com<n>; opening it resets
it as a real Uno's auto-reset does. After the flash, Linux's avrdude reads the flash back
against the file and the board answers a status request.

A board with no bootloader is left to the Linux tests (tests/avr): under Wine each of
avrdude's tries to get in sync waits about 11 s, so the two tries at each of the two
bauds take most of a minute and show nothing the Linux run does not.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import termios
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import harness  # noqa: E402

WINE_RUN = os.environ.get("WINE_RUN", "")
WINE_DIR = os.environ.get("QUOREL_WINE_DIR", "")
QUOREL = os.environ.get("QUOREL_EXE", "")
UNO_AVR = os.environ.get("UNO_AVR", "")
# Bounds on a run, generous for Wine on a loaded machine; not a speed requirement.
RUN_TIMEOUT = 180
# COM numbers of this test's own, away from the other Wine tests'.
COM_BOARD, COM_NONE = 73, 74


def ask_status(path, limit=5.0):
    """The board's 5-byte status reply to 'S' at 9600 8N1, or b"" if none came whole."""
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        attrs = termios.tcgetattr(fd)
        attrs[0] = attrs[1] = attrs[3] = 0
        attrs[2] = termios.CS8 | termios.CREAD | termios.CLOCAL
        attrs[4] = attrs[5] = termios.B9600
        termios.tcsetattr(fd, termios.TCSANOW, attrs)
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            os.write(fd, b"S")
            reply = b""
            until = time.monotonic() + 0.1
            while len(reply) < 5 and time.monotonic() < until:
                try:
                    reply += os.read(fd, 16)
                except BlockingIOError:
                    time.sleep(0.005)
            if len(reply) >= 5:
                return reply[:5]
        return b""
    finally:
        os.close(fd)


class UnoAvr:
    """uno-avr with nothing but the bootloader in its flash, in a session of its own."""

    def __init__(self, folder):
        self.link = os.path.join(folder, "board.tty")
        self.log = os.path.join(folder, "board.log")
        blank = os.path.join(folder, "blank.hex")
        with open(blank, "w") as f:
            f.write(":00000001FF\n")
        self.proc = harness.spawn([UNO_AVR, "--firmware", blank, "--flash-file", os.path.join(folder, "flash.bin"),
                                   "--link", self.link, "--log", self.log],
                                  stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 20
        while not os.path.islink(self.link):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise AssertionError("uno-avr did not start (status %s)" % self.proc.poll())
            time.sleep(0.01)

    def lines(self):
        with open(self.log, errors="replace") as f:
            return f.read().splitlines()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.stdin.write(b"quit\n")
            self.proc.stdin.flush()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdin.close()


class FlashUnderWine(unittest.TestCase):
    def setUp(self):
        for name, value in (("QUOREL_EXE", QUOREL), ("WINE_RUN", WINE_RUN), ("QUOREL_WINE_DIR", WINE_DIR),
                            ("UNO_AVR", UNO_AVR)):
            if not value:
                self.fail("%s is not set (ctest sets it)" % name)
        beside = os.path.dirname(QUOREL)
        for name in ("avrdude.exe", "avrdude.conf", "quorel-board.hex"):
            if not os.path.isfile(os.path.join(beside, name)):
                self.fail("no %s beside quorel.exe: the package would flash nothing (scripts/build-windows puts it there)"
                          % name)
        if not os.path.isfile(UNO_AVR):
            self.skipTest("uno-avr is not built (simavr, gcc-avr) in the Linux tree")
        self.folder = tempfile.mkdtemp(prefix="flash-", dir=os.path.join(WINE_DIR, "run"))
        self.addCleanup(shutil.rmtree, self.folder, True)
        self.dosdevices = os.path.join(WINE_DIR, "prefix", "dosdevices")

    def link_com(self, com, target):
        link = os.path.join(self.dosdevices, "com%d" % com)
        if os.path.lexists(link):
            os.unlink(link)
        os.symlink(target, link)
        self.addCleanup(os.unlink, link)

    def flash(self, args):
        """quorel.exe --flash ARGS: (status, standard output, standard error's lines)."""
        try:
            done = subprocess.run([WINE_RUN, WINE_DIR, QUOREL, "--flash"] + args, cwd=self.folder,
                                  stdin=subprocess.DEVNULL, capture_output=True, timeout=RUN_TIMEOUT)
        except subprocess.TimeoutExpired:
            self.fail("quorel.exe --flash %s still ran after %d s: the user would wait for ever"
                      % (" ".join(args), RUN_TIMEOUT))
        err = done.stderr.decode(errors="replace").replace("\r\n", "\n")
        return done.returncode, done.stdout, [line for line in err.splitlines() if line.strip()]

    def test_the_shipped_program_is_written_verified_and_answers(self):
        board = UnoAvr(self.folder)
        self.addCleanup(board.stop)
        self.link_com(COM_BOARD, board.link)
        status, out, err = self.flash(["--port", str(COM_BOARD)])
        text = "\n".join(err)
        self.assertEqual(status, 0, "quorel.exe --flash failed:\n%s\n%s" % (text, "\n".join(board.lines()[-30:])))
        self.assertTrue(err[-1].startswith("quorel: flashed and verified ") and
                        err[-1].endswith("COM%d (the bootloader answered at 115200 baud)" % COM_BOARD),
                        "the last line does not say the flash was verified:\n" + text)
        self.assertIn("writing", text)
        self.assertIn("90% 100%", text, "no progress up to 100 % on standard error:\n" + text)
        self.assertEqual(out, b"", "standard output carries the program's log only")
        avrdude = shutil.which("avrdude")
        if avrdude:
            hex_file = os.path.join(os.path.dirname(QUOREL), "quorel-board.hex")
            done = subprocess.run([avrdude, "-c", "arduino", "-p", "m328p", "-P", board.link, "-b", "115200",
                                   "-x", "attempts=2", "-U", "flash:v:%s:i" % hex_file],
                                  capture_output=True, timeout=RUN_TIMEOUT)
            self.assertEqual(done.returncode, 0, "the board's flash does not read back as the shipped program:\n"
                             + done.stderr.decode(errors="replace"))
        self.assertEqual(len(ask_status(board.link)), 5, "the flashed board does not answer S")

    def test_bad_input_gets_one_line(self):
        not_hex = os.path.join(self.folder, "notes.hex")
        with open(not_hex, "w") as f:
            f.write("not a board program\n")
        windows = subprocess.run([WINE_RUN, WINE_DIR, "winepath.exe", "-w", not_hex], capture_output=True,
                                 timeout=60).stdout.decode().strip()
        cases = [
            # name, arguments, the last line's beginning and end
            ("a file that is not Intel HEX", [windows, "--port", str(COM_NONE)],
             "quorel: ", "is not an Intel HEX file: line 1 does not begin with ':'"),
            ("a port that is not there", ["--port", str(COM_NONE)],
             "quorel: there is no port COM%d" % COM_NONE, "(quorel --list-ports lists the ports)"),
        ]
        for name, args, begins, ends in cases:
            with self.subTest(name):
                status, out, err = self.flash(args)
                text = "\n".join(err)
                self.assertEqual(status, 1, "%s: status %d\n%s" % (name, status, text))
                self.assertTrue(err and err[-1].startswith(begins) and err[-1].endswith(ends),
                                "%s: the last line does not say why:\n%s" % (name, text))


if __name__ == "__main__":
    unittest.main(verbosity=2)
