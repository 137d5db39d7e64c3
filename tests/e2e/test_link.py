"""Switching the link to a simulated board on and off, and the live readings while it is on."""

import time
import unittest

import harness
from harness import CONNECTED_LOG, DISCONNECT_LOG, KEY_LIGHTS, STATUS_LIGHTS, commands, frames_since_open, settle


def descriptions(h, names):
    controls = h.controls(names)
    return {name: controls[name]["description"] for name in names}


# board, how it starts
BOARDS = [
    ("no reset delay", ["--no-reset"]),
    ("a reset delay as a real Uno has", ["--reset-ms", "1200"]),
]


class Connect(harness.PanelTest):
    def test_connect_undims_and_sends_the_pwm_value(self):
        for board, args in BOARDS:
            with self.subTest(board):
                h = self.harness()
                h.start_display()
                sim = h.start_sim(*args)
                h.start_quorel(com={5: sim.link})
                pwm = int(h.control("PWM value")["value"])
                frames = self.connect(h, sim)
                self.assertEqual(h.stdout(), CONNECTED_LOG)
                self.assertEqual(commands(frames_since_open(frames)), ["A %02x" % pwm], "the PWM control's value, once")
                self.assertNotIn("~ 41", frames, "the PWM command was lost in the board's reset")
                for name in KEY_LIGHTS + STATUS_LIGHTS:
                    self.assertNotIn("dimmed", h.control(name)["description"], name)
                h.end()

    def test_connect_sends_the_pwm_value_set_last(self):
        h, sim = self.start_connected()
        h.key("alt+w", "ctrl+a")
        h.type("200")
        h.key("Return")
        sim.wait_for_frames(lambda f: "A c8" in f, "A c8 after 200 and Return in the PWM value")
        h.click("Connect")
        sim.wait_for_frames(lambda f: f[-1:] == ["close"], "the port closed")
        frames = self.connect(h, sim)
        self.assertEqual(commands(frames_since_open(frames)), ["A c8"], "a new connect sends the PWM value on the panel")
        self.assertEqual(h.stdout(), CONNECTED_LOG + DISCONNECT_LOG + CONNECTED_LOG)


# what the simulator's buttons do, the key light that must be lit (None: none)
KEY_STEPS = [
    ("button up", "Up key"),
    ("button down", "Down key"),
    ("button left", "Left key"),
    ("button select", "Select key"),
    ("button none", None),
    ("button right", "Right key"),
    ("key 800", "Select key"),
    ("key 801", None),
]

# the four status inputs, as the simulator's status line takes them
STATUS_STEPS = [5, 10, 15, 0, 8, 1]

ANALOG_STEPS = [612, 0, 1023, 300, 612]


class LiveReadings(harness.PanelTest):
    def setUp(self):
        self.h = self.harness()
        self.h.start_display()
        self.sim = self.h.start_sim("--no-reset", "--button", "none", "--analog", "100", "--status", "0")
        self.h.start_quorel(com={5: self.sim.link})
        self.connect(self.h, self.sim)

    def test_key_lights_follow_the_buttons(self):
        h = self.h
        for line, lit in KEY_STEPS:
            with self.subTest(line):
                self.sim.send(line)
                expected = {name: "lit" if name == lit else "not lit" for name in KEY_LIGHTS}
                self.assertEqual(settle(lambda: descriptions(h, KEY_LIGHTS), expected), expected, "AT-SPI, after " + line)
                screen = {name: "amber" if name == lit else "dark" for name in KEY_LIGHTS}
                self.assertEqual(settle(lambda: h.colours(KEY_LIGHTS), screen), screen, "the screen, after " + line)

    def test_status_lights_follow_the_inputs(self):
        h = self.h
        for status in STATUS_STEPS:
            with self.subTest(status=status):
                self.sim.send("status %d" % status)
                on = {name: bool(status & (1 << i)) for i, name in enumerate(STATUS_LIGHTS)}
                expected = {name: "green" if on[name] else "grey" for name in STATUS_LIGHTS}
                self.assertEqual(settle(lambda: descriptions(h, STATUS_LIGHTS), expected), expected, "AT-SPI, status %d" % status)
                self.assertEqual(settle(lambda: h.colours(STATUS_LIGHTS), expected), expected, "the screen, status %d" % status)

    def test_analog_number_follows_the_potentiometer(self):
        h = self.h
        # The screen is not read as text; what it shows for a number must be the same each
        # time that number is shown and differ between numbers.
        box = h.control("Analog reading")

        def pixels():
            return h.screenshot().region(box)

        drawn = {100: pixels()}  # the reading the board started with
        last = 100
        for reading in ANALOG_STEPS:
            with self.subTest(reading=reading):
                self.sim.send("analog %d" % reading)

                def shown():
                    c = h.control("Analog reading")
                    return (c["value"], c["text"])

                self.assertEqual(settle(shown, (float(reading), str(reading))), (float(reading), str(reading)))
                # The repaint may come just after the value is readable.
                if reading in drawn:
                    now = settle(pixels, drawn[reading])
                    self.assertTrue(now == drawn[reading], "the screen shows %d as it did before" % reading)
                else:

                    def repainted():
                        p = pixels()
                        return p if p != drawn[last] else None

                    now = harness.wait_until(repainted, harness.EVENT_TIMEOUT, "the screen showing %d" % reading)
                for other, seen in drawn.items():
                    if other != reading:
                        self.assertFalse(now == seen, "the screen shows %d as it showed %d" % (reading, other))
                drawn[reading] = now
                last = reading


