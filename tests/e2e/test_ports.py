"""Finding the board: the label beside the COM port says what the number stands for, a
binding kept in the settings names the board (a pseudo-terminal stands in for it), a
bound board that is gone fails to connect naming it, and Ports... (Alt+P) lists the
serial ports. The program's settings live in the test's own folder."""

import os
import subprocess
import unittest

import harness
from harness import DISCONNECT_LOG, FAILED_LOG

GONE = "/dev/serial/by-id/usb-Arduino__www.arduino.cc__0043_quorel-test-gone-if00"


def write_settings(h, text):
    folder = os.path.join(h.folder, "config", "quorel")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "ports.conf"), "w") as f:
        f.write(text)


def label(h):
    return h.control("COM port device")["description"]


class Ports(harness.PanelTest):
    def test_a_bound_board_is_shown_and_reached_without_a_variable(self):
        h = self.harness()
        h.start_display()
        sim = h.start_sim("--no-reset")
        write_settings(h, "[bindings]\nCOM5=%s\n" % sim.link)
        h.start_quorel()
        self.assertEqual(harness.settle(lambda: label(h), sim.link + " \u00b7 device present"), sim.link + " \u00b7 device present")
        self.connect(h, sim)
        self.assertIn("COM5 is %s" % sim.link, h.stderr(), "standard error says which device the connect opened")
        h.end()

    def test_a_bound_board_that_is_gone(self):
        h = self.harness()
        h.start_display()
        write_settings(h, "[bindings]\nCOM5=%s\n" % GONE)
        h.start_quorel()
        self.assertEqual(harness.settle(lambda: label(h), GONE + " \u00b7 not present"), GONE + " \u00b7 not present")
        h.click("Connect")
        h.wait_stdout(FAILED_LOG + DISCONNECT_LOG)
        h.wait_control("Connect", lambda c: "checked" not in c["states"], "back off")
        self.assertIn(GONE, h.stderr(), "the failed connect names the bound device")
        h.end()

    def test_settings_that_make_no_sense_give_one_line_and_a_working_panel(self):
        h = self.harness()
        h.start_display()
        sim = h.start_sim("--no-reset")
        write_settings(h, "[bindings]\nCOM5=not a device\n")
        h.start_quorel(com={5: sim.link})
        self.connect(h, sim)
        lines = [l for l in h.stderr().splitlines() if "port settings" in l]
        self.assertEqual(len(lines), 1, h.stderr())
        self.assertRegex(lines[0], r"^quorel: port settings ignored: .*ports\.conf")
        h.end()

    def test_alt_p_opens_the_list_and_escape_closes_it(self):
        h = self.harness()
        h.start_display()
        sim = h.start_sim("--no-reset")
        h.start_quorel(com={5: sim.link})
        self.assertEqual(harness.settle(lambda: label(h), sim.link + " \u00b7 device present"), sim.link + " \u00b7 device present", "the variable comes first")

        def list_windows():
            found = h.xdotool("search", "--onlyvisible", "--name", "^Ports$", check=False)
            return found.split()

        h.key("alt+p")
        harness.wait_until(lambda: list_windows(), harness.EVENT_TIMEOUT, "the list of ports open")
        table = h.control("Serial ports")
        self.assertIn(table["role"], ("tree table", "table", "tree"), table)
        binding = h.control("Binding")["description"]
        self.assertEqual(binding, "COM 5 is bound to nothing: %s \u00b7 device present." % sim.link)
        h.key("Escape")
        harness.wait_until(lambda: not list_windows(), harness.EVENT_TIMEOUT, "the list of ports closed")
        self.connect(h, sim)
        h.end()


class ListPorts(unittest.TestCase):
    def test_list_ports_prints_a_header_and_opens_no_window(self):
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        done = subprocess.run([harness.quorel_binary(), "--list-ports"], env=env, capture_output=True, timeout=harness.EXIT_TIMEOUT)
        self.assertEqual(done.returncode, 0, done.stderr)
        lines = done.stdout.decode().splitlines()
        self.assertEqual(lines[0], "device\tstable name\tusb id\tmaker\tproduct\tserial number\tboard")
        self.assertEqual(done.stderr, b"")


if __name__ == "__main__":
    unittest.main(verbosity=2)
