"""Which device COM n stands for, the bindings kept across runs, and the settings that
cannot be read: the probe program runs the engine's port calls against device lists
given here, each run a fresh process (a restart), its settings in a folder of its own."""

import os
import subprocess
import tempfile
import unittest

PROBE = os.environ["PORTS_PROBE"]

BY_ID = "/dev/serial/by-id/usb-Arduino__www.arduino.cc__0043_7523230313535161C0A1-if00"
UNO = ("/dev/ttyACM0", BY_ID, "2341:0043", "Arduino (www.arduino.cc)", "Arduino Uno", "7523230313535161C0A1")
# The same board, plugged into another USB socket.
UNO_MOVED = ("/dev/ttyACM1",) + UNO[1:]
CLONE = ("/dev/ttyUSB0", "/dev/serial/by-id/usb-1a86_USB_Serial-if00-port0", "1a86:7523", "QinHeng Electronics", "USB Serial", "-")
OTHER_USB = ("/dev/ttyUSB1", "/dev/serial/by-id/usb-Prolific_USB-Serial-if00-port0", "067b:2303", "Prolific", "USB-Serial Controller", "-")
UART = ("/dev/ttyS0", "-", "-", "-", "-", "-")
GONE = "/nonexistent/quorel-test-device"
# A device that exists but is on no list (a pseudo-terminal would do as well).
PRESENT = "/dev/null"

BOARDS = ["board=2341:0043=Arduino Uno", "board=1A86:7523=USB serial (maybe an Uno clone)"]


