"""The manual pages as man shows them: no warning from man or groff, the sections a
reader looks for, every option the program's --help lists, and the version the program
says it is."""

import os
import re
import subprocess
import unittest

QUOREL = os.environ.get("QUOREL_BIN", "")
UNO_SIM = os.environ.get("UNO_SIM", "")
MAN_DIR = os.environ.get("QUOREL_MAN_DIR", "")
SUMMARY = os.environ.get("QUOREL_SUMMARY", "")
TIMEOUT = 20.0

COMMON_SECTIONS = ["NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS", "EXAMPLES", "SEE ALSO"]

# page, its program, the sections it must have besides the common ones, what it must say
PAGES = [
    ("quorel.1", QUOREL, ["SERIAL PORTS", "OUTPUT", "FILES", "ENVIRONMENT"],
     # the COM-number rule, the log lines, the panel file, the environment, an example
     ["QUOREL_COMn", "/dev/ttySm where m is n-1", "in UnoConnect()", "Opening the COM port",
      "COM Port opened successfully", "COM Port failed to open", "in UnoDisconnect()", "Quorel.uir",
      "/usr/share/quorel/Quorel.uir", "no settings", "DISPLAY", "255", "uno-sim --link /tmp/uno",
      "QUOREL_COM5=/tmp/uno quorel"]),
    ("uno-sim.1", UNO_SIM, ["MODES", "KEYS", "CONTROL LINES", "THE FRAME LOG"],
     ["silent", "partial", "late", "garbage", "hangup", "QUOREL_COM5=/tmp/uno quorel"]),
]


def render(page):
    """The page as man prints it into a pipe, and what man and groff said on stderr."""
    env = dict(os.environ, LC_ALL="C", MANWIDTH="80")
    done = subprocess.run(["man", "--warnings", "-l", os.path.join(MAN_DIR, page)], env=env,
                          capture_output=True, timeout=TIMEOUT)
    return done.returncode, done.stdout.decode(), done.stderr.decode()


def sections(text):
    """Section heading -> its text."""
    found = {}
    heading = None
    for line in text.splitlines():
        if re.match(r"^[A-Z][A-Z -]*$", line):
            heading = line.strip()
            found[heading] = ""
        elif heading is not None:
            found[heading] += line + "\n"
    return found


def help_options(binary):
    out = subprocess.run([binary, "--help"], capture_output=True, timeout=TIMEOUT).stdout.decode()
    return sorted(set(re.findall(r"(?<![\w-])--[a-z][a-z0-9-]*", out)))


class ManualPages(unittest.TestCase):
    def test_pages(self):
        for page, binary, own_sections, phrases in PAGES:
            with self.subTest(page):
                code, text, warnings = render(page)
                self.assertEqual((code, warnings), (0, ""), "man --warnings on %s" % page)
                parts = sections(text)
                for heading in COMMON_SECTIONS + own_sections:
                    self.assertIn(heading, parts, "%s has no %s section" % (page, heading))
                flat = " ".join(text.split())
                for phrase in phrases:
                    self.assertIn(phrase, flat, "%s does not say %r" % (page, phrase))
                options = " ".join(parts["OPTIONS"].split())
                listed = help_options(binary)
                self.assertIn("--help", listed)
                for option in listed:
                    self.assertRegex(options, r"(?<![\w-])%s(?![\w-])" % re.escape(option),
                                     "%s --help lists %s, the page's OPTIONS do not" % (os.path.basename(binary), option))
                version = subprocess.run([binary, "--version"], capture_output=True, timeout=TIMEOUT).stdout.decode().split()[-1]
                self.assertIn("Quorel %s" % version, text.splitlines()[-1], "the page's footer should give the version")

    def test_the_name_line_is_the_programs_summary(self):
        code, text, _ = render("quorel.1")
        name = " ".join(sections(text)["NAME"].split())
        self.assertEqual(name.lower(), ("quorel - " + SUMMARY).lower())


if __name__ == "__main__":
    for name, value in [("QUOREL_BIN", QUOREL), ("UNO_SIM", UNO_SIM), ("QUOREL_MAN_DIR", MAN_DIR),
                        ("QUOREL_SUMMARY", SUMMARY)]:
        if not value:
            raise SystemExit("%s is not set (ctest sets it)" % name)
    unittest.main(verbosity=2)
