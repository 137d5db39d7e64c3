"""Faults of the board that a person sees on the panel: a board that says nothing, answers
in part or late, adds line noise, or resets when its port opens.

Each case works the real panel against a misbehaving uno-sim and asserts: no crash (exit
status 0 after Quit, nothing on standard error but the program's own messages), no hang
(every wait is bounded, the panel keeps answering), no spin (the program's CPU over 2 s
stays low), no reading on the panel that the board did not send, and every command the
user gives reaches the board whole and in order. Each case prints one FAULT line of
figures."""

import itertools
import re
import time
import unittest

import harness
from harness import CONNECTED_LOG, DISCONNECT_LOG, commands, frames_since_open, print_fault, readings_not_sent

# Bounds. They only stop a hang; the figures printed say how long things really took.
# The connect waits up to 2.5 s for the board's first reply (a real Uno resets when its
# port opens) before it sends its PWM value; a silent board costs all of it.
CONNECT_BOUND = 2.5 + 5.0
QUIT_BOUND = 2.0
# A command waits for the status transaction on the line: one read time-out (30 ms) and a
# check of the line's quiet, plus the time of the command on the wire.
COMMAND_BOUND = 2.0
# Far above an idle or polling program (a few percent), far below a spinning thread.
CPU_LIMIT = 20.0
CPU_SPAN = 2.0

# What the board reports at first, and after it is put right. Chosen so that a reply
# read from the wrong byte on shows readings never sent: with 00 cf 01 2c 05 one byte
# early the analog reading is 769, two 207, three 5, four 256; and status bit 3 is
# never set.
FIRST = (207, 300, 5)  # key (the Up button), analog, status
LATER = (623, 612, 7)  # the Left button
START = harness.NOTHING_READ  # what the panel shows before the board has said anything


def hexed_line(letter, text):
    return "%s %s" % (letter, (text.encode("ascii").hex() + "00" + "20" * 16)[:32])


# What the user does while the board misbehaves: what is made ready, the key that
# commits it, and the frames the commit must put on the wire.
USER_COMMANDS = [
    ("Alt+1", None, "alt+1", ["B 01"]),
    ("Alt+3", None, "alt+3", ["B 05"]),
    ("PWM 77 and Return", lambda h: (h.key("alt+w", "ctrl+a"), h.type("77")), "Return", ["A 4d"]),
    ("top line and Return", lambda h: (h.key("alt+t"), h.type("fault")), "Return", [hexed_line("T", "fault"), hexed_line("U", "")]),
]


def timed_since_open(sim):
    timed = sim.timed_frames()
    opens = [i for i, (_, event) in enumerate(timed) if event == "open"]
    return timed[opens[-1] :] if opens else []


def give_commands(test, h, sim):
    """Gives USER_COMMANDS one at a time; returns the longest time from a committing key
    to the last frame it sends reaching the board (the board logs on the clock of
    time.monotonic), the sending of the key by xdotool included."""
    expected = ["A 00"]
    longest = 0.0
    for what, prepare, commit, frames in USER_COMMANDS:
        if prepare is not None:
            prepare(h)
        started = time.monotonic()
        h.key(commit)
        expected += frames
        sim.wait_for_frames(lambda f: len(commands(frames_since_open(f))) >= len(expected), "the board got " + what)
        arrived = [t for t, event in timed_since_open(sim) if event[:1] in "ABTU" and event[1:2] == " "][len(expected) - 1]
        longest = max(longest, arrived - started)
    sent = commands(frames_since_open(sim.frames()))
    test.assertEqual(sent, expected, "every command whole, once, in order")
    return expected, longest


# mode, its options, whether the panel shows the board's readings while it misbehaves,
# what standard error must say about it, and whether it says so exactly once (and once
# that the board answers again)
MODES = [
    ("normal board, for comparison", [], True, None, True),
    ("silent", ["--mode", "silent"], False, r"has not answered since the port opened", True),
    ("partial reply", ["--mode", "partial"], False, r"has not answered since the port opened", True),
    # 50 ms: past the read time-out, so every reply comes in the next transaction's time,
    # whole: the link takes a run of those for good replies and says the board answers
    # again while it is still late, so the lines are not counted.
    ("late reply", ["--mode", "late", "--late-ms", "50"], True, r"reply bytes within|unexpected bytes", False),
    ("garbage", ["--mode", "garbage", "--seed", "11"], True, r"unexpected bytes came with a status reply", True),
]

