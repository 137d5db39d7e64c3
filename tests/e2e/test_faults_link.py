"""Faults of the link itself that a person meets on the panel: a board that hangs up in
the middle of a reply (its cable pulled) and comes back on a new tty, a port another
program holds, and port numbers the panel cannot take.

Each case asserts no crash (exit status 0 after Quit, only the program's own messages on
standard error), no hang (bounded waits, the panel keeps answering), no spin (CPU over
2 s), no reading the board did not send, and every command whole and in order; each
prints one FAULT line of figures."""

import os
import subprocess
import time
import unittest

import harness
from harness import CONNECTED_LOG, DISCONNECT_LOG, FAILED_LOG, commands, frames_since_open, print_fault, readings_not_sent

CPU_LIMIT = 20.0
CPU_SPAN = 2.0
QUIT_BOUND = 2.0

FIRST = (207, 300, 5)  # key (the Up button), analog, status
LATER = (623, 612, 7)  # the Left button
START = harness.NOTHING_READ  # what the panel shows before the board has said anything


def switched_on(h):
    return "checked" in h.control("Connect")["states"]


# how the board comes back after its hang-up: the simulator's options, and whether the
# user tries to connect while it is still unplugged
COMEBACKS = [
    ("plugged in again at once, on a new tty", ["--reopen"], False),
    ("plugged in again only after a failed connect", [], True),
]


class HangUp(harness.PanelTest):
    def test_hang_up_in_a_reply_then_reconnect(self):
        for comeback, args, try_unplugged in COMEBACKS:
            with self.subTest(comeback):
                h = self.harness()
                h.start_display()
                sim = h.start_sim("--no-reset", "--timestamps", "--mode", "hangup", "--hangup-after", "60", *(harness.board_args(FIRST) + args))
                first_tty = os.readlink(sim.link)
                h.start_quorel(com={5: sim.link})
                self.connect(h, sim)
                samples = h.sample_readings(until=harness.shows(FIRST))

                # The board pulls its plug after two bytes of its 60th reply, and standard
                # error says so: watched closely, for the time it takes.
                harness.wait_until(lambda: "hung up" in h.stderr(), harness.EVENT_TIMEOUT, "standard error saying the board hung up", interval=0.001)
                told_at = time.monotonic()
                sim.wait_for_frames(lambda f: "hangup" in f, "the board hanging up")
                sim.send("mode normal")  # the next tty stays up
                hung_at = [t for t, event in sim.timed_frames() if event == "hangup"][0]
                told_after = told_at - hung_at
                self.assertIn("COM5", h.stderr())

                # The panel runs on, with the last readings, and a command to the dead
                # port is lost without a hang.
                self.assertTrue(switched_on(h), "the link stays on until the user switches it off")
                cpu = h.cpu_share(CPU_SPAN)
                self.assertLess(cpu, CPU_LIMIT, "CPU share with the board unplugged")
                h.key("alt+1")
                samples += h.sample_readings(span=0.5)
                self.assertTrue(harness.shows(FIRST)(samples[-1][2]), "the panel keeps the last readings")

                if try_unplugged:
                    h.click("Connect")
                    h.wait_stdout(CONNECTED_LOG + DISCONNECT_LOG)
                    h.click("Connect")
                    h.wait_stdout(CONNECTED_LOG + DISCONNECT_LOG + FAILED_LOG + DISCONNECT_LOG)
                    self.assertFalse(harness.settle(lambda: switched_on(h), False), "the toggle springs back")
                    self.assertDimmedSet(h, True)
                    self.assertIn(sim.link, h.stderr().split("hung up", 1)[1], "the failed connect names the device")
                    sim.send("reopen")
                # The new tty (with --reopen it is made before the old one goes, so its
                # number differs; plugged in later, the number may be the old one's).
                sim.wait_for_frames(lambda f: any(x.startswith("# board on ") for x in f[f.index("hangup") :]), "the board on a new tty")
                harness.wait_until(lambda: os.path.islink(sim.link), harness.EVENT_TIMEOUT, "the link to the new tty")
                if not try_unplugged:
                    self.assertNotEqual(os.readlink(sim.link), first_tty, "the link points at another tty")
                for line in harness.board_lines(LATER):
                    sim.send(line)

                if not try_unplugged:
                    h.click("Connect")
                    h.wait_stdout(CONNECTED_LOG + DISCONNECT_LOG)
                    self.assertDimmedSet(h, True)
                before = h.stdout()
                started = time.monotonic()
                h.click("Connect")
                h.wait_stdout(before + CONNECTED_LOG)
                samples += h.sample_readings(until=harness.shows(LATER))
                back_after = time.monotonic() - started
                self.assertDimmedSet(h, False)

                # Commands reach the new tty whole; the outputs start again from 0.
                h.key("alt+2")
                frames = sim.wait_for_frames(lambda f: len(commands(frames_since_open(f))) >= 2, "B 02 on the new tty")
                self.assertEqual(commands(frames_since_open(frames)), ["A 00", "B 02"])
                before_hangup = frames[: frames.index("hangup")]
                self.assertEqual(commands(before_hangup), ["A 00"], "what reached the board before it hung up")
                self.assertEqual(readings_not_sent(samples, [START, FIRST, LATER]), [], "readings on the panel that the board never sent")

                started = time.monotonic()
                h.click("Quit")
                self.assertEqual(h.wait_exit(), 0)
                quit_took = time.monotonic() - started
                self.assertLess(quit_took, QUIT_BOUND)
                sim.wait_for_frames(lambda f: f[-1:] == ["close"], "the new tty closed at quit")
                log = CONNECTED_LOG + DISCONNECT_LOG + (FAILED_LOG + DISCONNECT_LOG if try_unplugged else "") + CONNECTED_LOG + DISCONNECT_LOG
                self.assertEqual(h.stdout(), log)
                self.assertCleanStderr(h)
                print_fault(
                    "hang-up, " + comeback,
                    "said on stderr within %.0f ms" % (told_after * 1000),
                    "cpu while unplugged %.1f%%" % cpu,
                    "readings back %.2f s after the reconnect" % back_after,
                    "quit %.2f s" % quit_took,
                    "commands lost 0 (1 given to the unplugged port)",
                )
                h.end()


