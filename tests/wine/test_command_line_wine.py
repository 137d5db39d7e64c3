"""The command line of the Windows build under Wine: quorel.exe and options-probe.exe
on the same tables of cases as the Linux build (tests/cli/test_command_line.py): the
one parser (engine/core/command_line.cpp) gives the same statuses and texts on both, and
what only Windows has: arguments come as UTF-16 and values come back as UTF-8.

The rows of Linux bytes that are not UTF-8 are left out: a Windows program is given
text, not bytes (Wine turns such bytes into other characters before the program runs).
"""

import os
import re
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cli"))
import test_command_line as linux  # noqa: E402

WINE_RUN = os.environ.get("WINE_RUN", "")
WINE_DIR = os.environ.get("QUOREL_WINE_DIR", "")
QUOREL = os.environ.get("QUOREL_EXE", "")
PROBE = os.environ.get("OPTIONS_PROBE_EXE", "")


def not_bytes(cases):
    return [c for c in cases if all(isinstance(a, str) for a in c[1])]


def run(binary, args, stdout=subprocess.PIPE, env_extra=None):
    env = dict(os.environ, LANG="C.UTF-8", LC_ALL="C.UTF-8")
    env.update(env_extra or {})
    done = subprocess.run([WINE_RUN, WINE_DIR, binary] + args, env=env, stdout=stdout,
                          stderr=subprocess.PIPE, timeout=60)
    # The C run-time writes text mode: line ends are \r\n.
    out = done.stdout.replace(b"\r\n", b"\n") if done.stdout is not None else b""
    return done.returncode, out, done.stderr.replace(b"\r\n", b"\n")


class CommandLine(linux.CommandLine):
    def run_binary(self, binary, args):
        return run(binary, args)

    def test_quorel(self):
        self.check_cases(QUOREL, not_bytes(linux.QUOREL_CASES))

    def test_an_engine_program_with_options_of_both_kinds(self):
        self.check_cases(PROBE, not_bytes(linux.PROBE_CASES) + [
            ("a value beyond ASCII comes back as UTF-8", ["--record", "Z\u00fcrich \u65e5\u672c.log"], 0,
             linux.probe_out(b"not given", "[Z\u00fcrich \u65e5\u672c.log]".encode("utf-8")), None),
            # The settings file's line names this prefix's %APPDATA% folder.
            ("the help of -h after the usage", ["-h"], 0,
             lambda out: re.sub(r"\nSettings file: [^\n]* \(", "\nSettings file: %s (" % linux.PROBE_HELP_SETTINGS,
                                out.decode()) == linux.help_text_written_down(), None),
        ])

    def test_uno_sim(self):
        self.skipTest("uno-sim is a Linux program")

    def test_help_lists_the_summary_and_every_option(self):
        for binary, lines in [
            (QUOREL, [linux.SUMMARY, "-h, --help", "-v, --version"]),
            (PROBE, ["Prints the options it was given.", "--list-ports", "List the serial ports and exit.",
                     "--record <FILE>", "Record every frame to FILE."]),
        ]:
            with self.subTest(os.path.basename(binary)):
                code, out, err = run(binary, ["--help"])
                self.assertEqual((code, err), (0, b""))
                for line in lines:
                    self.assertIn(line.encode(), out, "--help should show %r" % line)

    def test_help_lays_out_long_names_and_lines_as_written_down(self):
        code, out, err = run(PROBE, ["--help"], env_extra={"OPTIONS_PROBE_CONFIG": linux.PROBE_HELP_SETTINGS})
        self.assertEqual((code, err), (0, b""))
        self.assertEqual(out.decode(), linux.help_text_written_down())

    def test_messages_and_usage_name_the_program_as_it_was_started(self):
        self.assertEqual(run(QUOREL, ["--help"])[1].split(b"\n")[0], b"Usage: quorel [options]")
        self.assertTrue(run(QUOREL, ["--bogus"])[2].startswith(b"quorel: "))

    def test_help_that_cannot_be_written_is_not_a_success(self):
        for case, args in [("--help", ["--help"]), ("--version", ["--version"])]:
            with self.subTest(case), open("/dev/full", "wb") as full:
                code, _, err = run(QUOREL, args, stdout=full)
                self.assertEqual(code, 1, "into a full disk: status %d, stderr %r" % (code, err))
                self.assertEqual(err.count(b"\n"), 1, err)
                self.assertIn(b"No space left on device", err)


class SettingsFile(unittest.TestCase):
    """The settings file under Windows, named by OPTIONS_PROBE_CONFIG (a Windows name of a
    file in a Linux temp folder, on Wine's Z: drive): the same rows as on Linux."""

    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.path = os.path.join(self.folder.name, "probe settings.conf")

    def tearDown(self):
        self.folder.cleanup()

    def run_with(self, data, args):
        with open(self.path, "wb") as f:
            f.write(data)
        return run(PROBE, args, env_extra={"OPTIONS_PROBE_CONFIG": "Z:" + self.path.replace("/", "\\")})

    def test_the_file_is_in_the_users_appdata_folder(self):
        code, out, err = run(PROBE, ["--help"])
        self.assertEqual((code, err), (0, b""))
        self.assertRegex(out.decode(), r"\nSettings file: [A-Za-z]:\\[^\n]*\\AppData\\Roaming\\"
                         r"options-probe\\options-probe\.conf \(",
                         "--help should name the settings file in %APPDATA%")

    def test_the_files_values_are_taken_and_the_command_line_wins(self):
        for case, data, args, status, stdout in linux.PROBE_SETTINGS_CASES:
            with self.subTest(case):
                code, out, err = self.run_with(data, args)
                what = "options-probe.exe %r with %r: status %d, stdout %r, stderr %r" % (args, data, code, out, err)
                self.assertEqual((code, err), (status, b""), what)
                if stdout is not None:
                    self.assertEqual(out, stdout, what)

    def test_a_bad_file_names_its_line_and_stops_the_program(self):
        for case, data, line, words in linux.PROBE_BAD_SETTINGS:
            with self.subTest(case):
                code, out, err = self.run_with(data, ["--record", "r.csv"])
                what = "%r: status %d, stdout %r, stderr %r" % (data[:60], code, out, err)
                self.assertEqual((code, out), (2, b""), "a bad settings file should stop the program: " + what)
                self.assertEqual(err.count(b"\n"), 1, "one line on stderr: " + what)
                where = b"probe settings.conf:%d: " % line if line else b"probe settings.conf: "
                self.assertIn(where, err, "the message should name the file and line: " + what)
                for word in words:
                    self.assertIn(word, err, what)


if __name__ == "__main__":
    for name, value in [("WINE_RUN", WINE_RUN), ("QUOREL_WINE_DIR", WINE_DIR), ("QUOREL_EXE", QUOREL),
                        ("OPTIONS_PROBE_EXE", PROBE), ("QUOREL_VERSION", linux.VERSION),
                        ("QUOREL_SUMMARY", linux.SUMMARY)]:
        if not value:
            raise SystemExit("%s is not set (ctest sets it)" % name)
    unittest.main(verbosity=2)