# how the board's bytes reach the tty: off its wire, or behind the Uno's USB chip (packets
# every 4 ms; sim/README.md, Behind a USB chip). Every mode is run both ways.
BRIDGES = [("", []), (", behind the Uno's USB chip", ["--usb", "4"])]


class MisbehavingBoard(harness.PanelTest):
    def test_misbehaving_board(self):
        for (behaviour, args, answers, complaint, once), (bridge, bridge_args) in itertools.product(MODES, BRIDGES):
            mode = behaviour + bridge
            with self.subTest(mode):
                h = self.harness()
                # A late or noisy board talks while the host's next request is on its way;
                # the flag then marks the board's fault. The commands are checked below.
                h.check_wire = behaviour not in ("late reply", "garbage")
                h.start_display()
                sim = h.start_sim("--no-reset", "--timestamps", *(harness.board_args(FIRST) + args + bridge_args))
                h.start_quorel(com={5: sim.link})

                started = time.monotonic()
                h.click("Connect")
                h.wait_control("Connect", lambda c: "checked" in c["states"], "switched on", timeout=CONNECT_BOUND)
                connect_took = time.monotonic() - started
                h.wait_stdout(CONNECTED_LOG)
                self.assertDimmedSet(h, False)
                sim.wait_for_frames(lambda f: commands(frames_since_open(f)) == ["A 00"], "the PWM value at connect")

                samples = []
                if answers:
                    samples += h.sample_readings(until=harness.shows(FIRST))
                cpu = h.cpu_share(CPU_SPAN)
                self.assertLess(cpu, CPU_LIMIT, "CPU share while the board is %s" % mode)

                _, command_wait = give_commands(self, h, sim)
                self.assertLess(command_wait, COMMAND_BOUND)
                samples += h.sample_readings(span=1.0)
                if not answers:
                    kept = [seen for _, _, seen in samples if not harness.shows(START)(seen)]
                    self.assertEqual(kept, [], "a board that sends no whole reply leaves the readings as they were")
                if complaint is not None:
                    self.assertRegex(h.stderr(), complaint, "standard error says what the board does")

                # The board is put right, with new readings: the panel follows.
                started = time.monotonic()
                for line in ["mode normal"] + harness.board_lines(LATER):
                    sim.send(line)
                samples += h.sample_readings(until=harness.shows(LATER))
                recovered = time.monotonic() - started
                stray = readings_not_sent(samples, [START, FIRST, LATER])
                self.assertEqual(stray, [], "readings on the panel that the board never sent")
                if complaint is not None:
                    harness.wait_until(lambda: "answers again" in h.stderr(), harness.EVENT_TIMEOUT, "standard error saying the board answers again")
                    if once:
                        said = h.stderr()
                        self.assertEqual(len(re.findall(complaint, said)), 1, "standard error says once what the board does: %r" % said)
                        self.assertEqual(said.count("answers again"), 1, "standard error says once that the board answers again: %r" % said)
                else:
                    self.assertEqual(h.stderr(), "quorel: COM5 is %s\n" % sim.link, "a board that answers is no fault to report")
                slowest_answer = max(rtt for _, rtt, _ in samples)

                started = time.monotonic()
                h.click("Quit")
                status = h.wait_exit(timeout=harness.EXIT_TIMEOUT)
                quit_took = time.monotonic() - started
                self.assertEqual(status, 0)
                self.assertLess(quit_took, QUIT_BOUND)
                self.assertEqual(h.stdout(), CONNECTED_LOG + DISCONNECT_LOG)
                sim.wait_for_frames(lambda f: f[-1:] == ["close"], "the port closed at quit")
                self.assertCleanStderr(h)
                flagged = sum(1 for f in frames_since_open(sim.frames()) if f.startswith("!"))
                print_fault(
                    mode,
                    "connect %.2f s" % connect_took,
                    "cpu %.1f%%" % cpu,
                    "longest command wait %.3f s" % command_wait,
                    "panel answers within %.2f s" % slowest_answer,
                    "recover %.2f s" % recovered,
                    "quit %.2f s" % quit_took,
                    "commands lost 0",
                    "readings not sent %d of %d samples" % (len(stray), len(samples)),
                    "bytes that reached the board while it was still answering %d" % flagged,
                )
                h.end()


