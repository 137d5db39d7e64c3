"""Commands from the panel to a simulated board: outputs, the PWM value, the LCD lines.
The simulator's frame log is the oracle for what reached the wire."""

import unittest

import harness
from harness import commands, frames_since_open


def hexed(text):
    return text.encode("ascii").hex()


# how an output is flipped: by its button, or by its mnemonic
FLIP_WAYS = [
    ("clicks", lambda h, n: h.click("Flip output %d" % n)),
    ("Alt+digit", lambda h, n: h.key("alt+%d" % n)),
]

# outputs flipped in turn, and the B frames the board must get
FLIP_SEQUENCES = [
    ("output 3 twice", [3, 3], ["B 04", "B 00"]),
    ("output 1 then 4", [1, 4], ["B 01", "B 09"]),
    ("every output on, then 2 off", [1, 2, 3, 4, 2], ["B 01", "B 03", "B 07", "B 0f", "B 0d"]),
]


class Outputs(harness.PanelTest):
    def start(self):
        return self.start_connected()

    def flip(self, h, sim, flip, outputs, expected):
        for i, n in enumerate(outputs):
            flip(h, n)
            # One at a time: each flip must reach the board before the next one is made.
            sim.wait_for_frames(lambda f: len(commands(frames_since_open(f), "B")) == i + 1, "B frame %d" % (i + 1))
            # Each button shows whether its output is on: pressed in (checked) while it is.
            self.assertOutputsShown(h, int(expected[i][2:], 16))
        self.assertEqual(commands(frames_since_open(sim.frames()), "B"), expected)

    def assertOutputsShown(self, h, bits):
        names = ["Flip output %d" % n for n in range(1, 5)]
        shown = lambda: [("checked" in h.control(name)["states"]) for name in names]
        want = [bool(bits & (1 << i)) for i in range(4)]
        self.assertEqual(harness.settle(shown, want), want, "the outputs shown on, for bits 0x%02x" % bits)

    def test_flipping_outputs_sends_the_output_bits(self):
        for way, flip in FLIP_WAYS:
            for case, outputs, expected in FLIP_SEQUENCES:
                with self.subTest(way=way, case=case):
                    h, sim = self.start()
                    self.flip(h, sim, flip, outputs, expected)
                    h.end()

    def test_outputs_start_from_zero_after_a_reconnect(self):
        h, sim = self.start()
        flip = FLIP_WAYS[0][1]
        self.flip(h, sim, flip, [1, 4], ["B 01", "B 09"])
        h.click("Connect")
        sim.wait_for_frames(lambda f: f[-1:] == ["close"], "the port closed")
        self.assertOutputsShown(h, 0x09)  # a disconnect leaves them
        self.connect(h, sim)
        self.assertOutputsShown(h, 0)  # a connect clears them
        self.flip(h, sim, flip, [2], ["B 02"])


# how the PWM value is entered, the A frame it must send
PWM_ENTRIES = [
    ("255 and Return", lambda h: (h.key("alt+w", "ctrl+a"), h.type("255"), h.key("Return")), "A ff"),
    ("42 and Tab away", lambda h: (h.key("alt+w", "ctrl+a"), h.type("42"), h.key("Tab")), "A 2a"),
    ("the Up arrow", lambda h: h.key("alt+w", "Up"), "A 01"),
    ("Return on the value it has", lambda h: h.key("alt+w", "Return"), "A 00"),
]


class Pwm(harness.PanelTest):
    def test_pwm_entry_sends_the_value(self):
        for case, enter, expected in PWM_ENTRIES:
            with self.subTest(case):
                h, sim = self.start_connected()  # sends A 00, the value on the panel
                enter(h)
                frames = sim.wait_for_frames(lambda f: len(commands(frames_since_open(f))) >= 2, "a PWM command after " + case)
                self.assertEqual(commands(frames_since_open(frames))[1:], [expected])
                h.end()


BLANK_LINE = "T " + "00" + "20" * 15
FULL_LINE = "Hello, Uno! 1234"  # 16 characters


class LcdLines(harness.PanelTest):
    def start(self):
        return self.start_connected()

    def lines_sent(self, sim, count=2):
        frames = sim.wait_for_frames(lambda f: len(commands(frames_since_open(f), "TU")) >= count, "%d LCD line frames" % count)
        return commands(frames_since_open(frames), "TU")

    def test_return_in_either_line_sends_both_top_first(self):
        # field Return is pressed in
        for field in ["Bottom LCD line", "Top LCD line"]:
            with self.subTest(field):
                h, sim = self.start()
                h.click("Bottom LCD line")
                h.type(FULL_LINE)
                self.assertEqual(harness.settle(lambda: h.control("Bottom LCD line")["text"], FULL_LINE), FULL_LINE)
                h.click(field)
                h.key("Return")
                self.assertEqual(self.lines_sent(sim), [BLANK_LINE, "U " + hexed(FULL_LINE)])
                h.end()

    def test_lines_take_16_printable_ascii_characters(self):
        # what is typed, what the line keeps
        cases = [
            ("0123456789abcdefXYZ", "0123456789abcdef"),
            ("Gr\u00fc\u00dfe", "Gre"),
            ("caf\u00e9 \u20ac5", "caf 5"),
        ]
        h, sim = self.start()
        sent = 0
        for typed, kept in cases:
            with self.subTest(typed=typed):
                h.key("alt+t", "ctrl+a", "BackSpace")
                h.type(typed)
                self.assertEqual(harness.settle(lambda: h.control("Top LCD line")["text"], kept), kept)
                h.key("Return")
                sent += 2
                top = self.lines_sent(sim, sent)[sent - 2]
                payload = (hexed(kept) + "00" + "20" * 16)[:32]
                self.assertEqual(top, "T " + payload)


if __name__ == "__main__":
    unittest.main()
