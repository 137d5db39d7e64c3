"""avrdude.exe, the uploader the Windows package ships to flash the board program, under
Wine as the panel runs it: started from a folder that is not its own, it must say its
version, read the avrdude.conf beside it (which names the Uno's part and its bootloader's
programmer), and against a COM port end with one clear failure and status 1, never hang:
on a port that is not there, and on one whose board answers no bootloader (uno-sim
speaks only Quorel's protocol, as a board whose bootloader has been overwritten would).

The boards are uno-sim on the Linux side (tests/e2e/harness.py's UnoSim), each linked as
the prefix's dosdevices/com<n>, which avrdude.exe opens as \\\\.\\COM<n>.
"""

import os
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import harness  # noqa: E402

WINE_RUN = os.environ.get("WINE_RUN", "")
WINE_DIR = os.environ.get("QUOREL_WINE_DIR", "")
AVRDUDE = os.environ.get("AVRDUDE_EXE", "")
BOARD_HEX = os.environ.get("BOARD_HEX", "")
# Bounds on a run, generous for Wine on a loaded machine; not a speed requirement.
RUN_TIMEOUT = 120
# Tries to get in sync with the bootloader. avrdude's own ten take 110 s on a board that
# never answers (each waits 5 s, twice over under Windows' read timeouts): one shows the
# same failure. AVRDUDE_SYNC_ATTEMPTS=10 times avrdude's own (the test prints the time).
SYNC_ATTEMPTS = int(os.environ.get("AVRDUDE_SYNC_ATTEMPTS", "1"))
# COM numbers of this test's own, away from the other Wine tests'.
COM_BOARD, COM_NONE = 71, 72


def windows_path(path):
    done = subprocess.run([WINE_RUN, WINE_DIR, "winepath.exe", "-w", path], capture_output=True, timeout=60)
    return done.stdout.decode().strip()


class AvrdudeExe(unittest.TestCase):
    def setUp(self):
        for name, value in (("AVRDUDE_EXE", AVRDUDE), ("WINE_RUN", WINE_RUN), ("QUOREL_WINE_DIR", WINE_DIR)):
            if not value:
                self.fail("%s is not set (ctest sets it)" % name)
        if not os.path.isfile(AVRDUDE):
            self.fail("no %s: the Windows package would ship no uploader (scripts/build-windows builds it)" % AVRDUDE)
        self.folder = tempfile.mkdtemp(prefix="avrdude-", dir=os.path.join(WINE_DIR, "run"))
        self.dosdevices = os.path.join(WINE_DIR, "prefix", "dosdevices")

    def run_avrdude(self, args):
        """avrdude.exe ARGS from this test's own folder: (status, stderr as text, seconds)."""
        started = time.monotonic()
        try:
            done = subprocess.run([WINE_RUN, WINE_DIR, AVRDUDE] + args, cwd=self.folder, stdin=subprocess.DEVNULL,
                                  capture_output=True, timeout=RUN_TIMEOUT)
        except subprocess.TimeoutExpired:
            self.fail("avrdude.exe %s still ran after %d s: the panel's flash would hang" % (" ".join(args), RUN_TIMEOUT))
        err = done.stderr.decode(errors="replace").replace("\r\n", "\n")
        return done.returncode, err, time.monotonic() - started

    def link_com(self, com, target):
        link = os.path.join(self.dosdevices, "com%d" % com)
        if os.path.lexists(link):
            os.unlink(link)
        os.symlink(target, link)
        self.addCleanup(os.unlink, link)

    def test_it_starts_and_reads_its_config_beside_it(self):
        conf = windows_path(os.path.join(os.path.dirname(AVRDUDE), "avrdude.conf"))
        # name, arguments, status, beginnings of lines stderr must hold, what the user would
        # see go wrong
        cases = [
            ("the usage and its version", ["-?"], 0,
             ["Usage: avrdude [options]", "  -c <programmer>            Specify programmer type"],
             "avrdude.exe does not start or says no usage"),
            ("the config file found beside the program", ["-v", "-c", "?"], 1,
             ["         System wide configuration file is " + conf,
              "  arduino            = Arduino for bootloader using STK500 v1 protocol "],
             "avrdude.exe did not read the avrdude.conf beside it: it knows no Uno bootloader"),
            ("the Uno's part", ["-p", "?"], 1,
             ["  m328p      = ATmega328P"],
             "avrdude.exe's config does not know the Uno's ATmega328P"),
        ]
        for name, args, status, lines, fault in cases:
            with self.subTest(name):
                got, err, _ = self.run_avrdude(args)
                self.assertEqual(got, status, "%s: status %d\n%s" % (fault, got, err[-2000:]))
                for line in lines:
                    self.assertTrue(any(got_line == line or got_line.startswith(line) for got_line in err.splitlines()),
                                    "%s: no line %r\n%s" % (fault, line, err[:2000]))
        _, err, _ = self.run_avrdude(["-?"])
        self.assertRegex(err, r"avrdude version \d+\.\d+", "avrdude.exe does not say its version")

    def flash_args(self, com):
        hex_file = windows_path(BOARD_HEX) if BOARD_HEX else "board.hex"
        # Verify only: nothing is written, as the board must be left as it was.
        return ["-c", "arduino", "-p", "m328p", "-P", "COM%d" % com, "-b", "115200",
                "-x", "attempts=%d" % SYNC_ATTEMPTS, "-U", "flash:v:%s:i" % hex_file]

    def test_a_port_with_no_board_fails_at_once(self):
        status, err, _ = self.run_avrdude(self.flash_args(COM_NONE))
        self.assertEqual(status, 1, "a flash on a port that is not there did not fail with status 1:\n" + err)
        self.assertIn("cannot open port \\\\.\\COM%d" % COM_NONE, err,
                      "avrdude.exe did not say that COM%d cannot be opened:\n%s" % (COM_NONE, err))

    def test_a_board_without_a_bootloader_is_not_in_sync(self):
        sim = harness.UnoSim(self.folder, "board", ["--headless"])
        self.addCleanup(sim.stop)
        self.link_com(COM_BOARD, sim.link)
        status, err, seconds = self.run_avrdude(self.flash_args(COM_BOARD))
        self.assertEqual(status, 1, "a flash against a board with no bootloader did not fail with status 1:\n" + err)
        self.assertIn("attempt %d of %d: not in sync" % (SYNC_ATTEMPTS, SYNC_ATTEMPTS), err,
                      "avrdude.exe did not say the bootloader is not in sync:\n" + err)
        self.assertNotIn("Verifying", err, "avrdude.exe went on to verify a board that never answered:\n" + err)
        self.assertIn("open", sim.frames(), "avrdude.exe never opened the board's COM port: " + repr(sim.frames()))
        print("avrdude.exe gave up on a silent bootloader after %.1f s" % seconds)


if __name__ == "__main__":
    unittest.main(verbosity=2)
