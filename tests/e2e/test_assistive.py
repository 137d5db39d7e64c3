"""The panel worked by an assistive-technology client alone, through the controls' AT-SPI
actions (what a screen reader's user triggers), with no mouse and no keys."""

import unittest

import harness
from harness import CONNECTED_LOG, DISCONNECT_LOG, commands, frames_since_open, settle


class AssistiveClient(harness.PanelTest):
    def test_a_session_through_accessibility_actions(self):
        h = self.harness()
        h.start_display()
        sim = h.start_sim("--no-reset", "--analog", "321")
        h.start_quorel(com={5: sim.link})

        def wait_sent(expected, what):
            sim.wait_for_frames(lambda f: commands(frames_since_open(f)) == expected, what)

        h.action("Connect", "Toggle")
        h.wait_stdout(CONNECTED_LOG)
        wait_sent(["A 00"], "the PWM value at connect")
        self.assertIn("checked", h.control("Connect")["states"])
        self.assertDimmedSet(h, False)
        self.assertEqual(settle(lambda: h.control("Analog reading")["value"], 321.0), 321.0, "the reading, read by the client")

        # Qt's Increase steps by its own amount; the board must get what the panel shows.
        h.action("PWM value", "Increase")
        pwm = harness.wait_until(lambda: int(h.control("PWM value")["value"]), harness.EVENT_TIMEOUT, "the PWM value raised by Increase")
        increased = "A %02x" % pwm
        wait_sent(["A 00", increased], "the PWM value's Increase action")
        h.action("Flip output 1", "Toggle")
        wait_sent(["A 00", increased, "B 01"], "Flip output 1's Toggle action")
        h.wait_control("Flip output 1", lambda c: "checked" in c["states"], "shown on")

        h.action("Connect", "Toggle")
        h.wait_stdout(CONNECTED_LOG + DISCONNECT_LOG)
        sim.wait_for_frames(lambda f: f[-1:] == ["close"], "the port closed")
        self.assertNotIn("checked", h.control("Connect")["states"])
        self.assertDimmedSet(h, True)

        h.action("Quit", "Press")
        self.assertEqual(h.wait_exit(), 0)
        self.assertEqual(h.stdout(), CONNECTED_LOG + DISCONNECT_LOG + DISCONNECT_LOG)


if __name__ == "__main__":
    unittest.main()