class FirstReply(harness.PanelTest):
    def test_no_key_is_lit_until_the_board_says_one_is_held(self):
        h = self.harness()
        h.start_display()
        # A board that stays in its reset for 2 s after the open, with no key held.
        sim = h.start_sim("--reset-ms", "2000", "--button", "none", "--analog", "300", "--status", "0")
        h.start_quorel(com={5: sim.link})
        before = h.stdout()
        h.click("Connect")
        h.wait_stdout(before + CONNECTED_LOG)
        # Connected, but nothing has come from the board yet.
        nothing = {"analog": harness.NOT_READ, "key": None, "status": 0}
        self.assertEqual(h.readings(), nothing, "while the board is still in its reset")
        first = {"analog": 300, "key": None, "status": 0}
        self.assertEqual(settle(h.readings, first, timeout=10), first, "after the board's first reply, no key held")
        sim.send("button left")
        left = {"analog": 300, "key": "Left key", "status": 0}
        self.assertEqual(settle(h.readings, left), left, "holding Left")
        h.end()


class Disconnect(harness.PanelTest):
    def test_disconnect_dims_and_keeps_the_last_readings(self):
        h = self.harness()
        h.start_display()
        sim = h.start_sim("--no-reset", "--button", "up", "--analog", "612", "--status", "5")
        h.start_quorel(com={5: sim.link})
        self.connect(h, sim)
        live = {
            "Up key": "lit",
            "Right key": "not lit",
            "Status input 0": "green",
            "Status input 1": "grey",
            "Status input 2": "green",
            "Status input 3": "grey",
        }
        self.assertEqual(settle(lambda: descriptions(h, live), live), live)
        self.assertEqual(settle(lambda: h.control("Analog reading")["value"], 612.0), 612.0)

        h.click("Connect")
        h.wait_stdout(CONNECTED_LOG + DISCONNECT_LOG)
        sim.wait_for_frames(lambda f: f[-1:] == ["close"], "the port closed")
        self.assertNotIn("checked", h.control("Connect")["states"])
        self.assertDimmedSet(h, True)
        # The board changes, but the panel keeps what it read last.
        sim.send("button none")
        sim.send("status 0")
        sim.send("analog 5")
        time.sleep(0.5)
        kept = {name: text + ", dimmed" for name, text in live.items()}
        self.assertEqual(settle(lambda: descriptions(h, kept), kept), kept)
        self.assertEqual(h.control("Analog reading")["value"], 612.0)
        screen = {"Up key": "amber", "Right key": "dark", "Status input 0": "green", "Status input 1": "grey"}
        self.assertEqual(settle(lambda: h.colours(screen), screen), screen)
        self.assertEqual(h.stdout(), CONNECTED_LOG + DISCONNECT_LOG)


if __name__ == "__main__":
    unittest.main()
