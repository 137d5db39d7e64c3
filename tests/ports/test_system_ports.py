"""The list of serial ports this machine really has (udev's, as --list-ports and the
Ports... dialog show it): serial hardware only. A virtual console (/dev/tty1), the
console, the controlling terminal or the pseudo-terminal multiplexer are no port a
board can be on, and a list full of them hides the board among dozens of lines."""

import os
import re
import subprocess
import unittest

PROBE = os.environ["PORTS_PROBE"]


class SystemPorts(unittest.TestCase):
    def test_the_list_holds_serial_hardware_only(self):
        env = {k: v for k, v in os.environ.items() if not k.startswith("QUOREL_COM")}
        done = subprocess.run([PROBE, "print"], env=env, capture_output=True, text=True, timeout=30)
        self.assertEqual(done.returncode, 0, done.stderr)
        lines = done.stdout.splitlines()
        self.assertTrue(lines and lines[0].startswith("device\t"), done.stdout)
        devices = [line.split("\t")[0] for line in lines[1:]]
        not_ports = [d for d in devices if re.fullmatch(r"/dev/(tty\d*|console|ptmx)", d)]
        self.assertEqual(not_ports, [], "the list of serial ports shows terminals that are no serial port")
        for device in devices:
            with self.subTest(device):
                name = os.path.basename(device)
                self.assertTrue(os.path.exists(os.path.join("/sys/class/tty", name, "device")),
                                "%s is listed as a serial port but is no device on a bus" % device)


if __name__ == "__main__":
    unittest.main(verbosity=2)
