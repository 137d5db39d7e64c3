"""Faults a person brings to the panel: a text too long, or not ASCII, pasted into an LCD
line, and the link switched on and off a hundred times as fast as the panel takes it.
(Typing such texts is tried in test_commands.py.)

Each case asserts no crash (exit status 0 after Quit, only the program's own messages on
standard error), no hang (bounded waits), no spin (CPU over 2 s afterwards), and that the
board gets every command whole and in order; each prints one FAULT line of figures."""

import time
import unittest

import harness
from harness import CONNECTED_LOG, DISCONNECT_LOG, commands, frames_since_open, print_fault

CPU_LIMIT = 20.0
CPU_SPAN = 2.0
LINE_MAX = 16


def payload(letter, text):
    return "%s %s" % (letter, (text.encode("ascii").hex() + "00" + "20" * LINE_MAX)[:32])


def printable_ascii(text):
    return all(0x20 <= ord(c) <= 0x7E for c in text)


def after_paste(before, cursor, pasted):
    """The line after pasting at the cursor (Home or End): the text goes in, as much as
    the line has room for."""
    room = max(0, LINE_MAX - len(before))
    at = 0 if cursor == "Home" else len(before)
    return before[:at] + pasted[:room] + before[at:]


# the line pasted into, the text it holds before, where the cursor is, what is pasted
PASTES = [
    ("Top LCD line", "", "End", "0123456789abcdefXYZ"),
    ("Bottom LCD line", "abcdefghij", "Home", "0123456789"),
    ("Top LCD line", "x" * 16, "End", "more"),
    ("Bottom LCD line", "", "End", "Gr\u00fc\u00dfe aus K\u00f6ln"),
    ("Top LCD line", "ok ", "End", "tab\there\nnext"),
    ("Bottom LCD line", "", "End", "\u20ac" * 20),
    ("Top LCD line", "", "End", "\u65e5\u672c\u8a9e"),
]

MNEMONIC = {"Top LCD line": "alt+t", "Bottom LCD line": "alt+b"}


class PastedLines(harness.PanelTest):
    def test_pasted_text_is_kept_to_16_printable_ascii_and_sent_as_shown(self):
        h, sim = self.start_connected()
        sent = ["A 00"]
        for line, before, cursor, pasted in PASTES:
            with self.subTest(line=line, before=before, pasted=pasted):
                h.key(MNEMONIC[line], "ctrl+a", "BackSpace")
                if before:
                    h.type(before)
                self.assertEqual(harness.settle(lambda: h.control(line)["text"], before), before)
                h.key(cursor)
                with harness.Clipboard(h.display, pasted) as clip:
                    h.key("ctrl+v")
                    harness.wait_until(lambda: clip.requests > 0, harness.EVENT_TIMEOUT, "the panel asking for the clipboard")
                    # Whether the panel takes the paste or refuses it, it has settled once
                    # the clipboard has been read and the panel answers a question.
                    filtered = "".join(c for c in pasted if printable_ascii(c))
                    allowed = {after_paste(before, cursor, filtered)}
                    if filtered != pasted:
                        allowed.add(before)  # refusing a paste with other characters is fine
                    # A paste the line may refuse gets a short wait for the other outcome.
                    wait = harness.EVENT_TIMEOUT if len(allowed) == 1 else 2.0
                    shown = harness.settle(lambda: h.control(line)["text"], after_paste(before, cursor, filtered), timeout=wait)
                self.assertLessEqual(len(shown), LINE_MAX)
                self.assertTrue(printable_ascii(shown), "the line holds only printable ASCII: %r" % shown)
                self.assertIn(shown, allowed, "the line after pasting %r" % pasted)

                h.key("Return")
                top, bottom = h.control("Top LCD line")["text"], h.control("Bottom LCD line")["text"]
                sent += [payload("T", top), payload("U", bottom)]
                frames = sim.wait_for_frames(lambda f: len(commands(frames_since_open(f))) >= len(sent), "both lines after Return")
                self.assertEqual(commands(frames_since_open(frames)), sent, "the board gets the lines as the panel shows them")
        cpu = h.cpu_share(CPU_SPAN)
        self.assertLess(cpu, CPU_LIMIT)
        h.click("Quit")
        self.assertEqual(h.wait_exit(), 0)
        self.assertEqual(h.stdout(), CONNECTED_LOG + DISCONNECT_LOG)
        self.assertCleanStderr(h)
        print_fault(
            "text pasted into an LCD line",
            "%d pastes (too long, into a full line, non-ASCII, control characters)" % len(PASTES),
            "lines at most 16 printable ASCII",
            "board got the lines as shown %d/%d" % (len(PASTES), len(PASTES)),
            "cpu after %.1f%%" % cpu,
        )


