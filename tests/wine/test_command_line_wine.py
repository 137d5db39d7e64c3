"""The command line of the Windows build under Wine: quorel.exe and options-probe.exe
on the same tables of cases as the Linux build (tests/cli/test_command_line.py): the
one parser (engine/core/command_line.cpp) gives the same statuses and texts on both, and
what only Windows has: arguments come as UTF-16 and values come back as UTF-8.

The rows of Linux bytes that are not UTF-8 are left out: a Windows program is given
text, not bytes (Wine turns such bytes into other characters before the program runs).
"""

import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cli"))
import test_command_line as linux  # noqa: E402

WINE_RUN = os.environ.get("WINE_RUN", "")
WINE_DIR = os.environ.get("QUOREL_WINE_DIR", "")
QUOREL = os.environ.get("QUOREL_EXE", "")
PROBE = os.environ.get("OPTIONS_PROBE_EXE", "")


def not_bytes(cases):
    return [c for c in cases if all(isinstance(a, str) for a in c[1])]


def run(binary, args, stdout=subprocess.PIPE):
    env = dict(os.environ, LANG="C.UTF-8", LC_ALL="C.UTF-8")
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
            ("the help of -h after the usage", ["-h"], 0,
             lambda out: out.decode() == linux.help_text_written_down(), None),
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
        code, out, err = run(PROBE, ["--help"])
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


if __name__ == "__main__":
    for name, value in [("WINE_RUN", WINE_RUN), ("QUOREL_WINE_DIR", WINE_DIR), ("QUOREL_EXE", QUOREL),
                        ("OPTIONS_PROBE_EXE", PROBE), ("QUOREL_VERSION", linux.VERSION),
                        ("QUOREL_SUMMARY", linux.SUMMARY)]:
        if not value:
            raise SystemExit("%s is not set (ctest sets it)" % name)
    unittest.main(verbosity=2)
