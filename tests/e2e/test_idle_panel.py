"""The panel with no board on the line: what it shows at start, quitting, a connect that fails."""

import os
import unittest

import harness
from harness import DISCONNECT_LOG, FAILED_LOG, KEY_LIGHTS, STATUS_LIGHTS, settle


class PanelAtStart(harness.PanelTest):
    def setUp(self):
        self.h = self.harness()
        self.h.start_display()
        self.h.start_quorel()

    def test_window_is_mapped_with_its_title(self):
        h = self.h
        self.assertEqual(h.xdotool("getwindowname", str(h.window)).strip(), harness.WINDOW_TITLE)
        # --onlyvisible: mapped and viewable.
        visible = h.xdotool("search", "--onlyvisible", "--name", "^Quorel: Arduino Uno front panel$").split()
        self.assertEqual(visible, [str(h.window)], "one panel window on the screen")
        geometry = h.xdotool("getwindowgeometry", "--shell", str(h.window))
        size = dict(line.split("=") for line in geometry.split())
        self.assertGreater(int(size["WIDTH"]), 100)
        self.assertGreater(int(size["HEIGHT"]), 100)

    def test_before_any_connection(self):
        h = self.h
        # No reading has come from a board: the analog number shows a dash and no key light
        # is lit (the record's zero would be the Right button's band).
        expected = {
            "Analog reading": (-1.0, harness.NOT_READ, None),
            "Right key": (None, None, "not lit, dimmed"),
            "Up key": (None, None, "not lit, dimmed"),
            "Down key": (None, None, "not lit, dimmed"),
            "Left key": (None, None, "not lit, dimmed"),
            "Select key": (None, None, "not lit, dimmed"),
            "Status input 0": (None, None, "grey, dimmed"),
            "Status input 1": (None, None, "grey, dimmed"),
            "Status input 2": (None, None, "grey, dimmed"),
            "Status input 3": (None, None, "grey, dimmed"),
            "COM port": (5.0, "5", None),
            "PWM value": (0.0, "0", None),
        }

        def shown():
            controls = h.controls(expected)
            return {
                name: (controls[name]["value"], controls[name]["text"], controls[name]["description"] if want[2] else None)
                for name, want in expected.items()
            }

        self.assertEqual(settle(shown, expected), expected)
        self.assertDimmedSet(h, True)
        self.assertNotIn("checked", h.control("Connect")["states"], "the link starts switched off")
        screen = {"Right key": "dark", "Up key": "dark", "Down key": "dark", "Left key": "dark", "Select key": "dark"}
        screen.update({name: "grey" for name in STATUS_LIGHTS})
        self.assertEqual(settle(lambda: h.colours(screen.keys()), screen), screen, "what the screen shows at the lights")
        self.assertEqual(h.stdout(), "", "nothing is logged before the user acts")


# way of quitting, how it is done
QUIT_WAYS = [
    ("Quit clicked", lambda h: h.click("Quit")),
    ("Alt+Q", lambda h: h.key("alt+q")),
    ("the window's close button", lambda h: h.press_close_button()),
]


class QuitWithNoConnection(harness.PanelTest):
    def test_quit_logs_the_disconnect_and_exits_0(self):
        for way, quit in QUIT_WAYS:
            with self.subTest(way):
                h = self.harness()
                h.start_display()
                h.start_quorel()
                quit(h)
                self.assertEqual(h.wait_exit(), 0, "exit status after " + way)
                self.assertEqual(h.stdout(), DISCONNECT_LOG)
                h.end()


# kind of port, what the COM port names
NO_BOARD_PORTS = [
    ("a device that does not exist", lambda folder: os.path.join(folder, "no-such-tty")),
    ("a file that is not a terminal", lambda folder: make_file(os.path.join(folder, "plain-file"))),
]


def make_file(path):
    with open(path, "w") as f:
        f.write("not a tty\n")
    return path


# how the link is switched on
CONNECT_WAYS = [
    ("Connect clicked", lambda h: h.click("Connect")),
    ("Alt+C", lambda h: h.key("alt+c")),
]


class FailedConnect(harness.PanelTest):
    def test_failed_connect_springs_back_and_stays_dimmed(self):
        for port_kind, make_port in NO_BOARD_PORTS:
            for way, connect in CONNECT_WAYS:
                with self.subTest(port=port_kind, way=way):
                    h = self.harness()
                    h.start_display()
                    device = make_port(h.folder)
                    h.start_quorel(com={5: device})
                    connect(h)
                    h.wait_stdout(FAILED_LOG + DISCONNECT_LOG)
                    self.assertEqual(
                        settle(lambda: "checked" in h.control("Connect")["states"], False), False, "the toggle springs back to off"
                    )
                    self.assertDimmedSet(h, True)
                    self.assertIn(device, h.stderr(), "the reason names the device")
                    # Trying again fails the same way; the panel stays usable.
                    connect(h)
                    h.wait_stdout((FAILED_LOG + DISCONNECT_LOG) * 2)
                    self.assertNotIn("checked", h.control("Connect")["states"])
                    h.click("Quit")
                    self.assertEqual(h.wait_exit(), 0)
                    self.assertEqual(h.stdout(), (FAILED_LOG + DISCONNECT_LOG) * 2 + DISCONNECT_LOG)
                    h.end()


if __name__ == "__main__":
    unittest.main()
