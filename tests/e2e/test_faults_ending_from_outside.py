"""Ending the program from outside: a signal from the terminal, a logout or a service
manager, and the display going away. Each ends it as Quit does: the poller stopped, the
port closed after its transaction, the disconnect logged, and never an abort."""

import os
import signal
import subprocess
import time
import unittest

import harness
from harness import CONNECTED_LOG, DISCONNECT_LOG, commands, frames_since_open

# What a person or the system sends: Ctrl+C in the terminal, a logout or a service
# manager's stop, the terminal closed.
SIGNALS = [
    ("Ctrl+C (SIGINT)", signal.SIGINT),
    ("a logout or a service manager (SIGTERM)", signal.SIGTERM),
    ("the terminal closed (SIGHUP)", signal.SIGHUP),
]

# Ending waits for the status transaction on the line, tens of milliseconds; a second
# bounds it generously for a loaded machine.
QUICK_EXIT = 1.0

# The exit status after the display went away (the README names it).
DISPLAY_LOST_STATUS = 1
DISPLAY_LOST_LINE = "quorel: the display went away; closing the port\n"


class EndedBySignal(harness.PanelTest):
    def test_each_signal_ends_the_program_as_quit_does(self):
        for what, signum in SIGNALS:
            with self.subTest(signal=what):
                h, sim = self.start_connected()
                # A line command on its way when the signal comes must still arrive whole.
                h.key("alt+t")
                h.type("from outside")
                h.key("Return")
                started = time.monotonic()
                h.app.send_signal(signum)
                status = h.wait_exit()
                took = time.monotonic() - started
                self.assertEqual(status, 0, "%s should end the program as Quit does" % what)
                self.assertLess(took, QUICK_EXIT, "%s took %.2f s to end the program" % (what, took))
                self.assertEqual(h.stdout(), CONNECTED_LOG + DISCONNECT_LOG)
                sim.wait_for_frames(lambda f: f[-1:] == ["close"], "the port closed")
                sent = commands(frames_since_open(sim.frames()))
                self.assertEqual(sent[0], "A 00", "the connect's PWM value")
                for line in sent[1:]:
                    self.assertRegex(line, r"^[TU] ", "a command cut short: %r" % sent)
                self.assertCleanStderr(h)
                harness.print_fault("%s" % signal.Signals(signum).name, "exit %d" % status, "ended in %.2f s" % took)
                h.end()

    def test_a_second_signal_while_ending_ends_the_program_at_once(self):
        # The first signal starts the ending; a second one before the program has ended
        # ends it at once, by the signal. The X server is stopped meanwhile, so the
        # ending cannot finish (its windows go through the server).
        h = self.harness()
        h.start_display()
        sim = h.start_sim("--no-reset", "--mode", "silent")
        h.start_quorel(com={5: sim.link})
        h.click("Connect")
        h.wait_stdout(CONNECTED_LOG)
        started = time.monotonic()
        h.pause_display()
        try:
            h.app.send_signal(signal.SIGTERM)
            time.sleep(0.1)
            h.app.send_signal(signal.SIGTERM)
            status = h.wait_exit()
        finally:
            h.pause_display(False)
        took = time.monotonic() - started
        self.assertEqual(status, -signal.SIGTERM, "the second signal ends the program by the signal")
        self.assertLess(took, QUICK_EXIT, "the second signal took %.2f s" % took)
        harness.print_fault("second SIGTERM", "killed by the signal in %.2f s" % took)


class DisplayGoesAway(harness.PanelTest):
    def test_the_port_is_closed_and_the_program_says_why(self):
        h, sim = self.start_connected()
        started = time.monotonic()
        h.stop_display()
        status = h.wait_exit()
        took = time.monotonic() - started
        self.assertEqual(status, DISPLAY_LOST_STATUS, "stderr:\n%s" % h.stderr())
        self.assertIn(DISPLAY_LOST_LINE, h.stderr())
        self.assertNotIn("terminate called", h.stderr())
        self.assertEqual(h.stdout(), CONNECTED_LOG + DISCONNECT_LOG)
        sim.wait_for_frames(lambda f: f[-1:] == ["close"], "the port closed")
        harness.print_fault("display gone", "exit %d" % status, "ended in %.2f s" % took)


class ManyPanelsAtOnce(harness.PanelTest):
    # A new X server with no other client: each program's start must not end the server's
    # last connection (which makes it reset and drop the others' connections in flight).
    PANELS_FIRST = 4
    PANELS_TOGETHER = 8

    def test_eight_panels_started_together_all_show_their_windows(self):
        h = self.harness()
        display = h.start_bare_display()
        env = dict(os.environ, DISPLAY=display)
        for k in ("QT_QPA_PLATFORM", "WAYLAND_DISPLAY"):
            env.pop(k, None)

        def start(count):
            programs = []
            for i in range(count):
                err = os.path.join(h.folder, "panel%d-%d.stderr" % (len(programs), time.monotonic_ns()))
                with open(err, "wb") as f:
                    p = subprocess.Popen([harness.quorel_binary()], env=env, cwd=h.folder,
                                         stdout=subprocess.DEVNULL, stderr=f)
                p.stderr_path = err
                programs.append(p)
            return programs

        def windows():
            found = h.xdotool("search", "--onlyvisible", "--name", "^%s$" % harness.WINDOW_TITLE, check=False)
            return len(found.split())

        def end(programs):
            for p in programs:
                p.terminate()
            return [(p.wait(timeout=harness.EXIT_TIMEOUT), harness.read_text(p.stderr_path)) for p in programs]

        first = start(self.PANELS_FIRST)
        harness.wait_until(lambda: windows() == self.PANELS_FIRST, harness.START_TIMEOUT, "the first panels' windows")
        end(first)
        harness.wait_until(lambda: windows() == 0, harness.EVENT_TIMEOUT, "the first panels gone")

        together = start(self.PANELS_TOGETHER)
        try:
            harness.wait_until(lambda: windows() == self.PANELS_TOGETHER or any(p.poll() is not None for p in together),
                               harness.START_TIMEOUT, "eight windows")
            shown = windows()
        finally:
            ended = end(together)
        failed = [err for status, err in ended if err]
        self.assertEqual((shown, failed), (self.PANELS_TOGETHER, []), "panels that did not start, and what they said")
        self.assertEqual([status for status, err in ended], [0] * self.PANELS_TOGETHER, "each ended by SIGTERM as by Quit")
        harness.print_fault("eight panels at once", "%d of %d windows shown" % (shown, self.PANELS_TOGETHER))


if __name__ == "__main__":
    unittest.main()