class Ports(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory(prefix="quorel-ports-")
        self.addCleanup(self.folder.cleanup)
        self.config = os.path.join(self.folder.name, "config")
        self.settings = os.path.join(self.config, "ports_probe", "ports.conf")

    def run_probe(self, devices, *steps, env=None):
        """Runs the probe with `devices` as the list; returns (stdout lines, stderr)."""
        listing = os.path.join(self.folder.name, "list.tsv")
        with open(listing, "w") as f:
            for d in devices:
                f.write("\t".join(d) + "\n")
        run_env = {k: v for k, v in os.environ.items() if not k.startswith("QUOREL_COM")}
        run_env["XDG_CONFIG_HOME"] = self.config
        run_env.update(env or {})
        done = subprocess.run([PROBE, "list=" + listing, "variable=QUOREL_COM", *BOARDS, *steps], env=run_env, capture_output=True, text=True, timeout=30)
        self.assertEqual(done.returncode, 0, done.stderr)
        return done.stdout.splitlines(), done.stderr

    def resolve(self, devices, port=5, before=(), env=None):
        lines, _ = self.run_probe(devices, *before, "resolve=%d" % port, env=env)
        device, source, present, rc = lines[-1].split("\t")
        self.assertEqual(rc, "0")
        return device, source, present == "1"

    def test_resolution_order(self):
        # case, devices, environment, (device, where from, present)
        cases = [
            ("one Uno and a UART: the one USB device", [UNO, UART], {}, (UNO[0], "only-usb", True)),
            ("a clone alone is found too", [CLONE], {}, (CLONE[0], "only-usb", True)),
            ("two USB devices: the platform's own", [UNO, CLONE], {}, ("/dev/ttyS4", "default", None)),
            ("no USB device: the platform's own", [UART], {}, ("/dev/ttyS4", "default", None)),
            ("the variable comes first", [UNO], {"QUOREL_COM5": GONE}, (GONE, "variable", False)),
            ("an empty variable is no variable", [UNO], {"QUOREL_COM5": ""}, (UNO[0], "only-usb", True)),
            ("another number's variable", [UNO], {"QUOREL_COM4": GONE}, (UNO[0], "only-usb", True)),
        ]
        for name, devices, env, (device, source, present) in cases:
            with self.subTest(name):
                got = self.resolve(devices, env=env)
                self.assertEqual(got[:2], (device, source))
                if present is not None:
                    self.assertEqual(got[2], present)

    def test_a_binding_is_kept_as_the_stable_name_and_follows_the_board(self):
        lines, err = self.run_probe([UNO, CLONE], "bind=5=/dev/ttyACM0", "bound=5")
        self.assertEqual(lines, ["0", BY_ID + "\t0"], err)
        with open(self.settings) as f:
            self.assertIn(BY_ID, f.read(), "the settings keep the by-id name")
        # A restart, the board in another socket, a second board beside it.
        self.assertEqual(self.resolve([UNO_MOVED, CLONE]), (UNO_MOVED[0], "binding", True))
        lines, _ = self.run_probe([UNO_MOVED, CLONE], "describe=5")
        self.assertEqual(lines, ["/dev/ttyACM1 \u00b7 Arduino Uno\t0"])

    def test_a_binding_to_a_board_that_is_gone(self):
        self.run_probe([UNO], "bind=5=/dev/ttyACM0")
        self.assertEqual(self.resolve([CLONE]), (BY_ID, "binding", False), "not the other board: the bound one, by its name")
        lines, err = self.run_probe([CLONE], "describe=5")
        self.assertEqual(lines, [BY_ID + " \u00b7 not present\t0"])
        self.assertEqual(err, "")

    def test_the_only_usb_device_is_not_taken_when_another_number_has_it(self):
        self.run_probe([UNO], "bind=3=/dev/ttyACM0")
        self.assertEqual(self.resolve([UNO], port=3)[:2], (UNO[0], "binding"))
        self.assertEqual(self.resolve([UNO], port=5)[:2], ("/dev/ttyS4", "default"))
        self.assertEqual(self.resolve([UNO, CLONE], port=5)[:2], (CLONE[0], "only-usb"), "the one left unbound")

    def test_a_cleared_binding_is_gone_after_a_restart(self):
        self.run_probe([UNO, CLONE], "bind=5=/dev/ttyUSB0")
        self.assertEqual(self.resolve([UNO, CLONE])[:2], (CLONE[0], "binding"))
        lines, _ = self.run_probe([UNO, CLONE], "clear=5", "bound=5")
        self.assertEqual(lines, ["0", "\t0"])
        self.assertEqual(self.resolve([UNO])[:2], (UNO[0], "only-usb"))

    def test_a_binding_to_a_device_on_no_list(self):
        self.run_probe([UNO], "bind=5=" + PRESENT)
        self.assertEqual(self.resolve([UNO]), (PRESENT, "binding", True))
        lines, _ = self.run_probe([UNO], "describe=5")
        self.assertEqual(lines, [PRESENT + " \u00b7 device present\t0"])

    def test_a_device_without_a_stable_name_is_bound_by_its_path(self):
        self.run_probe([UART, UNO], "bind=7=/dev/ttyS0")
        self.assertEqual(self.resolve([UART, UNO], port=7), ("/dev/ttyS0", "binding", True))

    def test_what_the_label_says(self):
        # case, devices, steps first, environment, the line for COM 5
        cases = [
            ("a known board", [UNO], [], {}, "/dev/ttyACM0 \u00b7 Arduino Uno"),
            ("a known bridge", [CLONE], [], {}, "/dev/ttyUSB0 \u00b7 USB serial (maybe an Uno clone)"),
            ("an unknown USB device: its product", [OTHER_USB], [], {}, "/dev/ttyUSB1 \u00b7 USB-Serial Controller"),
            ("a variable naming nothing", [UNO], [], {"QUOREL_COM5": GONE}, GONE + " \u00b7 no device"),
            ("a variable naming a device not on the list", [], [], {"QUOREL_COM5": "/dev/null"}, "/dev/null \u00b7 device present"),
            ("a bound UART", [UART, UNO, CLONE], ["bind=5=/dev/ttyS0"], {}, "/dev/ttyS0 \u00b7 serial port"),
        ]
        for name, devices, steps, env, line in cases:
            with self.subTest(name):
                lines, err = self.run_probe(devices, *steps, "describe=5", "clear=5", env=env)
                self.assertEqual(lines[-2], line + "\t0", err)

    def test_bad_port_numbers(self):
        for port in (0, 256, -1):
            with self.subTest(port=port):
                lines, _ = self.run_probe([UNO], "resolve=%d" % port, "describe=%d" % port, "bind=%d=/dev/ttyACM0" % port)
                self.assertEqual(lines, ["\tdefault\t0\t-1", "\t-1", "-1"])

    def test_settings_that_cannot_be_used_give_no_bindings_and_one_line(self):
        # case, what is put where the settings file goes
        cases = [
            ("not a device path", "text", "[bindings]\nCOM5=hello\n"),
            ("a list, not a name", "text", "[bindings]\nCOM5=/dev/a, /dev/b\n"),
            ("a number out of range", "text", "[bindings]\nCOM300=/dev/ttyACM0\n"),
            ("not a number", "text", "[bindings]\nCOMX=/dev/ttyACM0\n"),
            ("binary noise", "bytes", bytes(range(256)) * 4),
            ("not UTF-8", "bytes", b"[bindings]\nCOM5=/dev/tty\xff\xfe\n"),
            ("far too large", "bytes", b"[bindings]\n" + b"# padding\n" * 10000),
            ("a folder", "folder", None),
        ]
        for name, kind, content in cases:
            with self.subTest(name):
                os.makedirs(os.path.dirname(self.settings), exist_ok=True)
                if os.path.isdir(self.settings):
                    os.rmdir(self.settings)
                elif os.path.exists(self.settings):
                    os.remove(self.settings)
                if kind == "folder":
                    os.mkdir(self.settings)
                else:
                    with open(self.settings, "w" if kind == "text" else "wb") as f:
                        f.write(content)
                lines, err = self.run_probe([UNO], "resolve=5", "resolve=6", "describe=5", "bound=5")
                self.assertEqual(lines[0].split("\t")[:2], [UNO[0], "only-usb"], "the defaults")
                self.assertEqual(lines[3], "\t0", "bound to nothing")
                self.assertEqual(len(err.splitlines()), 1, err)
                self.assertRegex(err, r"^ports_probe: port settings ignored: .*ports\.conf")
        if os.path.isdir(self.settings):
            os.rmdir(self.settings)

    def test_a_binding_that_cannot_be_stored_holds_for_the_run_and_says_so(self):
        os.makedirs(self.config)
        with open(os.path.join(self.config, "ports_probe"), "w") as f:
            f.write("a file where the settings' folder should be\n")
        lines, err = self.run_probe([UNO, CLONE], "bind=5=/dev/ttyUSB0", "resolve=5")
        self.assertEqual(lines[0], "-8")
        self.assertEqual(lines[1].split("\t")[:2], [CLONE[0], "binding"])
        self.assertIn("the binding of COM5 is not remembered", err)
        self.assertEqual(self.resolve([UNO, CLONE])[:2], ("/dev/ttyS4", "default"), "nothing kept for the next run")

    def test_the_list_as_lines(self):
        lines, _ = self.run_probe([UNO, UART, CLONE], "print")
        self.assertEqual(lines[0].split("\t"), ["device", "stable name", "usb id", "maker", "product", "serial number", "board"])
        self.assertEqual([l.split("\t") for l in lines[1:]], [
            list(UNO) + ["Arduino Uno"],
            ["/dev/ttyS0", "-", "-", "-", "-", "-", "-"],
            list(CLONE[:5]) + ["-", "USB serial (maybe an Uno clone)"],
        ], "sorted by device, a field it lacks as -")


if __name__ == "__main__":
    unittest.main(verbosity=2)