# Another program that holds a tty as a serial program does, until its stdin closes:
# flock and/or TIOCEXCL. At the end it says whether its exclusive claim was still set.
HOLDER = r"""
import fcntl, os, struct, sys, termios
TIOCGEXCL = 0x80045440
fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY)
if "flock" in sys.argv[2]:
    fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
if "excl" in sys.argv[2]:
    fcntl.ioctl(fd, termios.TIOCEXCL)
print("held", flush=True)
sys.stdin.read()
if "excl" in sys.argv[2]:
    still = struct.unpack("i", fcntl.ioctl(fd, TIOCGEXCL, b"\0\0\0\0"))[0]
    print("exclusive %d" % still, flush=True)
    fcntl.ioctl(fd, termios.TIOCNXCL)  # a pty keeps the flag after its last close
os.close(fd)
"""


class Holder:
    def __init__(self, h, device, how):
        self.proc = harness.spawn([harness.PYTHON, "-c", HOLDER, device, how], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.h = h
        line = harness.read_line_from_fd(self.proc.stdout.fileno(), harness.START_TIMEOUT, "the other program holding the port")
        if line != "held":
            raise harness.HarnessError("the other program could not hold %s: %r %s" % (device, line, self.proc.stderr.read()))

    def let_go(self):
        """Ends the other program; returns what it said at the end."""
        self.proc.stdin.close()
        try:
            out = self.proc.stdout.read().decode()
            self.proc.wait(timeout=harness.EXIT_TIMEOUT)
        finally:
            harness.stop_process(self.proc)
        return out


# how the other program holds the port
HOLDS = [
    ("flock", "flock"),
    ("flock and TIOCEXCL", "flock+excl"),
]


class PortHeld(harness.PanelTest):
    def try_held_port(self, hold, how):
        h = self.harness()
        h.start_display()
        sim = h.start_sim("--no-reset", *harness.board_args(FIRST))
        holder = Holder(h, sim.link, how)
        h.start_quorel(com={5: sim.link})

        started = time.monotonic()
        h.click("Connect")
        h.wait_stdout(FAILED_LOG + DISCONNECT_LOG)
        self.assertFalse(harness.settle(lambda: switched_on(h), False), "the toggle springs back")
        refused_in = time.monotonic() - started
        self.assertDimmedSet(h, True)
        self.assertIn("quorel: COM5 (%s): in use by another program" % sim.link, h.stderr())
        cpu = h.cpu_share(CPU_SPAN)
        self.assertLess(cpu, CPU_LIMIT)
        self.assertEqual(commands(sim.frames()), [], "nothing reached the board through a port held by another program")
        self.assertTrue(harness.shows(START)(h.readings()), "no readings from a port that did not open")

        said = holder.let_go()
        if "excl" in how:
            self.assertEqual(said, "exclusive 1\n", "the other program's exclusive claim is left alone")

        # Once the other program has let go, the port is there to take.
        self.connect(h, sim)
        samples = h.sample_readings(until=harness.shows(FIRST))
        self.assertEqual(readings_not_sent(samples, [START, FIRST]), [])
        h.click("Quit")
        self.assertEqual(h.wait_exit(), 0)
        self.assertEqual(h.stdout(), FAILED_LOG + DISCONNECT_LOG + CONNECTED_LOG + DISCONNECT_LOG)
        self.assertCleanStderr(h)
        print_fault("port held by another program (%s)" % hold, "refused in %.2f s" % refused_in, "cpu %.1f%%" % cpu, "commands to the board 0")
        h.end()

    def test_a_port_another_program_holds_does_not_open(self):
        for hold, how in HOLDS:
            with self.subTest(hold):
                self.try_held_port(hold, how)

    # TIOCEXCL alone keeps everyone out but root; run as root, the program must still
    # refuse the port rather than share the tty and clear the other's claim at its close.
    def test_a_port_held_with_tiocexcl_alone_does_not_open(self):
        self.try_held_port("TIOCEXCL alone", "excl")


def type_port(h, text, commit):
    h.key("alt+o", "ctrl+a")
    if text.startswith("-"):
        h.key("minus")
        text = text[1:]
    h.type(text)
    if commit:
        h.key("Return")


# what is typed into the COM port, whether Return follows (else Connect is clicked at
# once), the port the panel then holds, and whether a board is on that port
PORT_ENTRIES = [
    ("0 and Return", "0", True, 5, True),
    ("0, then Connect", "0", False, 5, True),
    ("99 and Return, no device", "99", True, 99, False),
    ("99, then Connect, no device", "99", False, 99, False),
    ("99 and Return, a board on it", "99", True, 99, True),
    ("256 and Return", "256", True, 25, False),
    ("-1 and Return", "-1", True, 1, False),
]


class PortNumbers(harness.PanelTest):
    def test_port_numbers_out_of_range(self):
        for case, typed, commit, port, board_there in PORT_ENTRIES:
            with self.subTest(case):
                h = self.harness()
                h.start_display()
                com5 = h.start_sim("--no-reset", *harness.board_args(FIRST), name="com5")
                com = {5: com5.link}
                other = None
                if port != 5:
                    # A port with nothing on it is a path that does not exist, whatever
                    # ttys this machine has.
                    if board_there:
                        other = h.start_sim("--no-reset", *harness.board_args(LATER), name="com%d" % port)
                        com[port] = other.link
                    else:
                        com[port] = os.path.join(h.folder, "nothing-on-com%d" % port)
                h.start_quorel(com=com)
                type_port(h, typed, commit)
                started = time.monotonic()
                h.click("Connect")
                shown = harness.settle(lambda: h.control("COM port")["value"], float(port))
                self.assertEqual(shown, float(port), "the COM port the panel holds after %s" % case)
                if board_there:
                    h.wait_stdout(CONNECTED_LOG)
                    board = com5 if port == 5 else other
                    board.wait_for_frames(lambda f: commands(frames_since_open(f)) == ["A 00"], "the PWM value on COM%d" % port)
                    self.assertTrue(harness.settle(lambda: switched_on(h), True))
                    if other is not None:
                        self.assertEqual(com5.frames(), [], "COM5 is left alone")
                    outcome = "connected to COM%d" % port
                else:
                    h.wait_stdout(FAILED_LOG + DISCONNECT_LOG)
                    self.assertFalse(harness.settle(lambda: switched_on(h), False), "the toggle springs back")
                    self.assertDimmedSet(h, True)
                    self.assertIn("quorel: COM%d (%s):" % (port, com[port]), h.stderr())
                    self.assertEqual(com5.frames(), [], "COM5 is left alone")
                    outcome = "COM%d failed to open" % port
                took = time.monotonic() - started
                text = h.control("COM port")["text"]
                self.assertEqual(text, str(port), "the COM port shows the number it holds")
                cpu = h.cpu_share(1.0)
                self.assertLess(cpu, CPU_LIMIT)
                h.click("Quit")
                self.assertEqual(h.wait_exit(), 0)
                self.assertCleanStderr(h)
                print_fault(
                    "port typed as %s" % case,
                    ("number refused, %s" if port != int(typed) else "%s") % outcome,
                    "in %.2f s" % took,
                    "cpu %.1f%%" % cpu,
                )
                h.end()


if __name__ == "__main__":
    unittest.main()