class LineNoise(harness.PanelTest):
    # Noise that starts on a clean line is the hard case: a reply read from the wrong
    # byte on is whole to count, and only the line's quiet after it shows that it was
    # not one reply.
    def test_noise_after_a_clean_spell_never_shows_a_reading_the_board_did_not_send(self):
        h = self.harness()
        h.check_wire = False  # noise is the board talking out of turn
        h.start_display()
        sim = h.start_sim("--no-reset", "--seed", "3", *harness.board_args(FIRST))
        h.start_quorel(com={5: sim.link})
        self.connect(h, sim)
        # The board's readings must reach the panel first (a failure after EVENT_TIMEOUT):
        # from then on the panel's start (nothing read) is not what the board sent.
        h.sample_readings(until=harness.shows(FIRST))
        stray, total = [], 0
        # Noise that starts after a clean spell, over and over; the first stray reading
        # ends the test.
        for _ in range(5):
            sim.send("mode normal")
            time.sleep(2.3)  # longer than the program stays on guard after noise
            sim.send("mode garbage")
            samples = h.sample_readings(span=0.5)
            total += len(samples)
            stray += readings_not_sent(samples, [FIRST])
            if stray:
                break
        sim.send("mode normal")
        print_fault("garbage after a clean spell", "readings not sent %d of %d samples" % (len(stray), total))
        self.assertEqual([seen for _, seen in stray], [], "readings on the panel that the board never sent")

    # Line noise that comes just after a command, while the command and the request
    # behind it are still on the wire, must not be taken for the reply: the request
    # cannot have been answered yet. With the board at analog 300, a reply read from
    # noise shows e.g. 405, 739 or 298; taken that way, about one command in twenty did.
    # What no unframed link can tell apart is noise followed by a reply that stalls in
    # its middle for longer than the quiet check: a simulator that is not scheduled for
    # a few ms on a loaded machine does that now and then, so one or two runs of commands
    # in the 200 may show it; a link that takes the noise shows it after ten or more.
    def test_noise_behind_a_command_never_shows_a_reading_the_board_did_not_send(self):
        h = self.harness()
        h.check_wire = False  # noise is the board talking out of turn
        h.start_display()
        sim = h.start_sim("--no-reset", "--mode", "garbage", "--seed", "5", *harness.board_args(FIRST))
        h.start_quorel(com={5: sim.link})
        self.connect(h, sim)
        h.sample_readings(until=harness.shows(FIRST))
        h.key("alt+t")
        h.type("noise")
        stray, total, given = [], 0, 0
        # The analog number alone is read: one control, quick to read, so a wrong value
        # shown for a few ms is still seen.
        while given < 200:
            h.key("Return")
            given += 1
            until = time.monotonic() + 0.1
            while time.monotonic() < until:
                total += 1
                value = h.control("Analog reading")["value"]
                if value != FIRST[1]:
                    stray.append((given, value))
        after = sorted({command for command, _ in stray})
        # One stall of the simulator shows in the command it met and, as the reading it
        # left stays until the stalled board answers again, often in the next one too: the
        # stalls are counted, each a run of commands one after another.
        stalls = sum(1 for i, command in enumerate(after) if i == 0 or after[i - 1] != command - 1)
        print_fault("garbage behind a command", "readings not sent %d of %d samples, after %d of %d commands (%d runs of commands)" % (len(stray), total, len(after), given, stalls))
        self.assertLessEqual(stalls, 2, "(command number, analog reading shown) the board never sent: %s" % stray)


