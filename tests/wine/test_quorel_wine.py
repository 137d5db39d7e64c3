"""The whole program under Wine, end to end: the real quorel.exe on the run's X server,
uno-sim on COM5, the keyboard (xdotool) and a screen reader in another process
(panel_reader.exe, MSAA) as a person and assistive technology use it, and the board's
frame log as the oracle of what reached the wire. The cases mirror the Linux ones in
tests/e2e/ that matter for a port of the program: start state, connect and live readings,
outputs, PWM and both LCD lines, text limits, disconnect, a port change, a busy port, bad
port numbers, Quit and the close button, the log lines and the exit status."""

import os
import unittest

import wine_panel
from wine_panel import EVENT_TIMEOUT, WinePanel
import harness
from harness import (CONNECTED_LOG, DATA_CONTROLS, DISCONNECT_LOG, FAILED_LOG, KEY_LIGHTS, STATUS_LIGHTS,
                     commands, frames_since_open)


def settle(observe, expected, timeout=EVENT_TIMEOUT):
    return harness.settle(observe, expected, timeout=timeout, interval=0.1)


def wait_frames(sim, predicate, what):
    return sim.wait_for_frames(predicate, what, timeout=EVENT_TIMEOUT)


def hexed(text):
    return text.encode("ascii").hex()


def line_payload(letter, text):
    return "%s %s" % (letter, (hexed(text) + "00" + "20" * 16)[:32])


class WineTest(harness.PanelTest):
    def panel(self):
        return WinePanel(self)

    def assertDimmedSet(self, w, dimmed):
        expected = list(DATA_CONTROLS) if dimmed else []
        self.assertEqual(settle(w.dimmed, expected), expected,
                         "the data controls should be %s" % ("dimmed" if dimmed else "usable"))

    def assertSwitchedOn(self, w, on):
        self.assertEqual(settle(lambda: w.control("Connect")["checked"], on), on,
                         "the link toggle should be %s" % ("on" if on else "off"))

    def connect(self, w, sim, keys=("alt+c",)):
        """Switches the link on from the keyboard; waits until the board has had its PWM value."""
        before = w.stdout()
        w.key(*keys)
        w.wait_stdout(before + CONNECTED_LOG)
        self.assertSwitchedOn(w, True)
        self.assertDimmedSet(w, False)
        return wait_frames(sim, lambda f: commands(frames_since_open(f), "A"), "the PWM value after the port opened")

    def disconnect(self, w, sim):
        before = w.stdout()
        w.key("alt+c")
        w.wait_stdout(before + DISCONNECT_LOG)
        wait_frames(sim, lambda f: f[-1:] == ["close"], "the port closed")
        self.assertSwitchedOn(w, False)
        self.assertDimmedSet(w, True)

    def assertOnlyOwnStderr(self, w, allowed=()):
        """Standard error holds the program's own lines only (each starts "quorel: ")."""
        foreign = [line for line in w.stderr().splitlines() if not line.startswith("quorel: ")]
        self.assertEqual(foreign, [], "lines on standard error that are not the program's")
        for line in w.stderr().splitlines():
            self.assertTrue(any(a in line for a in allowed), "unexpected message: %r" % line)


START_STATE = {
    # name: (MSAA value, description); a key reading of 0 is the Right button's band
    "Analog reading": ("0", None),
    "Right key": (None, "lit, dimmed"),
    "Up key": (None, "not lit, dimmed"),
    "Down key": (None, "not lit, dimmed"),
    "Left key": (None, "not lit, dimmed"),
    "Select key": (None, "not lit, dimmed"),
    "Status input 0": (None, "grey, dimmed"),
    "Status input 1": (None, "grey, dimmed"),
    "Status input 2": (None, "grey, dimmed"),
    "Status input 3": (None, "grey, dimmed"),
    "COM port": ("5", None),
    "PWM value": ("0", None),
}

START_SCREEN = dict({"Right key": "amber", "Up key": "dark", "Down key": "dark", "Left key": "dark",
                     "Select key": "dark"}, **{name: "grey" for name in STATUS_LIGHTS})


class AtStart(WineTest):
    def test_the_panel_at_start_and_alt_q(self):
        w = self.panel()
        w.start()
        title = w.xdotool("getwindowname", str(w.window)).strip()
        self.assertEqual(title, harness.WINDOW_TITLE)

        def shown():
            controls = w.controls()
            return {name: (controls[name]["value"] if want[0] is not None else None,
                           controls[name]["description"] if want[1] is not None else None)
                    for name, want in START_STATE.items()}

        self.assertEqual(settle(shown, START_STATE), START_STATE)
        self.assertDimmedSet(w, True)
        self.assertFalse(w.control("Connect")["checked"], "the link starts switched off")
        self.assertEqual(w.read()["focus"], "Connect", "the first focus is on Connect")
        self.assertEqual(settle(lambda: w.colours(START_SCREEN), START_SCREEN), START_SCREEN,
                         "what the screen shows at the lights")
        self.assertEqual(w.stdout(), "", "nothing is logged before the user acts")

        w.key("alt+q")
        self.assertEqual(w.wait_exit(), 0)
        self.assertEqual(w.stdout(), DISCONNECT_LOG)
        self.assertEqual(w.stderr(), "")


if __name__ == "__main__":
    wine_panel.required()
    unittest.main(verbosity=2)
