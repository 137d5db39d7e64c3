"""Everything done from the keyboard alone: mnemonics, Tab, Space and Return."""

import unittest

import harness
from harness import CONNECTED_LOG, DISCONNECT_LOG, commands, frames_since_open, settle

FOCUSABLE = ["COM port", "Ports", "Connect", "Analog reading", "Seconds shown", "Pause the chart", "PWM value", "Flip output 1", "Flip output 2", "Flip output 3", "Flip output 4", "Top LCD line", "Bottom LCD line", "Record", "Recording state", "MQTT state", "Quit"]


def focused(h):
    controls = h.controls(FOCUSABLE)
    return [name for name in FOCUSABLE if "focused" in controls[name]["states"]]


# link state, where Tab goes from the COM port on, round to the COM port again
TAB_ORDERS = [
    ("off", ["Ports", "Connect", "Seconds shown", "Pause the chart", "Record", "Recording state", "MQTT state", "Quit", "COM port"]),
    ("on", ["Ports", "Connect", "Analog reading", "Seconds shown", "Pause the chart", "PWM value", "Flip output 1", "Flip output 2", "Flip output 3", "Flip output 4", "Top LCD line", "Bottom LCD line", "Record", "Recording state", "MQTT state", "Quit", "COM port"]),
]


class Keyboard(harness.PanelTest):
    def start(self):
        h = self.harness()
        h.start_display()
        sim = h.start_sim("--no-reset")
        h.start_quorel(com={5: sim.link})
        return h, sim

    def test_tab_order(self):
        h, sim = self.start()
        for link, order in TAB_ORDERS:
            with self.subTest(link=link):
                if link == "on":
                    self.connect(h, sim)
                h.key("alt+o")
                self.assertEqual(settle(lambda: focused(h), ["COM port"]), ["COM port"], "Alt+O goes to the COM port")
                for name in order:
                    h.key("Tab")
                    self.assertEqual(settle(lambda: focused(h), [name]), [name], "the link %s, Tab goes to %s" % (link, name))

    def test_a_session_from_the_keyboard(self):
        h, sim = self.start()

        def sent():
            return commands(frames_since_open(sim.frames()))

        def wait_sent(expected, what):
            sim.wait_for_frames(lambda f: commands(frames_since_open(f)) == expected, what)

        # Tab to the toggle and Space switch the link on.
        h.key("alt+o", "Tab", "Tab", "space")
        h.wait_stdout(CONNECTED_LOG)
        wait_sent(["A 00"], "the PWM value at connect")
        self.assertDimmedSet(h, False)

        h.key("alt+w", "ctrl+a")
        h.type("77")
        h.key("Return")
        wait_sent(["A 00", "A 4d"], "77 and Return in the PWM value")

        h.key("Tab", "space")  # from the PWM value to Output 1
        wait_sent(["A 00", "A 4d", "B 01"], "Tab to Output 1 and Space")
        h.key("alt+2")
        wait_sent(["A 00", "A 4d", "B 01", "B 03"], "Alt+2")

        h.key("alt+t")
        h.type("hi")
        h.key("alt+b")
        h.type("yo")
        h.key("Return")
        top = "T " + "hi".encode().hex() + "00" + "20" * 13
        bottom = "U " + "yo".encode().hex() + "00" + "20" * 13
        wait_sent(["A 00", "A 4d", "B 01", "B 03", top, bottom], "Return in the bottom line")

        h.key("alt+c")
        h.wait_stdout(CONNECTED_LOG + DISCONNECT_LOG)
        sim.wait_for_frames(lambda f: f[-1:] == ["close"], "the port closed")
        self.assertEqual(settle(lambda: "checked" in h.control("Connect")["states"], False), False)
        self.assertDimmedSet(h, True)

        h.key("alt+q")
        self.assertEqual(h.wait_exit(), 0)
        self.assertEqual(h.stdout(), CONNECTED_LOG + DISCONNECT_LOG + DISCONNECT_LOG)
        self.assertEqual(len(sent()), 6)


if __name__ == "__main__":
    unittest.main()