TOGGLES = 100


def click_burst(h):
    # One xdotool run: the clicks come as fast as X takes them, and wait in the panel's
    # queue while a connect or a disconnect runs.
    x, y, w, hh = h.control("Connect")["extents"]
    h.xdotool("mousemove", str(x + w // 2), str(y + hh // 2), "click", "--repeat", str(TOGGLES), "--delay", "1", "1")


def action_burst(h):
    for _ in range(TOGGLES):
        h.action("Connect", "Toggle")


# how the toggle is worked
TOGGLE_WAYS = [
    ("mouse clicks", click_burst),
    ("the AT-SPI Toggle action", action_burst),
]


def sessions(frames):
    """The frames between each open and the close after it."""
    out, current = [], None
    for f in frames:
        if f == "open":
            current = []
        elif f == "close" and current is not None:
            out.append(current)
            current = None
        elif current is not None:
            current.append(f)
    return out


class FastToggles(harness.PanelTest):
    def test_a_hundred_toggles(self):
        for way, burst in TOGGLE_WAYS:
            with self.subTest(way):
                h = self.harness()
                h.start_display()
                sim = h.start_sim("--no-reset")
                h.start_quorel(com={5: sim.link})
                started = time.monotonic()
                burst(h)
                pair = CONNECTED_LOG + DISCONNECT_LOG
                # Bounded generously: each toggle opens or closes a port.
                harness.wait_until(lambda: h.stdout().count(pair) == TOGGLES // 2, 90.0, "%d connects and disconnects" % (TOGGLES // 2))
                took = time.monotonic() - started
                self.assertEqual(h.stdout(), pair * (TOGGLES // 2), "each connect logged whole, then its disconnect")
                frames = sim.wait_for_frames(lambda f: f.count("close") == TOGGLES // 2, "the port closed %d times" % (TOGGLES // 2))
                self.assertEqual(frames.count("open"), TOGGLES // 2, "opens")
                # A connect sends the PWM value once the board has answered; a disconnect
                # before that drops it. So each session has the value, whole, or nothing.
                per_session = [commands(s) for s in sessions(frames)]
                self.assertEqual([c for c in per_session if c not in ([], ["A 00"])], [], "a session with more than the PWM value, or a cut one")
                self.assertFalse(harness.settle(lambda: "checked" in h.control("Connect")["states"], False), "an even number of toggles leaves the link off")
                self.assertDimmedSet(h, True)
                cpu = h.cpu_share(CPU_SPAN)
                self.assertLess(cpu, CPU_LIMIT, "CPU share after the toggles")

                # The link still works.
                self.connect(h, sim)
                harness.settle(lambda: h.readings()["analog"], 512)
                self.assertEqual(h.readings()["analog"], 512, "the board's reading after the toggles")
                h.click("Quit")
                self.assertEqual(h.wait_exit(), 0)
                self.assertEqual(h.stdout(), pair * (TOGGLES // 2 + 1))
                sim.wait_for_frames(lambda f: f[-1:] == ["close"], "the port closed at quit")
                self.assertCleanStderr(h)
                print_fault(
                    "%d toggles by %s" % (TOGGLES, way),
                    "%d connects and %d disconnects in %.1f s" % (TOGGLES // 2, TOGGLES // 2, took),
                    "port opened/closed %d/%d" % (frames.count("open"), frames.count("close")),
                    "cpu after %.1f%%" % cpu,
                    "commands lost 0",
                )
                h.end()


if __name__ == "__main__":
    unittest.main()
