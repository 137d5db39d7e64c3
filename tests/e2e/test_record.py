"""The recording to CSV, end to end: the real program started with --record, or recording
through Record… and its file dialog, against uno-sim logging every reply it sends. The
simulator's frame log is the oracle: every reply row is a reply the board sent, in order;
every command row a command it got. A program killed outright keeps all but its last
second; a file that cannot be written, or that vanishes, stops the recording with a
message on the panel and on standard error, and the panel goes on."""

import os
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest

import harness
from harness import commands

HEADER = "time_s,row,key_reading,key_band,analog_reading,status_0,status_1,status_2,status_3,command,value"
# How long the long recording runs (QUOREL_RECORD_SECONDS=60 for a minute's).
SECONDS = float(os.environ.get("QUOREL_RECORD_SECONDS", "12"))


def split_csv(line):
    out, field, quoted, i = [], "", False, 0
    while i < len(line):
        c = line[i]
        if quoted and c == '"' and line[i + 1 : i + 2] == '"':
            field += '"'
            i += 1
        elif c == '"':
            quoted = not quoted
        elif c == "," and not quoted:
            out.append(field)
            field = ""
        else:
            field += c
        i += 1
    return out + [field]


def read_recording(test, path):
    """The rows of a recording, each a list of its 11 fields; fails on any line that is
    not a whole row."""
    with open(path, "rb") as f:
        text = f.read().decode("ascii")
    test.assertTrue(text.endswith("\n"), "the file ends inside a row: %r" % text[-80:])
    lines = text.split("\n")[:-1]
    test.assertEqual(lines[0], HEADER)
    rows = []
    for line in lines[1:]:
        fields = split_csv(line)
        test.assertEqual(len(fields), 11, "not a whole row: %r" % line)
        test.assertRegex(fields[0], r"^\d+\.\d{3}$", "seconds to the millisecond")
        test.assertIn(fields[1], ("reply", "command"))
        rows.append(fields)
    return rows


def reply_of(row):
    bits = sum(int(row[5 + i]) << i for i in range(4))
    return (int(row[2]), int(row[4]), bits)


def band_of(key):
    for top, name in ((130, "Right"), (320, "Up"), (500, "Down"), (720, "Left"), (800, "Select")):
        if key <= top:
            return name
    return "none"


def replies_sent(sim):
    """(time, (key, analog, status)) of every reply the board logged."""
    return sim.timed_replies()


def command_of(frame):
    """A command frame of the log as its row's name and value."""
    data = bytes.fromhex(frame[2:].replace(" ", ""))
    if frame[0] == "A":
        return ("PWM", str(data[0]))
    if frame[0] == "B":
        return ("Outputs", str(data[0]))
    return ("Top line" if frame[0] == "T" else "Bottom line", data.split(b"\0")[0].decode("ascii"))


def align(test, recorded, sent):
    """Where each recorded reply stands among the replies sent: they must be the board's,
    in its order. Returns their indices in `sent`."""
    at, places = 0, []
    for i, reply in enumerate(recorded):
        while at < len(sent) and sent[at][1] != reply:
            at += 1
        test.assertLess(at, len(sent), "reply row %d %r is no reply the board sent next" % (i, reply))
        places.append(at)
        at += 1
    return places


class Turning:
    """Turns the simulated potentiometer (and now and then the keys) on a thread of its
    own, so that every reply differs from its neighbours and the order shows."""

    def __init__(self, sim):
        self.sim = sim
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.run)
        self.thread.start()

    def run(self):
        i = 0
        while not self.done.is_set():
            self.sim.send("analog %d" % ((i * 37) % 1024))
            if i % 20 == 0:
                self.sim.send("key %d" % ((i * 53) % 1024))
            if i % 30 == 7:
                self.sim.send("status %d" % (i % 16))
            i += 1
            time.sleep(0.02)

    def stop(self):
        self.done.set()
        self.thread.join()


