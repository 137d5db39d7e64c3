"""Ending a link and ending the program while a board is on the line."""

import time
import unittest

import harness
from harness import CONNECTED_LOG, DISCONNECT_LOG, commands, frames_since_open


class PortChange(harness.PanelTest):
    def test_switching_off_closes_the_port_that_was_opened(self):
        h = self.harness()
        h.start_display()
        com5 = h.start_sim("--no-reset", name="com5")
        com6 = h.start_sim("--no-reset", name="com6")
        h.start_quorel(com={5: com5.link, 6: com6.link})
        self.connect(h, com5)

        # The number changes while the link is on; it is for the next connect.
        h.key("alt+o", "ctrl+a")
        h.type("6")
        h.key("Return")
        self.assertEqual(harness.settle(lambda: h.control("COM port")["value"], 6.0), 6.0)
        h.click("Connect")
        h.wait_stdout(CONNECTED_LOG + DISCONNECT_LOG)
        com5.wait_for_frames(lambda f: f[-1:] == ["close"], "COM5, the port that was opened, closed")
        self.assertNotIn("open", com6.frames(), "COM6 was never connected, so nothing may touch it")

        # The next connect goes to COM6, and COM5 is free again.
        self.connect(h, com6)
        self.assertEqual(com5.frames().count("open"), 1)
        h.click("Quit")
        self.assertEqual(h.wait_exit(), 0)
        com6.wait_for_frames(lambda f: f[-1:] == ["close"], "COM6 closed at quit")
        self.assertEqual(h.stdout(), CONNECTED_LOG + DISCONNECT_LOG + CONNECTED_LOG + DISCONNECT_LOG)


# how the program is ended
QUIT_WAYS = [
    ("Quit clicked", lambda h: h.click("Quit")),
    ("the window's close button", lambda h: h.press_close_button()),
]

# how the board behaves: its simulator's arguments, and whether it answers
BOARDS = [
    ("a board that answers", ["--no-reset"], True),
    ("a silent board", ["--no-reset", "--mode", "silent"], False),
    ("a board that resets for 1.2 s when its port opens", ["--reset-ms", "1200"], True),
]

# when the program is ended: once the link is up and polling, or as soon as the port has
# opened, while the connect may still be waiting for the board's first reply
MOMENTS = [
    ("once the link is up", True),
    ("right after the port opened", False),
]

# Quitting waits at most for the status transaction on the line (a read time-out of tens of
# milliseconds); a second bounds that generously and still catches a wait for a silent board
# or for the end of a reset. Right after the port opens, the connect waits for the board's
# first reply (at most 2.5 s) from the event loop, so a Quit then acts at once too.
QUICK_EXIT = 1.0


class QuitWhileConnected(harness.PanelTest):
    def test_quit_closes_the_port_and_exits_0_quickly(self):
        for way, quit in QUIT_WAYS:
            for board, args, answers in BOARDS:
                for moment, link_up in MOMENTS:
                    with self.subTest(way=way, board=board, moment=moment):
                        h = self.harness()
                        h.start_display()
                        sim = h.start_sim(*args)
                        h.start_quorel(com={5: sim.link})
                        h.click("Connect")
                        h.wait_stdout(CONNECTED_LOG)
                        if link_up:
                            h.wait_control("Connect", lambda c: "checked" in c["states"], "switched on")
                            sim.wait_for_frames(lambda f: f.count("S") >= 3, "the board polled")
                        started = time.monotonic()
                        quit(h)
                        status = h.wait_exit()
                        took = time.monotonic() - started
                        self.assertEqual(status, 0)
                        self.assertLess(took, QUICK_EXIT, "%s took %.2f s to end the program" % (way, took))
                        self.assertEqual(h.stdout(), CONNECTED_LOG + DISCONNECT_LOG)
                        sim.wait_for_frames(lambda f: f[-1:] == ["close"], "the port closed")
                        if answers and link_up:
                            self.assertEqual(commands(frames_since_open(sim.frames())), ["A 00"])
                        h.end()


if __name__ == "__main__":
    unittest.main()
