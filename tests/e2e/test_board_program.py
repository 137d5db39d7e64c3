"""The board program dialog of the real program under Xvfb, worked with the keyboard as a
person would: Alt+G opens it, Alt+F flashes the shipped program through the Uno's own
bootloader (uno-avr, whose flash holds no program yet) with Debian's avrdude, the bar
fills, the result line says verified, the link that was on comes back on, and the board,
silent before, now answers and the panel shows its readings. A picture of the dialog after
the flash is kept as board-program.png in QUOREL_SHOT_DIR when that is set."""

import os
import re
import shutil
import subprocess
import time
import unittest

import harness
from harness import CONNECTED_LOG, DISCONNECT_LOG, NOT_READ, spawn, stop_process, wait_until

DIALOG_TITLE = "Quorel: board program"
FLASH_TIMEOUT = 90.0


def uno_avr_binary():
    path = os.environ.get("UNO_AVR", "")
    return path if os.access(path, os.X_OK) else None


class UnoAvr:
    """uno-avr with the bootloader alone in its flash, on a tty link in the test's folder."""

    def __init__(self, folder):
        self.folder = folder
        self.link = os.path.join(folder, "avr-tty")
        blank = os.path.join(folder, "blank.hex")
        with open(blank, "w") as f:
            f.write(":00000001FF\n")
        self.log = os.path.join(folder, "avr-frames.log")
        self.err = open(os.path.join(folder, "avr-stderr.txt"), "wb")
        self.proc = spawn(
            [uno_avr_binary(), "--firmware", blank, "--flash-file", os.path.join(folder, "flash.bin"),
             "--link", self.link, "--log", self.log],
            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=self.err)
        wait_until(lambda: os.path.exists(self.link), harness.START_TIMEOUT, "uno-avr's tty link")

    def stop(self):
        stop_process(self.proc)
        self.err.close()


@unittest.skipUnless(uno_avr_binary() and shutil.which("avrdude"), "needs uno-avr (UNO_AVR) and avrdude")
class BoardProgram(harness.PanelTest):
    def test_flash_from_the_dialog_brings_a_silent_board_to_life(self):
        h = self.harness()
        h.check_wire = False  # avrdude's bytes are no status replies
        h.start_display()
        board = UnoAvr(h.folder)
        self.addCleanup(board.stop)
        h.start_quorel(com={5: board.link})
        h.key("alt+c")
        h.wait_stdout(CONNECTED_LOG)
        h.wait_control("Connect", lambda c: "checked" in c["states"], "switched on")
        time.sleep(1.0)
        self.assertEqual(h.readings()["analog"], NOT_READ, "a board with no program showed a reading")

        h.key("alt+g")

        def dialog():
            found = h.xdotool("search", "--onlyvisible", "--name", "^%s$" % re.escape(DIALOG_TITLE), check=False)
            ids = found.split()
            return int(ids[0]) if ids else None

        window = wait_until(dialog, harness.EVENT_TIMEOUT, "the board program dialog mapped")
        h.xdotool("windowfocus", str(window))
        wait_until(lambda: h.xdotool("getwindowfocus").strip() == str(window), harness.EVENT_TIMEOUT,
                   "the input focus on the dialog")
        shown = h.controls(["Board program file", "Board program details", "Port to flash", "Flash progress"])
        self.assertTrue(shown["Board program file"]["text"].endswith("quorel-board.hex"), shown["Board program file"])
        self.assertRegex(shown["Board program details"]["text"], r"^\d+ bytes")
        self.assertTrue(shown["Port to flash"]["text"].startswith("COM 5"), shown["Port to flash"])

        h.key("alt+f")
        values = []

        def flashed():
            c = h.controls(["Flash progress", "Flash result", "Flash step"])
            value = float(c["Flash progress"]["value"])
            if not values or values[-1] != value:
                values.append(value)
            return c if "verified" in c["Flash result"]["text"] or "Stopped" in c["Flash step"]["text"] else None

        result = wait_until(flashed, FLASH_TIMEOUT, "the flash's end", interval=0.05)
        self.assertIn("verified", result["Flash result"]["text"], "the flash from the dialog failed")
        self.assertEqual(values[-1], 100.0, "the bar did not reach 100 %%: %r" % values)
        self.assertTrue(any(0 < v < 100 for v in values), "the bar never showed the flash under way: %r" % values)
        self.assertEqual(values, sorted(values), "the bar went back: %r" % values)

        # The link comes back as the Connect toggle brings it, and the new program answers.
        h.wait_control("Connect", lambda c: "checked" in c["states"], "switched on again after the flash")
        wait_until(lambda: h.readings()["analog"] not in (None, NOT_READ), 15.0, "a reading from the flashed board")
        h.wait_control("Flash step", lambda c: "answers" in c["text"], "the dialog saying the board answers")
        self.assertEqual(h.stdout(), CONNECTED_LOG + DISCONNECT_LOG + CONNECTED_LOG,
                         "the link's log around the flash is not the usual one")

        shot_dir = os.environ.get("QUOREL_SHOT_DIR")
        if shot_dir:
            geometry = h.xdotool("getwindowgeometry", "--shell", str(window))
            g = dict(line.split("=", 1) for line in geometry.split())
            shot = h.screenshot("board-program")
            os.makedirs(shot_dir, exist_ok=True)
            subprocess.run(["/usr/bin/convert", shot.path, "-crop",
                            "%sx%s+%s+%s" % (g["WIDTH"], g["HEIGHT"], g["X"], g["Y"]), "+repage",
                            os.path.join(shot_dir, "board-program.png")], check=True)
            subprocess.run(["/usr/bin/convert", shot.path, os.path.join(shot_dir, "board-program-screen.png")], check=True)

        h.key("alt+l")
        wait_until(lambda: dialog() is None, harness.EVENT_TIMEOUT, "the dialog closed by Alt+L")
        h.xdotool("windowfocus", str(h.window))
        h.key("alt+q")
        self.assertEqual(h.wait_exit(), 0)


if __name__ == "__main__":
    unittest.main()
