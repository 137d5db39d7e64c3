"""The whole program under Wine, end to end: the real quorel.exe on the run's X server,
uno-sim on COM5, the keyboard (xdotool) and a screen reader in another process
(panel_reader.exe, MSAA) as a person and assistive technology use it, and the board's
frame log as the oracle of what reached the wire. The cases mirror the Linux ones in
tests/e2e/ that matter for a port of the program: start state, connect and live readings,
outputs, PWM and both LCD lines, text limits, disconnect, a port change, a busy port, bad
port numbers, Quit and the close button, the log lines and the exit status."""

import time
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

    def assertCleanStderr(self, w):
        """Standard error holds only the program's own messages (Wine's, a crash report or
        an abort would be others). A board that answers late on a loaded machine is one of
        the program's own, so which of them appear is not checked here."""
        self.assertEqual(harness.foreign_stderr_lines(w.stderr()), [],
                         "standard error has lines that are not the program's own")


START_STATE = {
    # name: (MSAA value, description); no reading has come from a board: the analog
    # number shows a dash and no key light is lit
    "Analog reading": (harness.NOT_READ, None),
    "Right key": (None, "not lit, dimmed"),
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

START_SCREEN = dict({"Right key": "dark", "Up key": "dark", "Down key": "dark", "Left key": "dark",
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


# what the board's buttons do, the key light that must be lit (None: none)
KEY_STEPS = [
    ("button up", "Up key"),
    ("button left", "Left key"),
    ("button select", "Select key"),
    ("button none", None),
    ("button right", "Right key"),
    ("key 801", None),
]
STATUS_STEPS = [5, 10, 0, 8, 1]
ANALOG_STEPS = [612, 0, 1023, 612]


class Link(WineTest):
    def test_connect_live_readings_disconnect_and_the_close_button(self):
        w = self.panel()
        sim = w.start_sim("--no-reset", "--button", "none", "--analog", "100", "--status", "0")
        w.start()
        frames = self.connect(w, sim)
        self.assertEqual(commands(frames_since_open(frames)), ["A 00"], "the PWM control's value, once")
        self.assertIn("quorel: COM5 is \\\\.\\COM5\n", w.stderr(), "the device COM5 opened")
        for name in KEY_LIGHTS + STATUS_LIGHTS:
            self.assertNotIn("dimmed", w.control(name)["description"], name)

        for line, lit in KEY_STEPS:
            with self.subTest(line):
                sim.send(line)
                expected = {name: "lit" if name == lit else "not lit" for name in KEY_LIGHTS}
                self.assertEqual(settle(lambda: w.descriptions(KEY_LIGHTS), expected), expected, "MSAA, " + line)
                screen = {name: "amber" if name == lit else "dark" for name in KEY_LIGHTS}
                self.assertEqual(settle(lambda: w.colours(KEY_LIGHTS), screen), screen, "the screen, " + line)
        for status in STATUS_STEPS:
            with self.subTest(status=status):
                sim.send("status %d" % status)
                expected = {name: "green" if status & (1 << i) else "grey" for i, name in enumerate(STATUS_LIGHTS)}
                self.assertEqual(settle(lambda: w.descriptions(STATUS_LIGHTS), expected), expected, "MSAA")
                self.assertEqual(settle(lambda: w.colours(STATUS_LIGHTS), expected), expected, "the screen")
        for reading in ANALOG_STEPS:
            with self.subTest(analog=reading):
                sim.send("analog %d" % reading)
                shown = settle(lambda: (w.control("Analog reading")["value"], w.control("Analog reading")["text"]),
                               (str(reading), str(reading)))
                self.assertEqual(shown, (str(reading), str(reading)))

        # Switched off, the panel keeps what it read last while the board changes.
        live = w.descriptions(KEY_LIGHTS + STATUS_LIGHTS)
        self.assertEqual(w.readings(), ("612", (), 1))
        self.disconnect(w, sim)
        for line in ["button up", "status 15", "analog 5"]:
            sim.send(line)
        sim.send("mark changed")
        wait_frames(sim, lambda f: "# mark changed" in f, "the board's new values applied")
        kept = {name: text + ", dimmed" for name, text in live.items()}
        self.assertEqual(settle(lambda: w.descriptions(kept), kept), kept)
        self.assertEqual(w.control("Analog reading")["value"], "612")
        screen = {"Up key": "dark", "Right key": "dark", "Status input 0": "green", "Status input 1": "grey"}
        self.assertEqual(settle(lambda: w.colours(screen), screen), screen)

        w.press_close_button()
        self.assertEqual(w.wait_exit(), 0, "exit status after the close button")
        self.assertEqual(w.stdout(), CONNECTED_LOG + DISCONNECT_LOG + DISCONNECT_LOG)
        self.assertCleanStderr(w)


class FirstReply(WineTest):
    def test_no_key_is_lit_until_the_board_says_one_is_held(self):
        w = self.panel()
        # A board that stays in its reset for 2 s after the open, with no key held.
        sim = w.start_sim("--reset-ms", "2000", "--button", "none", "--analog", "300", "--status", "0")
        w.start()
        w.key("alt+c")
        w.wait_stdout(CONNECTED_LOG)
        # Connected, but nothing has come from the board yet.
        self.assertEqual(w.readings(), (harness.NOT_READ, (), 0), "while the board is still in its reset")
        first = ("300", (), 0)
        self.assertEqual(settle(w.readings, first, timeout=EVENT_TIMEOUT + 5), first,
                         "after the board's first reply, no key held")
        sim.send("button left")
        left = ("300", ("Left key",), 0)
        self.assertEqual(settle(w.readings, left), left, "holding Left")
        w.key("alt+q")
        self.assertEqual(w.wait_exit(), 0)
        self.assertCleanStderr(w)


class SilentBoard(WineTest):
    def test_a_board_that_never_answers_gets_the_hint_once_and_a_disconnect_clears_it(self):
        w = self.panel()
        sim = w.start_sim("--mode", "silent")
        w.start()
        hint = "no answer from the board on COM5 - is the board program on it? Board program... flashes it"

        def shown():
            c = w.control("Link hint")
            return c["text"], c["dimmed"]

        self.assertEqual(shown(), ("", True), "before a connect the hint line is empty and out of the Tab order")
        before = w.stdout()
        asked = time.monotonic()
        w.key("alt+c")
        w.wait_stdout(before + CONNECTED_LOG)
        self.assertEqual(settle(shown, (hint, False), timeout=EVENT_TIMEOUT + 5), (hint, False),
                         "a board that never answers: the hint beside the link, naming its COM port")
        self.assertGreaterEqual(time.monotonic() - asked, 3.0, "the hint came before the board had its 3 s")
        self.assertEqual(w.stdout(), before + CONNECTED_LOG, "the hint put something on standard output")
        self.disconnect(w, sim)
        self.assertEqual(settle(shown, ("", True)), ("", True), "the hint stayed after the link was switched off")
        w.key("alt+q")
        self.assertEqual(w.wait_exit(), 0)
        self.assertCleanStderr(w)


# what is typed into a line, what the line keeps
TYPED_LINES = [
    ("0123456789abcdefXYZ", "0123456789abcdef"),
    ("Gr\u00fc\u00dfe", "Gre"),
    ("caf\u00e9 \u20ac5", "caf 5"),
]


class Commands(WineTest):
    def test_outputs_pwm_and_lines_from_the_keyboard(self):
        w = self.panel()
        sim = w.start_sim("--no-reset")
        w.start()
        self.assertEqual(w.stderr(), "")
        # Tab from the COM port past Ports to the toggle, and Space, switch the link on.
        self.connect(w, sim, keys=("alt+o", "Tab", "Tab", "space"))
        sent = ["A 00"]

        def send(keys, typed, more, expected, what):
            if keys:
                w.key(*keys)
            if typed:
                w.type(typed)
            if more:
                w.key(*more)
            sent.extend(expected)
            frames = wait_frames(sim, lambda f: len(commands(frames_since_open(f))) >= len(sent), what)
            self.assertEqual(commands(frames_since_open(frames)), sent, what)

        send(("alt+1",), "", (), ["B 01"], "Alt+1")
        send(("alt+4",), "", (), ["B 09"], "Alt+4")
        send(("alt+1",), "", (), ["B 08"], "Alt+1 again")
        send(("alt+w", "ctrl+a"), "200", ("Return",), ["A c8"], "200 and Return in the PWM value")
        send(("alt+w", "Up"), "", (), ["A c9"], "the Up arrow in the PWM value")
        send(("alt+w", "ctrl+a"), "42", ("Tab",), ["A 2a"], "42 and Tab away from the PWM value")
        # Tab took the focus from the PWM value to Output 1.
        self.assertEqual(settle(lambda: w.read()["focus"], "Flip output 1"), "Flip output 1")
        send(("space",), "", (), ["B 09"], "Space on Output 1")
        w.key("alt+t")
        w.type("hi")
        send(("alt+b",), "yo", ("Return",), [line_payload("T", "hi"), line_payload("U", "yo")],
             "Return in the bottom line")
        for typed, kept in TYPED_LINES:
            with self.subTest(typed=typed):
                w.key("alt+t", "ctrl+a", "BackSpace")
                w.type(typed)
                self.assertEqual(settle(lambda: w.control("Top LCD line")["text"], kept), kept)
                send((), "", ("Return",), [line_payload("T", kept), line_payload("U", "yo")], "Return after " + typed)

        # A new connect sends the PWM value the panel holds.
        self.disconnect(w, sim)
        frames = self.connect(w, sim)
        self.assertEqual(commands(frames_since_open(frames)), ["A 2a"], "the PWM value set last, at a new connect")
        w.key("alt+q")
        self.assertEqual(w.wait_exit(), 0)
        wait_frames(sim, lambda f: f[-1:] == ["close"], "the port closed at quit")
        self.assertEqual(w.stdout(), CONNECTED_LOG + DISCONNECT_LOG + CONNECTED_LOG + DISCONNECT_LOG)
        self.assertCleanStderr(w)


# The edges of printable ASCII in a line, each between two letters: the character, and
# whether the line keeps it. Control characters and DEL never reach the board, whether
# typed (the characters the keyboard gives the line, posted to it) or pasted (Ctrl+V of
# the clipboard). Wine's own edit control drops a typed DEL before the panel sees it
# (Windows' shows it as a box); a pasted one comes through to the panel's filter.
LINE_EDGES = [
    ("\x1f", False),
    ("\x20", True),
    ("\x7e", True),
    ("\x7f", False),
]


def utf16_hex(text):
    return "".join("%04x" % ord(ch) for ch in text)


class LineEdges(WineTest):
    def test_the_edges_of_printable_ascii_typed_and_pasted(self):
        w = self.panel()
        sim = w.start_sim("--no-reset")
        w.start()
        sent = list(commands(frames_since_open(self.connect(w, sim))))
        for ch, kept in LINE_EDGES:
            for way in ("typed", "pasted"):
                entered = "a" + ch + "b"
                line = entered if kept else "ab"
                what = "%s 0x%02x" % (way, ord(ch))
                with self.subTest(what):
                    w.key("alt+t")  # the whole line selected: what comes replaces it
                    if way == "typed":
                        self.assertEqual(w.reader.ask("type %s Top LCD line" % utf16_hex(entered)), "typed")
                    else:
                        self.assertEqual(w.reader.ask("clip " + utf16_hex(entered)), "clipped")
                        w.key("ctrl+v")
                    shown = settle(lambda: w.control("Top LCD line")["text"], line)
                    w.key("Return")
                    sent.extend([line_payload("T", line), line_payload("U", "")])
                    frames = wait_frames(sim, lambda f: len(commands(frames_since_open(f))) >= len(sent), what)
                    self.assertEqual(commands(frames_since_open(frames))[len(sent) - 2:], sent[-2:],
                                     "the board's LCD got other bytes than %r after %r was %s" % (line, entered, way))
                    self.assertEqual(shown, line, "the top line shows what it keeps of %r" % entered)
        w.key("alt+q")
        self.assertEqual(w.wait_exit(), 0)
        self.assertCleanStderr(w)


def type_port(w, text, commit):
    w.key("alt+o", "ctrl+a")
    w.type(text)
    if commit:
        w.key("Return")


# what is typed into the COM port, whether Return follows (else Connect at once), the
# ports the panel may then hold, and the ports with a board on them (COM numbers from 21
# on are other Wine tests' boards'). A number out of the range (1 to 255) never reaches
# the port: Qt's spin box gives back the number it had (0 leaves 5) or refuses the digit
# (256 leaves 25); the Win32 one holds the nearest end of the range (1, 255). Either way
# the port opened is the one the panel shows.
PORT_ENTRIES = [
    ("0 and Return", "0", True, {1, 5}, {1, 5}),
    ("0, then Connect", "0", False, {1, 5}, {1, 5}),
    ("99 and Return, no device", "99", True, {99}, {5}),
    ("99, then Connect, a board on it", "99", False, {99}, {5, 99}),
    ("256 and Return, no device", "256", True, {25, 255}, {5}),
    ("-1 and Return", "-1", True, {1}, {1, 5}),
]

class Ports(WineTest):
    def test_a_port_change_while_connected_is_for_the_next_connect(self):
        w = self.panel()
        com5 = w.start_sim("--no-reset", com=5)
        com6 = w.start_sim("--no-reset", com=6)
        w.start()
        self.connect(w, com5)
        type_port(w, "6", True)
        self.assertEqual(settle(lambda: w.control("COM port")["value"], "6"), "6")
        self.disconnect(w, com5)
        self.assertNotIn("open", com6.frames(), "COM6 was never connected, so nothing may touch it")
        self.connect(w, com6)
        self.assertEqual(com5.frames().count("open"), 1)
        w.key("alt+q")
        self.assertEqual(w.wait_exit(), 0)
        wait_frames(com6, lambda f: f[-1:] == ["close"], "COM6 closed at quit")
        self.assertEqual(w.stdout(), CONNECTED_LOG + DISCONNECT_LOG + CONNECTED_LOG + DISCONNECT_LOG)
        self.assertCleanStderr(w)

    def test_a_port_another_program_holds_does_not_open(self):
        w = self.panel()
        sim = w.start_sim("--no-reset", "--analog", "700")
        w.start()
        holder, other = wine_panel.Reader(), wine_panel.Reader()
        try:
            self.assertEqual(holder.ask("hold 5", wine_panel.START_TIMEOUT), "held")
            second = other.ask("hold 5", wine_panel.START_TIMEOUT)
            if second == "held":
                self.skipTest("this Wine opens a COM port twice, so no port can be busy")
            w.key("alt+c")
            w.wait_stdout(FAILED_LOG + DISCONNECT_LOG)
            self.assertSwitchedOn(w, False)
            self.assertDimmedSet(w, True)
            self.assertIn("quorel: COM5 (\\\\.\\COM5): in use by another program\n", w.stderr())
            self.assertEqual(commands(sim.frames()), [], "nothing reached the board through a held port")
            self.assertEqual(w.readings(), ("0", ("Right key",), 0), "no readings from a port that did not open")
            self.assertEqual(holder.ask("release"), "released")
        finally:
            holder.stop()
            other.stop()
        # Once the other program has let go, the port is there to take.
        self.connect(w, sim)
        self.assertEqual(settle(lambda: w.readings()[0], "700"), "700")
        w.key("alt+q")
        self.assertEqual(w.wait_exit(), 0)
        self.assertEqual(w.stdout(), FAILED_LOG + DISCONNECT_LOG + CONNECTED_LOG + DISCONNECT_LOG)
        self.assertCleanStderr(w)

    def test_port_numbers_out_of_range(self):
        for case, typed, commit, ports, boards_on in PORT_ENTRIES:
            with self.subTest(case), self.panel() as w:
                boards = {port: w.start_sim("--no-reset", com=port) for port in sorted(boards_on)}
                w.start()
                type_port(w, typed, commit)
                w.key("alt+c")
                outcomes = (CONNECTED_LOG, FAILED_LOG + DISCONNECT_LOG)
                harness.wait_until(lambda: w.stdout() in outcomes, EVENT_TIMEOUT, "the connect's log lines")
                shown = w.control("COM port")["value"]
                self.assertIn(shown, [str(p) for p in ports], "the COM port the panel holds after " + case)
                self.assertEqual(w.control("COM port")["text"], shown, "the COM port shows the number it holds")
                port = int(shown)
                if port in boards:
                    self.assertEqual(w.stdout(), CONNECTED_LOG)
                    wait_frames(boards[port], lambda f: commands(frames_since_open(f)) == ["A 00"],
                                "the PWM value on COM%d" % port)
                    self.assertSwitchedOn(w, True)
                else:
                    self.assertEqual(w.stdout(), FAILED_LOG + DISCONNECT_LOG)
                    self.assertSwitchedOn(w, False)
                    self.assertDimmedSet(w, True)
                    self.assertIn("quorel: COM%d (\\\\.\\COM%d): " % (port, port), w.stderr())
                for other, board in boards.items():
                    if other != port:
                        self.assertEqual(board.frames(), [], "COM%d is left alone" % other)
                w.key("alt+q")
                self.assertEqual(w.wait_exit(), 0)
                self.assertCleanStderr(w)


if __name__ == "__main__":
    wine_panel.required()
    unittest.main(verbosity=2)