class ResetOnOpen(harness.PanelTest):
    def test_commands_reach_the_board_after_its_reset(self):
        reset_ms = 1200
        h = self.harness()
        h.start_display()
        sim = h.start_sim("--reset-ms", str(reset_ms), "--timestamps", *harness.board_args(FIRST))
        h.start_quorel(com={5: sim.link})
        self.connect(h, sim)
        samples = h.sample_readings(until=harness.shows(FIRST))

        # A PWM value the board's reset would undo, then the link off and on: the board
        # resets at the open, and must still get the value, and a command given while the
        # connect waits, after its reset.
        h.key("alt+w", "ctrl+a")
        h.type("200")
        h.key("Return")
        sim.wait_for_frames(lambda f: "A c8" in frames_since_open(f), "A c8 after 200 and Return")
        h.click("Connect")
        h.wait_stdout(CONNECTED_LOG + DISCONNECT_LOG)
        sim.wait_for_frames(lambda f: f[-1:] == ["close"], "the port closed")
        for line in harness.board_lines(LATER):
            sim.send(line)

        started = time.monotonic()
        h.click("Connect")
        h.key("alt+1")  # taken once the connect is done
        h.wait_control("Connect", lambda c: "checked" in c["states"], "switched on", timeout=CONNECT_BOUND)
        connect_took = time.monotonic() - started
        frames = sim.wait_for_frames(lambda f: len(commands(frames_since_open(f))) >= 2, "the PWM value and B 01 after the reset")
        since_open = frames_since_open(frames)
        self.assertEqual(commands(since_open), ["A c8", "B 01"], "the PWM value on the panel, then the output, whole")
        eaten = [f for f in since_open if f.startswith("~")]
        self.assertTrue(eaten, "the board's reset ate the first status requests")
        self.assertEqual([f for f in eaten if f != "~ 53"], [], "only status requests were lost in the reset")
        timed = sim.timed_frames()
        opened = [t for t, event in timed if event == "open"][-1]
        pwm_at = [t for t, event in timed if event == "A c8" and t >= opened][0]
        self.assertGreaterEqual(pwm_at - opened, reset_ms / 1000.0, "the PWM value came after the reset")

        samples += h.sample_readings(until=harness.shows(LATER))
        cpu = h.cpu_share(CPU_SPAN)
        self.assertLess(cpu, CPU_LIMIT)
        stray = readings_not_sent(samples, [START, FIRST, LATER])
        self.assertEqual(stray, [], "readings on the panel that the board never sent")

        started = time.monotonic()
        h.click("Quit")
        self.assertEqual(h.wait_exit(), 0)
        quit_took = time.monotonic() - started
        self.assertLess(quit_took, QUIT_BOUND)
        self.assertEqual(h.stdout(), CONNECTED_LOG + DISCONNECT_LOG + CONNECTED_LOG + DISCONNECT_LOG)
        self.assertNotIn("has not answered", h.stderr(), "a reset is no fault to report")
        self.assertCleanStderr(h)
        print_fault(
            "reset on open (%d ms)" % reset_ms,
            "PWM value at the board %.2f s after the open" % (pwm_at - opened),
            "connect %.2f s" % connect_took,
            "cpu %.1f%%" % cpu,
            "requests eaten %d" % len(eaten),
            "commands lost 0",
            "readings not sent %d of %d samples" % (len(stray), len(samples)),
        )


class LiveWhileConnecting(harness.PanelTest):
    def test_the_panel_takes_keys_and_clicks_while_the_board_resets(self):
        # The connect waits for the board's first reply from the event loop: while the
        # board's boot loader runs, the panel answers, and what is given meanwhile reaches
        # the board after the connect's PWM value, whole and in order.
        reset_ms = 1200
        h = self.harness()
        h.start_display()
        sim = h.start_sim("--reset-ms", str(reset_ms), "--timestamps", *harness.board_args(FIRST))
        h.start_quorel(com={5: sim.link})
        h.click("Connect")
        h.wait_stdout(CONNECTED_LOG)
        started = time.monotonic()
        h.key("alt+t", "ctrl+a")
        h.type("live")
        self.assertEqual(harness.settle(lambda: h.control("Top LCD line")["text"], "live"), "live")
        h.key("Return")
        h.click("Flip output 2")
        self.assertIn("checked", h.control("Connect")["states"])
        took = time.monotonic() - started
        meanwhile = commands(frames_since_open(sim.frames()))
        self.assertLess(took, reset_ms / 1000.0, "the keys and the click were not all taken within the reset")
        self.assertEqual(meanwhile, [], "a command reached the board while its boot loader ran")

        frames = sim.wait_for_frames(lambda f: len(commands(frames_since_open(f))) >= 4, "the commands after the reset")
        sent = commands(frames_since_open(frames))
        self.assertEqual(sent[:3], ["A 00", "B 02", hexed_line("T", "live")], "the PWM value first, then what was given")
        self.assertEqual([c.split()[0] for c in sent], ["A", "B", "T", "U"])
        timed = sim.timed_frames()
        opened = [t for t, event in timed if event == "open"][-1]
        pwm_at = [t for t, event in timed if event == "A 00" and t >= opened][0]
        self.assertGreaterEqual(pwm_at - opened, reset_ms / 1000.0, "the PWM value came after the reset")

        h.click("Quit")
        self.assertEqual(h.wait_exit(), 0)
        self.assertEqual(h.stdout(), CONNECTED_LOG + DISCONNECT_LOG)
        self.assertCleanStderr(h)
        print_fault("panel live while connecting (reset %d ms)" % reset_ms,
                    "keys, a click and their checks taken in %.2f s of the reset" % took,
                    "PWM value at the board %.2f s after the open" % (pwm_at - opened))


if __name__ == "__main__":
    unittest.main()
