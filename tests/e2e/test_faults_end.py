"""Ending the program in the middle of things: Quit while a status request waits on a
silent board, with a command given just before, and the window closed while commands are
still on their way to the board. (test_shutdown.py ends the program on a quiet link.)

Each case asserts exit status 0 within a bound, only the program's own messages on
standard error, the disconnect logged, the board seeing the close, and every command given
before the end reaching the board whole; each prints one FAULT line of figures."""

import time
import unittest

import harness
from harness import CONNECTED_LOG, DISCONNECT_LOG, commands, frames_since_open, print_fault

# Quit waits at most for the transaction on the line (one read time-out, 30 ms) and the
# command before it; two seconds only catch a hang.
EXIT_BOUND = 2.0
CONNECT_BOUND = 2.5 + 5.0


def payload(letter, text):
    return "%s %s" % (letter, (text.encode("ascii").hex() + "00" + "20" * 16)[:32])


def cut_commands(frames):
    """Commands the board dropped because the rest of them never came."""
    return [f for f in frames if f.startswith("x ")]


# when, after a status request reached the board, Output 1 and then Quit are pressed:
# spread over the 30 ms that the request waits for its reply
MOMENTS = [0.0, 0.008, 0.016, 0.024, 0.032]


class QuitDuringATransaction(harness.PanelTest):
    def test_quit_while_a_request_waits_on_a_silent_board(self):
        took = []
        for moment in MOMENTS:
            with self.subTest(moment=moment):
                h = self.harness()
                h.start_display()
                sim = h.start_sim("--no-reset", "--mode", "silent", "--timestamps")
                h.start_quorel(com={5: sim.link})
                h.click("Connect")
                h.wait_control("Connect", lambda c: "checked" in c["states"], "switched on", timeout=CONNECT_BOUND)
                sim.wait_for_frames(lambda f: commands(frames_since_open(f)) == ["A 00"], "the PWM value at connect")

                # Catch a request as it reaches the board, then act that much later.
                seen = len(sim.timed_frames())
                sim.wait_for_frames(lambda f: "S" in f[seen:], "a status request")
                request_at = [t for t, event in sim.timed_frames()[seen:] if event == "S"][0]
                delay = request_at + moment - time.monotonic()
                if delay > 0:
                    time.sleep(delay)
                started = time.monotonic()
                h.key("alt+1", "alt+q")
                status = h.wait_exit(timeout=harness.EXIT_TIMEOUT)
                exit_took = time.monotonic() - started
                self.assertEqual(status, 0)
                self.assertLess(exit_took, EXIT_BOUND, "Quit took %.2f s" % exit_took)
                self.assertEqual(h.stdout(), CONNECTED_LOG + DISCONNECT_LOG)
                frames = sim.wait_for_frames(lambda f: f[-1:] == ["close"], "the port closed at quit")
                self.assertEqual(commands(frames_since_open(frames)), ["A 00", "B 01"], "the output given just before Quit, whole")
                self.assertEqual(cut_commands(frames), [])
                self.assertCleanStderr(h)
                took.append(exit_took)
                h.end()
        print_fault(
            "Quit during a transaction to a silent board",
            "exit 0 in %.2f to %.2f s over %d moments (the key presses included)" % (min(took), max(took), len(took)),
            "the command given just before arrived whole %d/%d" % (len(took), len(MOMENTS)),
        )


# the board on the line when the window is closed
BOARDS = [
    ("a board that answers", []),
    ("a silent board", ["--mode", "silent"]),
    ("a late board", ["--mode", "late", "--late-ms", "50"]),
]


class WindowClosedWhileConnected(harness.PanelTest):
    def test_closing_the_window_with_lines_on_their_way(self):
        for board, args in BOARDS:
            with self.subTest(board):
                h = self.harness()
                h.check_wire = "late" not in board  # a late board answers over the next request
                h.start_display()
                sim = h.start_sim("--no-reset", *args)
                h.start_quorel(com={5: sim.link})
                h.click("Connect")
                h.wait_control("Connect", lambda c: "checked" in c["states"], "switched on", timeout=CONNECT_BOUND)
                sim.wait_for_frames(lambda f: commands(frames_since_open(f)) == ["A 00"], "the PWM value at connect")

                h.key("alt+t")
                h.type("closing time")
                h.key("alt+b")
                h.type("bye")
                # Return sends both lines (35 ms on the wire, after the request on the
                # line); the window is closed at once, while they are on their way.
                started = time.monotonic()
                h.key("Return")
                h.press_close_button()
                status = h.wait_exit(timeout=harness.EXIT_TIMEOUT)
                exit_took = time.monotonic() - started
                self.assertEqual(status, 0)
                self.assertLess(exit_took, EXIT_BOUND)
                self.assertEqual(h.stdout(), CONNECTED_LOG + DISCONNECT_LOG, "the disconnect is logged")
                frames = sim.wait_for_frames(lambda f: f[-1:] == ["close"], "the board seeing the close")
                self.assertEqual(
                    commands(frames_since_open(frames)),
                    ["A 00", payload("T", "closing time"), payload("U", "bye")],
                    "both lines reach the board whole before the close",
                )
                self.assertEqual(cut_commands(frames), [])
                self.assertCleanStderr(h)
                print_fault(
                    "window closed while connected to %s" % board,
                    "exit 0 in %.2f s (Return and the close included)" % exit_took,
                    "disconnect logged",
                    "close seen by the board",
                    "lines on their way arrived whole 2/2",
                )
                h.end()


if __name__ == "__main__":
    unittest.main()