class Recording(harness.PanelTest):
    def start(self, path=None, *sim_args):
        h = self.harness()
        h.start_display()
        sim = h.start_sim("--no-reset", "--log-replies", "--timestamps", *sim_args)
        path = path or os.path.join(h.folder, "run.csv")
        h.start_quorel(com={5: sim.link}, args=["--record", path])
        return h, sim, path

    def rows_shown(self, h, path):
        c = h.wait_control("Recording state", lambda c: (c["text"] or "").startswith("Recording to %s: " % path), "recording")
        return int(re.match(r"^Recording to .*: (\d+) rows$", c["text"]).group(1))

    def test_every_reply_and_command_is_a_row_in_order_and_none_is_made_up(self):
        h, sim, path = self.start()
        self.assertIn("checked", h.control("Record")["states"], "the Record button shows the recording on")
        self.connect(h, sim)
        turning = Turning(sim)
        try:
            time.sleep(SECONDS / 2)
            h.click("Flip output 1")
            h.key("alt+3")
            h.key("alt+t")
            h.type('say "hi", all')
            h.key("Return")
            h.key("alt+w", "ctrl+a")
            h.type("99")
            h.key("Return")
            time.sleep(SECONDS / 2)
        finally:
            turning.stop()
        shown = self.rows_shown(h, path)
        self.assertGreater(shown, 0)
        h.click("Quit")
        self.assertEqual(h.wait_exit(), 0)
        self.assertCleanStderr(h)

        rows = read_recording(self, path)
        self.assertGreaterEqual(len(rows), shown, "the row count shown is more than the file has")
        times = [float(r[0]) for r in rows]
        self.assertEqual(times, sorted(times), "rows in time order")
        replies = [r for r in rows if r[1] == "reply"]
        for r in replies:
            self.assertEqual(r[3], band_of(int(r[2])), "key band of %r" % r)
            self.assertEqual(r[9:], ["", ""])
        for r in rows:
            if r[1] == "command":
                self.assertEqual(r[2:9], [""] * 7, "a command row has no readings")
        sent = replies_sent(sim)
        align(self, [reply_of(r) for r in replies], sent)
        # The poller keeps out a reply it cannot tell whole (a look at the quiet behind it
        # that came late), and Quit cuts off the one on the line: a few at most.
        missing = len(sent) - len(replies)
        print("replies the board sent %d, rows %d" % (len(sent), len(replies)))
        self.assertLessEqual(missing, 2 + len(sent) // 100, "replies the board sent are missing")
        self.assertEqual(
            [(r[9], r[10]) for r in rows if r[1] == "command"],
            [command_of(f) for f in commands(sim.frames())],
            "every command the board got, in order, and no other",
        )

    def test_a_program_killed_outright_keeps_all_but_its_last_second(self):
        h, sim, path = self.start()
        self.connect(h, sim)
        turning = Turning(sim)
        try:
            time.sleep(3)
            h.app.send_signal(signal.SIGKILL)
            killed = time.monotonic()
            h.app.wait(timeout=harness.EXIT_TIMEOUT)
        finally:
            turning.stop()
        rows = read_recording(self, path)
        replies = [reply_of(r) for r in rows if r[1] == "reply"]
        self.assertTrue(replies, "nothing was written")
        sent = replies_sent(sim)
        places = align(self, replies, sent)
        last = sent[places[-1]][0]
        print("the last row was sent %.3f s before the kill" % (killed - last))
        self.assertGreaterEqual(last, killed - 1.0, "more than the last second is lost: the last row was sent %.3f s before" % (killed - last))

    def test_an_ending_signal_writes_every_row_as_quit_does(self):
        for signum in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=signal.Signals(signum).name):
                h, sim, path = self.start()
                self.connect(h, sim)
                turning = Turning(sim)
                try:
                    time.sleep(2)
                    h.key("alt+t")
                    h.type("the last one")
                    h.key("Return")
                    sim.wait_for_frames(lambda f: commands(f, "U"), "the lines sent")
                    h.app.send_signal(signum)
                    self.assertEqual(h.wait_exit(), 0)
                finally:
                    turning.stop()
                rows = read_recording(self, path)
                replies = [reply_of(r) for r in rows if r[1] == "reply"]
                sent = replies_sent(sim)
                places = align(self, replies, sent)
                self.assertGreaterEqual(places[-1], len(sent) - 2, "the replies of the last moments are missing")
                self.assertEqual([(r[9], r[10]) for r in rows if r[1] == "command"],
                                 [command_of(f) for f in commands(sim.frames())])
                h.end()

    def locked_folder(self):
        """A folder the program cannot write in (for root too: an immutable one, or /sys),
        and the reason the system gives. Removed at the end of the test."""
        folder = tempfile.mkdtemp(prefix="quorel-locked-")
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        os.chmod(folder, 0o555)
        if os.geteuid() != 0:
            return folder, os.strerror(13)
        if subprocess.run(["chattr", "+i", folder], capture_output=True).returncode == 0:
            # (Cleanups run last first: the folder is mutable again before it goes.)
            self.addCleanup(subprocess.run, ["chattr", "-i", folder], capture_output=True)
            return folder, os.strerror(1)
        return "/sys", os.strerror(13)

    def assertPanelGoesOn(self, h, sim, reason):
        shown = h.wait_control("Recording state", lambda c: reason in (c["text"] or ""), "the reason on the panel")
        self.assertNotIn("checked", h.control("Record")["states"])
        self.assertIn(reason, h.stderr())
        self.assertIn("quorel: " + shown["text"], h.stderr())
        sim.send("analog 777")
        h.wait_control("Analog reading", lambda c: c["value"] == 777, "the readings going on")
        h.click("Quit")
        self.assertEqual(h.wait_exit(), 0)

    def test_a_file_that_cannot_be_written_gives_the_message_and_the_panel_goes_on(self):
        for case in ("a full disk", "a folder that is not writable"):
            with self.subTest(case=case):
                if case == "a full disk":
                    path, reason = "/dev/full", os.strerror(28)
                else:
                    folder, reason = self.locked_folder()
                    path = os.path.join(folder, "run.csv")
                h, sim, path = self.start(path)
                self.connect(h, sim)
                self.assertPanelGoesOn(h, sim, reason)
                h.end()

    def test_a_file_that_vanishes_stops_the_recording_and_the_panel_goes_on(self):
        h, sim, path = self.start()
        self.connect(h, sim)
        self.rows_shown(h, path)
        os.unlink(path)
        self.assertPanelGoesOn(h, sim, "removed or replaced")

    def test_record_asks_for_the_file_and_a_second_press_stops(self):
        h = self.harness()
        h.start_display()
        sim = h.start_sim("--no-reset", "--log-replies", "--timestamps")
        h.start_quorel(com={5: sim.link})
        self.assertEqual(h.control("Recording state")["text"], "Not recording")
        self.connect(h, sim)
        path = os.path.join(h.folder, "asked.csv")
        h.key("alt+r")
        found = harness.wait_until(
            lambda: h.xdotool("search", "--onlyvisible", "--name", "^Record to a CSV file$", check=False).split(),
            harness.EVENT_TIMEOUT,
            "the file dialog",
        )
        h.xdotool("windowfocus", found[0])
        time.sleep(0.3)
        h.key("ctrl+a")
        h.type(path)
        h.key("Return")
        self.rows_shown(h, path)
        h.xdotool("windowfocus", str(h.window))
        h.click("Record")
        stopped = h.wait_control("Recording state", lambda c: (c["text"] or "").startswith("Recorded "), "stopped")
        count = int(re.match(r"^Recorded (\d+) rows to (.*)$", stopped["text"]).group(1))
        self.assertNotIn("checked", h.control("Record")["states"])
        rows = read_recording(self, path)
        self.assertEqual(len(rows), count)
        self.assertGreater(count, 0)
        align(self, [reply_of(r) for r in rows if r[1] == "reply"], replies_sent(sim))
        h.click("Quit")
        self.assertEqual(h.wait_exit(), 0)


if __name__ == "__main__":
    unittest.main()
