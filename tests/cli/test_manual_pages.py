"""The manual pages as man shows them: no warning from man or groff, the sections a
reader looks for, the same options as the program's --help (no more, no fewer, each in
the SYNOPSIS too), every file the program reads or writes, every exit status the
program gives, and the version the program says it is."""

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
      "/usr/share/quorel/Quorel.uir", "Quorel reads and writes no other file", "DISPLAY", "255", "uno-sim --link /tmp/uno",
      "QUOREL_COM5=/tmp/uno quorel", "quorel --flash --port /dev/ttyACM0"]),
    ("uno-sim.1", UNO_SIM, ["MODES", "KEYS", "CONTROL LINES", "THE FRAME LOG"],
     ["silent", "partial", "late", "garbage", "hangup", "QUOREL_COM5=/tmp/uno quorel"]),
]


# page, section, what it must name there: the files each program reads or writes.
FILES = [
    ("quorel.1", "FILES", ["Quorel.uir", "$XDG_CONFIG_HOME/quorel/ports.conf", "~/.config/quorel/ports.conf",
                           "--record file", "Record...", "$XDG_CONFIG_HOME/QtProject.conf",
                           "~/.config/QtProject.conf", "/usr/share/quorel/firmware/quorel-board.hex",
                           "$XDG_CONFIG_HOME/quorel/quorel.conf", "~/.config/quorel/quorel.conf"]),
    ("quorel.1", "ENVIRONMENT", ["XDG_CONFIG_HOME", "PATH", "QUOREL_AVRDUDE", "QUOREL_CONFIG"]),
    ("uno-sim.1", "FILES", ["--link path", "--log path", "reads no file"]),
]

# How a user ends each program, and what the page's EXIT STATUS must say for it: the
# status the program gave must be listed, its text naming the words given. stdout
# "full" is /dev/full (a text that cannot be written).
NO_DISPLAY = {"DISPLAY": None, "WAYLAND_DISPLAY": None, "QT_QPA_PLATFORM": None}
EXITS = [
    # page, program, arguments, stdout, environment changes, words in the status's text
    ("quorel.1", QUOREL, ["--help"], None, NO_DISPLAY, ["--help"]),
    ("quorel.1", QUOREL, ["--version"], None, NO_DISPLAY, ["--version"]),
    ("quorel.1", QUOREL, ["--list-ports"], None, NO_DISPLAY, ["--list-ports"]),
    ("quorel.1", QUOREL, ["--help"], "full", NO_DISPLAY, ["--help", "could not write"]),
    ("quorel.1", QUOREL, ["--list-ports"], "full", NO_DISPLAY, ["--list-ports", "could not write"]),
    ("quorel.1", QUOREL, ["--no-such-option"], None, NO_DISPLAY, ["bad command line"]),
    ("quorel.1", QUOREL, ["--record"], None, NO_DISPLAY, ["bad command line"]),
    ("quorel.1", QUOREL, ["--flash", "/nonexistent-folder/board.hex"], None, NO_DISPLAY,
     ["--flash", "did not flash", "standard error says why"]),
    ("quorel.1", QUOREL, ["--port", "7"], None, NO_DISPLAY, ["bad command line"]),
    ("quorel.1", QUOREL, [], None, NO_DISPLAY, ["no display"]),
    ("uno-sim.1", UNO_SIM, ["--help"], None, {}, ["--help"]),
    ("uno-sim.1", UNO_SIM, ["--version"], None, {}, ["--version"]),
    ("uno-sim.1", UNO_SIM, ["--help"], "full", {}, ["--help", "could not write"]),
    ("uno-sim.1", UNO_SIM, ["--no-such-option"], None, {}, ["bad option"]),
    ("uno-sim.1", UNO_SIM, ["--analog", "5000"], None, {}, ["bad option or value"]),
    ("uno-sim.1", UNO_SIM, ["--headless", "--link", "/nonexistent-folder/uno"], None, {}, ["link could not be made"]),
    ("uno-sim.1", UNO_SIM, ["--headless", "--log", "/nonexistent-folder/frames.log"], None, {},
     ["log could not be opened"]),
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


def options_in(text):
    """The long and short options a text names: --record, -h."""
    return set(re.findall(r"(?<![\w-])--?[a-z][a-z0-9-]*", text)) - {"-"}


def help_options(binary):
    out = subprocess.run([binary, "--help"], capture_output=True, timeout=TIMEOUT).stdout.decode()
    return options_in(out)


def option_tags(text):
    """The options an OPTIONS section describes: those in the tags of its entries (the
    lines at the section's own indent), not those its texts mention in passing."""
    tags = set()
    for line in text.splitlines():
        if re.match(r"^ {7}-", line):
            tags |= options_in(line)
    return tags


def exit_statuses(text):
    """EXIT STATUS as status -> its text, from the page as man lays it out."""
    found = {}
    status = None
    for line in text.splitlines():
        m = re.match(r"^ {7}(\d+)(?:\s+(.*))?$", line)
        if m:
            status = int(m.group(1))
            found[status] = m.group(2) or ""
        elif status is not None and line.strip():
            found[status] += " " + line.strip()
    return {k: " ".join(v.split()) for k, v in found.items()}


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
                program = os.path.basename(binary)
                listed = help_options(binary)
                self.assertIn("--help", listed)
                described = option_tags(parts["OPTIONS"])
                self.assertEqual(sorted(listed - described), [],
                                 "%s --help lists options that the page's OPTIONS do not describe" % program)
                self.assertEqual(sorted(described - listed), [],
                                 "the page's OPTIONS describe options that %s --help does not list" % program)
                synopsis = options_in(parts["SYNOPSIS"])
                self.assertEqual(sorted(listed - synopsis), [],
                                 "%s --help lists options that the page's SYNOPSIS leaves out" % program)
                version = subprocess.run([binary, "--version"], capture_output=True, timeout=TIMEOUT).stdout.decode().split()[-1]
                self.assertIn("Quorel %s" % version, text.splitlines()[-1], "the page's footer should give the version")

    def test_every_file_read_or_written_is_named(self):
        pages = {}
        for page, heading, names in FILES:
            with self.subTest(page=page, section=heading):
                if page not in pages:
                    pages[page] = sections(render(page)[1])
                text = " ".join(pages[page].get(heading, "").split())
                for name in names:
                    self.assertIn(name, text, "%s's %s section does not name %s" % (page, heading, name))

    def test_every_exit_status_is_listed(self):
        pages = {}
        for page, binary, args, stdout, changes, words in EXITS:
            with self.subTest(page=page, args=args, stdout=stdout):
                if page not in pages:
                    pages[page] = exit_statuses(sections(render(page)[1]).get("EXIT STATUS", ""))
                env = dict(os.environ)
                for name, value in changes.items():
                    env.pop(name, None)
                out = open("/dev/full", "w") if stdout == "full" else subprocess.DEVNULL
                try:
                    code = subprocess.run([binary] + args, stdin=subprocess.DEVNULL, stdout=out,
                                          stderr=subprocess.DEVNULL, env=env, timeout=TIMEOUT).returncode
                finally:
                    if stdout == "full":
                        out.close()
                code &= 0xFF
                command = " ".join([os.path.basename(binary)] + args) + (" >/dev/full" if stdout else "")
                self.assertIn(code, pages[page], "%s exits %d, which the page's EXIT STATUS does not list"
                              % (command, code))
                for word in words:
                    self.assertIn(word, pages[page][code], "%s exits %d; the page gives that status as %r, "
                                  "which does not say %r" % (command, code, pages[page][code], word))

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
