"""The command line as a user meets it: the real binaries, run with no display at all.

--help and --version print on standard output and exit 0; a bad command line prints one
line on standard error that names what was wrong and points at --help, and exits 2;
neither ever needs a display. With a display, none of those runs even connects to it:
the X server's audit log of its clients is the witness.

options-probe is a program on the same engine entry with an option of each kind (a
switch and one with a value), which the panel program gets later; it prints what its
WinMain read back.
"""

import atexit
import fcntl
import os
import select
import shutil
import subprocess
import tempfile
import time
import unittest

QUOREL = os.environ.get("QUOREL_BIN", "")
UNO_SIM = os.environ.get("UNO_SIM", "")
PROBE = os.environ.get("OPTIONS_PROBE", "")
VERSION = os.environ.get("QUOREL_VERSION", "")
SUMMARY = os.environ.get("QUOREL_SUMMARY", "")
TIMEOUT = 20.0


# No run reads the user's own settings file: XDG_CONFIG_HOME is an empty folder unless a
# case puts a file there.
NO_SETTINGS = tempfile.mkdtemp(prefix="quorel-no-settings-")
atexit.register(os.rmdir, NO_SETTINGS)


def no_display_env(config_home=NO_SETTINGS):
    env = {k: v for k, v in os.environ.items()
           if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "QUOREL_CONFIG", "OPTIONS_PROBE_CONFIG")}
    env["XDG_CONFIG_HOME"] = config_home
    return env


# --help names the settings file; the text written down has this one.
PROBE_HELP_SETTINGS = "/settings/options-probe.conf"


def run(command, env=None, stdout=subprocess.PIPE):
    done = subprocess.run(command, env=env if env is not None else no_display_env(), stdout=stdout,
                          stderr=subprocess.PIPE, timeout=TIMEOUT)
    return done.returncode, done.stdout if done.stdout is not None else b"", done.stderr


def help_text_written_down():
    with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "options_probe_help.txt")) as f:
        return f.read()


def usage_of(name):
    return ("Usage: %s [options]\n" % name).encode()


# case, arguments, exit status, what standard output must be (bytes: exactly; a
# callable: a check), the words the one line on standard error must hold (None: empty)
QUOREL_CASES = [
    ("--help", ["--help"], 0, lambda out: out.startswith(usage_of("quorel")), None),
    ("-h", ["-h"], 0, lambda out: out.startswith(usage_of("quorel")), None),
    ("--help wins over other good options", ["--version", "--help"], 0,
     lambda out: out.startswith(usage_of("quorel")), None),
    ("--version", ["--version"], 0, ("quorel %s\n" % VERSION).encode(), None),
    ("-v", ["-v"], 0, ("quorel %s\n" % VERSION).encode(), None),
    ("--help lists --record", ["--help"], 0, lambda out: b"--record <FILE>" in out, None),
    ("--record without its file", ["--record"], 2, b"", [b"quorel: ", b"record", b"quorel --help"]),
    ("--list-ports: this machine's ports under a header", ["--list-ports"], 0,
     lambda out: out.startswith(b"device\tstable name\tusb id\tmaker\tproduct\tserial number\tboard\n")
     and all(line.count(b"\t") == 6 for line in out.splitlines()), None),
    ("a value given to --list-ports", ["--list-ports=x"], 2, b"", [b"'--list-ports'", b"--help"]),
    ("an unknown option", ["--bogus"], 2, b"", [b"quorel: ", b"'bogus'", b"quorel --help"]),
    ("an unknown option after --help", ["--help", "--bogus"], 2, b"", [b"'bogus'", b"--help"]),
    ("an unknown single-dash word", ["-bogus"], 2, b"", [b"'bogus'", b"--help"]),
    ("an unknown letter", ["-x"], 2, b"", [b"'x'", b"--help"]),
    ("a value given to a switch", ["--version=2"], 2, b"", [b"'--version'", b"--help"]),
    ("an argument that is no option", ["Quorel.uir"], 2, b"", [b"'Quorel.uir'", b"--help"]),
    ("bytes that are not UTF-8 come back as typed", [b"--b\xff\xfeg"], 2, b"", [b"'b\xff\xfeg'"]),
    ("several unknown options, named together", ["--a", "-b"], 2, b"",
     [b"Unknown options: a, b.", b"quorel --help"]),
    ("-- makes the rest arguments", ["--", "--help"], 2, b"", [b"'--help'", b"takes options only"]),
    ("a lone dash is an argument", ["-"], 2, b"", [b"'-'"]),
    # No name at all is no option of the table: not the first one (--record), whose
    # value it would otherwise set, starting the panel.
    ("a value with no option name", ["--=x.csv"], 2, b"", [b"Unknown option ''.", b"quorel --help"]),
    ("a value with no name after a single dash", ["-=x.csv"], 2, b"", [b"Unknown option ''."]),
    ("--help lists --flash and --port", ["--help"], 0,
     lambda out: b"--flash [<FILE>]" in out and b"--port <PORT>" in out, None),
    ("--port alone flashes nothing", ["--port", "7"], 2, b"", [b"quorel: ", b"--port is for --flash", b"quorel --help"]),
    ("--port outside the COM numbers", ["--flash", "--port", "0"], 2, b"", [b"--port 0", b"1..255"]),
    ("--flash of two files", ["--flash", "a.hex", "b.hex"], 2, b"", [b"'b.hex'", b"--help"]),
    # Refused before any port is looked at, with no display and no window.
    ("--flash of a file that is not there", ["--flash", "/nonexistent-folder/board.hex", "--port", "7"], 1, b"",
     [b"quorel: cannot read /nonexistent-folder/board.hex"]),
]

def probe_out(list_ports, record, flash=b"not given", board_id=b"not given", share=b"not given"):
    """What options-probe prints: each option's state as its WinMain read it back."""
    return b"list-ports: " + list_ports + b"\nrecord: " + record + b"\nflash: " + flash + \
        b"\nboard-id: " + board_id + b"\nshare: " + share + b"\nno-such-option: not given\n"


# case, arguments, exit status, standard output, the words on standard error
PROBE_CASES = [
    ("nothing given", [], 0, probe_out(b"not given", b"not given"), None),
    ("a switch", ["--list-ports"], 0, probe_out(b"given", b"not given"), None),
    ("a value after a space", ["--record", "run 1.log"], 0,
     probe_out(b"not given", b"[run 1.log]"), None),
    ("a value after =", ["--record=a.log", "--list-ports"], 0,
     probe_out(b"given", b"[a.log]"), None),
    ("an empty value", ["--record="], 0, probe_out(b"not given", b"[]"), None),
    ("the last value of two", ["--record", "a", "--record", "b"], 0,
     probe_out(b"not given", b"[b]"), None),
    ("a value byte for byte", ["--record", b"\xff\xfe.log"], 0,
     probe_out(b"not given", b"[\xff\xfe.log]"), None),
    ("a single dash for a long name", ["-record", "x"], 0,
     probe_out(b"not given", b"[x]"), None),
    ("a missing value", ["--record"], 2, b"", [b"options-probe: ", b"'--record'", b"options-probe --help"]),
    ("a value given to the switch", ["--list-ports=yes"], 2, b"", [b"'--list-ports'", b"--help"]),
    ("an unknown option next to good ones", ["--list-ports", "--recrod", "x"], 2, b"", [b"'recrod'", b"--help"]),
    ("--version gives the table's name", ["--version"], 0, b"options-probe 1.2.3\n", None),
    ("a value that looks like an option", ["--record", "--help"], 0,
     probe_out(b"not given", b"[--help]"), None),
    ("a value with its = after a single dash", ["-record=x y"], 0,
     probe_out(b"not given", b"[x y]"), None),
    ("a missing value is named before an unknown option", ["--bogus", "--record"], 2, b"",
     [b"Missing value after '--record'."]),
    ("no option name is not the first option's", ["--="], 2, b"", [b"Unknown option ''."]),
    # An option whose value may be left out.
    ("left out at the end", ["--flash"], 0, probe_out(b"not given", b"not given", b"given"), None),
    ("given after a space", ["--flash", "board.hex"], 0,
     probe_out(b"not given", b"not given", b"[board.hex]"), None),
    ("given after =", ["--flash=-odd.hex"], 0, probe_out(b"not given", b"not given", b"[-odd.hex]"), None),
    ("an empty value after =", ["--flash="], 0, probe_out(b"not given", b"not given", b"[]"), None),
    ("left out before another option", ["--flash", "--record", "a"], 0,
     probe_out(b"not given", b"[a]", b"given"), None),
    ("left out before --", ["--flash", "--", "x.hex"], 2, b"", [b"'x.hex'", b"takes options only"]),
    ("a lone dash is a value", ["--flash", "-"], 0, probe_out(b"not given", b"not given", b"[-]"), None),
    ("given, then left out: left out wins", ["--flash", "a.hex", "--flash"], 0,
     probe_out(b"not given", b"not given", b"given"), None),
    ("a second argument is still no option", ["--flash", "a.hex", "b.hex"], 2, b"", [b"'b.hex'"]),
]

UNO_SIM_CASES = [
    ("--help", ["--help"], 0, lambda out: out.startswith(b"Usage: uno-sim [options]\n"), None),
    ("--version", ["--version"], 0, ("uno-sim %s\n" % VERSION).encode(), None),
    ("an unknown option", ["--bogus"], 2, b"", [b"uno-sim: ", b"--bogus", b"--help"]),
    ("a missing value", ["--link"], 2, b"", [b"uno-sim: ", b"--link"]),
]


class CommandLine(unittest.TestCase):
    def run_binary(self, binary, args):
        return run([binary] + args)

    def check_cases(self, binary, cases):
        for case, args, status, stdout, stderr_words in cases:
            with self.subTest(case):
                code, out, err = self.run_binary(binary, args)
                what = "%s %r: status %d, stdout %r, stderr %r" % (os.path.basename(binary), args, code, out, err)
                self.assertEqual(code, status, what)
                if callable(stdout):
                    self.assertTrue(stdout(out), what)
                else:
                    self.assertEqual(out, stdout, what)
                if stderr_words is None:
                    self.assertEqual(err, b"", what)
                else:
                    self.assertEqual(err.count(b"\n"), 1, "one line on stderr: " + what)
                    self.assertTrue(err.endswith(b"\n"), what)
                    for word in stderr_words:
                        self.assertIn(word, err, what)

    def test_quorel(self):
        self.check_cases(QUOREL, QUOREL_CASES)

    def test_an_engine_program_with_options_of_both_kinds(self):
        self.check_cases(PROBE, PROBE_CASES)

    def test_uno_sim(self):
        self.check_cases(UNO_SIM, UNO_SIM_CASES)

    def test_help_lists_the_summary_and_every_option(self):
        for binary, lines in [
            (QUOREL, [SUMMARY, "-h, --help", "-v, --version", "--list-ports"]),
            (PROBE, ["Prints the options it was given.", "--list-ports", "List the serial ports and exit.",
                     "--record <FILE>", "Record every frame to FILE."]),
        ]:
            with self.subTest(os.path.basename(binary)):
                code, out, err = run([binary, "--help"])
                self.assertEqual((code, err), (0, b""))
                for line in lines:
                    self.assertIn(line.encode(), out, "--help should show %r" % line)

    def test_help_lays_out_long_names_and_lines_as_written_down(self):
        # options_probe_help.txt is the text both builds print: the Windows one is held
        # to it too (tests/wine/test_command_line_wine.py).
        code, out, err = run([PROBE, "--help"], env=dict(no_display_env(), OPTIONS_PROBE_CONFIG=PROBE_HELP_SETTINGS))
        self.assertEqual((code, err), (0, b""))
        self.assertEqual(out.decode(), help_text_written_down())

    def test_messages_and_usage_name_the_program_as_it_was_started(self):
        # A link under another name: the usage and the messages say that name, as Unix
        # tools do; --version says what the program is.
        with tempfile.TemporaryDirectory() as folder:
            other = os.path.join(folder, "panel")
            os.symlink(QUOREL, other)
            self.assertEqual(run([other, "--help"])[1].split(b"\n")[0], b"Usage: panel [options]")
            self.assertTrue(run([other, "--bogus"])[2].startswith(b"panel: "))
            self.assertIn(b"'panel --help'", run([other, "--bogus"])[2])
            self.assertEqual(run([other, "--version"])[1], ("quorel %s\n" % VERSION).encode())

    def test_help_that_cannot_be_written_is_not_a_success(self):
        for case, args in [("--help", ["--help"]), ("--version", ["--version"])]:
            with self.subTest(case), open("/dev/full", "wb") as full:
                code, _, err = run([QUOREL] + args, stdout=full)
                self.assertEqual(code, 1, "into a full disk: status %d, stderr %r" % (code, err))
                self.assertEqual(err.count(b"\n"), 1, err)
                self.assertIn(b"No space left on device", err)


class AuditedDisplay:
    """A private Xvfb that logs every client that connects, with its process id.

    Xvfb servers started at the same moment can both take a display number with
    -displayfd, and the one that loses dies after it has written it; so servers start in
    turn, under the lock every X server of the tests takes (tests/support/start-xvfb),
    a server counts only once a client has reached it, and a lost one is started again."""

    def __init__(self, folder):
        self.log_path = os.path.join(folder, "xvfb.log")
        with open(os.path.join(tempfile.gettempdir(), "quorel-xvfb-start.lock"), "a") as turn:
            fcntl.flock(turn, fcntl.LOCK_EX)
            for _ in range(5):
                self._start()
                probe = subprocess.run(["xdotool", "getdisplaygeometry"], env=dict(os.environ, DISPLAY=self.display),
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=TIMEOUT)
                if probe.returncode == 0 and self.proc.poll() is None:
                    return
                self.close()
        raise AssertionError("no private Xvfb could be started; its log:\n" + open(self.log_path).read())

    def _start(self):
        read_end, write_end = os.pipe()
        with open(self.log_path, "wb") as log:
            self.proc = subprocess.Popen(
                ["Xvfb", "-displayfd", str(write_end), "-audit", "4", "-screen", "0", "1024x768x24",
                 "-nolisten", "tcp", "-noreset"],
                pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=log)
        os.close(write_end)
        # Xvfb writes the number and its newline in two writes, and dies if the second
        # finds the pipe closed: the pipe stays open until the whole line has come.
        try:
            got = b""
            deadline = time.monotonic() + TIMEOUT
            while not got.endswith(b"\n"):
                ready, _, _ = select.select([read_end], [], [], max(0.0, deadline - time.monotonic()))
                chunk = os.read(read_end, 64) if ready else b""
                if not chunk:
                    raise AssertionError("Xvfb gave no display number within %.0f s" % TIMEOUT)
                got += chunk
            self.display = ":" + got.decode().strip()
        finally:
            os.close(read_end)

    def connected(self, pid):
        with open(self.log_path, "rb") as f:
            return ("pid=%d " % pid).encode() in f.read()

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
        self.proc.wait(timeout=TIMEOUT)


class WithADisplay(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="quorel-cli-")
        self.x = AuditedDisplay(self.folder)
        self.env = no_display_env()
        self.env.update({"DISPLAY": self.x.display, "XDG_RUNTIME_DIR": self.folder})

    def tearDown(self):
        self.x.close()
        shutil.rmtree(self.folder, ignore_errors=True)

    def test_help_version_and_a_bad_command_line_never_open_the_display(self):
        # The witness first: the program run plainly connects, and the log shows it.
        panel = subprocess.Popen([QUOREL], env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            deadline = time.monotonic() + TIMEOUT
            while not self.x.connected(panel.pid) and panel.poll() is None and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertTrue(self.x.connected(panel.pid), "the X server's audit log never saw the panel connect")
        finally:
            panel.kill()
            panel.wait(timeout=TIMEOUT)
        runs = []
        for case, args, status in [("--help", ["--help"], 0), ("--version", ["--version"], 0),
                                   ("an unknown option", ["--bogus"], 2), ("an argument", ["COM5"], 2)]:
            proc = subprocess.Popen([QUOREL] + args, env=self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            proc.communicate(timeout=TIMEOUT)
            runs.append((case, args, status, proc))
        # The server takes its clients in turn: once a later one is in the log, an earlier
        # connection would be there too.
        marker = subprocess.Popen(["xdotool", "getdisplaygeometry"], env=self.env, stdout=subprocess.DEVNULL)
        self.assertEqual(marker.wait(timeout=TIMEOUT), 0)
        self.assertTrue(self.x.connected(marker.pid), "the X server's audit log is not current")
        for case, args, status, proc in runs:
            with self.subTest(case):
                self.assertEqual(proc.returncode, status)
                self.assertFalse(self.x.connected(proc.pid), "%r connected to the display" % args)

# case, the settings file's bytes, arguments, exit status, standard output of the probe
PROBE_SETTINGS_CASES = [
    ("a value and a switch taken", b"board-id = uno-1\nshare\n", [], 0,
     probe_out(b"not given", b"not given", board_id=b"[uno-1]", share=b"given")),
    ("comments, blank lines, blanks and CRLF line ends", b"# the bench\r\n\r\n   \n\tboard-id=  bench 2 \r\n  share\r\n", [], 0,
     probe_out(b"not given", b"not given", board_id=b"[bench 2]", share=b"given")),
    ("a byte order mark before the first line, as Notepad writes", b"\xef\xbb\xbfshare\r\n", [], 0,
     probe_out(b"not given", b"not given", share=b"given")),
    ("a value holding '=' and '#'", b"board-id = a=b#c\n", [], 0,
     probe_out(b"not given", b"not given", board_id=b"[a=b#c]")),
    ("the last line of two", b"board-id = a\nboard-id = b\n", [], 0,
     probe_out(b"not given", b"not given", board_id=b"[b]")),
    ("no newline at the end", b"board-id = last", [], 0,
     probe_out(b"not given", b"not given", board_id=b"[last]")),
    ("the command line wins", b"board-id = from-file\nshare\n", ["--board-id", "typed"], 0,
     probe_out(b"not given", b"not given", board_id=b"[typed]", share=b"given")),
    ("the command line's other options next to the file's", b"board-id = f\n", ["--record", "r.csv", "--share"], 0,
     probe_out(b"not given", b"[r.csv]", board_id=b"[f]", share=b"given")),
    ("an empty file", b"", [], 0, probe_out(b"not given", b"not given")),
    ("--help with a bad file still helps", b"bogus\n", ["--help"], 0, None),
    ("--version with a bad file", b"bogus\n", ["--version"], 0, b"options-probe 1.2.3\n"),
]

# case, the settings file's bytes, the line named (0: the file itself), the words of the message
PROBE_BAD_SETTINGS = [
    ("an unknown option", b"# mine\nboard-id = x\nbogus = 1\n", 3, [b"unknown option 'bogus'"]),
    ("an option for the command line only", b"record = all.csv\n", 1, [b"'record'", b"command line only"]),
    ("another one, whose value may be left out", b"\nflash\n", 2, [b"'flash'", b"command line only"]),
    ("a switch with a value", b"share = yes\n", 1, [b"'share'", b"takes no value"]),
    ("a switch with an empty value", b"share =\n", 1, [b"'share'", b"takes no value"]),
    ("a value option without its value", b"board-id\n", 1, [b"'board-id' needs a value"]),
    ("a value option with an empty value", b"board-id =  \n", 1, [b"'board-id' needs a value"]),
    ("--help in the file", b"help\n", 1, [b"'help'", b"command line only"]),
    ("an option written with its dashes", b"--share\n", 1, [b"unknown option '--share'"]),
    ("no name before =", b"= x\n", 1, [b"unknown option ''"]),
    ("a NUL byte", b"board-id = a\x00b\n", 1, [b"NUL"]),
    ("a file far too large", b"# " + b"x" * 70000 + b"\n", 0, [b"larger than"]),
]


def write_settings(config_home, program, data):
    folder = os.path.join(config_home, program)
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, program + ".conf")
    with open(path, "wb") as f:
        f.write(data)
    return path


class SettingsFile(unittest.TestCase):
    """The options in the user's settings file: taken, the command line winning, and a bad
    file refused whole, naming the file and its line, exiting 2 as a bad command line."""

    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.home = self.folder.name

    def tearDown(self):
        self.folder.cleanup()

    def run_with(self, binary, args, env_extra=None):
        env = no_display_env(self.home)
        env.update(env_extra or {})
        return run([binary] + args, env=env)

    def assert_one_line_naming(self, err, where, words, what):
        self.assertEqual(err.count(b"\n"), 1, "one line on stderr: " + what)
        self.assertTrue(err.endswith(b"\n"), what)
        self.assertIn(where, err, "the message should name the file and line: " + what)
        for word in words:
            self.assertIn(word, err, what)

    def test_the_files_values_are_taken_and_the_command_line_wins(self):
        for case, data, args, status, stdout in PROBE_SETTINGS_CASES:
            with self.subTest(case):
                write_settings(self.home, "options-probe", data)
                code, out, err = self.run_with(PROBE, args)
                what = "options-probe %r with %r: status %d, stdout %r, stderr %r" % (args, data, code, out, err)
                self.assertEqual((code, err), (status, b""), what)
                if stdout is not None:
                    self.assertEqual(out, stdout, what)

    def test_a_bad_file_names_its_line_and_stops_the_program(self):
        for case, data, line, words in PROBE_BAD_SETTINGS:
            with self.subTest(case):
                path = write_settings(self.home, "options-probe", data)
                code, out, err = self.run_with(PROBE, ["--record", "r.csv"])
                what = "%r: status %d, stdout %r, stderr %r" % (data[:60], code, out, err)
                # Nothing ran: the probe prints what it was given only once it runs.
                self.assertEqual((code, out), (2, b""), "a bad settings file should stop the program: " + what)
                where = (path + ":%d: " % line).encode() if line else ("settings file " + path + ": ").encode()
                self.assert_one_line_naming(err, b"options-probe: " + where, words, what)

    def test_no_file_is_no_settings(self):
        # A relative XDG_CONFIG_HOME is not looked in: were it read (from the working
        # folder), its bad line would fail the run.
        write_settings(os.path.join(self.home, "relative"), "options-probe", b"bogus\n")
        for case, env in [("no folder", {}), ("no home at all", {"XDG_CONFIG_HOME": "", "HOME": ""}),
                          ("a relative XDG_CONFIG_HOME", {"XDG_CONFIG_HOME": "relative",
                                                          "HOME": os.path.join(self.home, "home")})]:
            with self.subTest(case):
                done = subprocess.run([PROBE], env=dict(no_display_env(os.path.join(self.home, "empty")), **env),
                                      cwd=self.home, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=TIMEOUT)
                self.assertEqual((done.returncode, done.stdout, done.stderr),
                                 (0, probe_out(b"not given", b"not given"), b""), case)

    def test_home_config_when_xdg_config_home_is_not_set(self):
        write_settings(os.path.join(self.home, ".config"), "options-probe", b"share\n")
        env = no_display_env(self.home)
        del env["XDG_CONFIG_HOME"]
        env["HOME"] = self.home
        code, out, err = run([PROBE], env=env)
        self.assertEqual((code, out, err), (0, probe_out(b"not given", b"not given", share=b"given"), b""))

    def test_a_file_named_by_the_environment(self):
        named = os.path.join(self.home, "bench.conf")
        with open(named, "wb") as f:
            f.write(b"board-id = named\n")
        write_settings(self.home, "options-probe", b"board-id = default\n")
        code, out, err = self.run_with(PROBE, [], {"OPTIONS_PROBE_CONFIG": named})
        self.assertEqual((code, out, err), (0, probe_out(b"not given", b"not given", board_id=b"[named]"), b""))
        # Named, it must be there: the user asked for it.
        for case, path, words in [("not there", os.path.join(self.home, "none.conf"), [b"No such file"]),
                                  ("a folder", self.home, [b"directory"])]:
            with self.subTest(case):
                code, out, err = self.run_with(PROBE, [], {"OPTIONS_PROBE_CONFIG": path})
                self.assertEqual((code, out), (2, b""), err)
                self.assert_one_line_naming(err, ("settings file " + path + ": ").encode(), words, case)

    def test_help_names_the_file(self):
        code, out, err = self.run_with(QUOREL, ["--help"])
        self.assertEqual((code, err), (0, b""))
        self.assertIn(("Settings file: %s/quorel/quorel.conf" % self.home).encode(), out)

    def test_the_panel_takes_its_mqtt_options_and_connect_from_the_file(self):
        # --list-ports runs no window: the file is read all the same, so its table decides.
        write_settings(self.home, "quorel", b"# the bench board\nconnect\nmqtt = mqtt://localhost\nmqtt-id = bench\n"
                       b"mqtt-user = lab\nmqtt-password-file = /etc/lab.pw\nmqtt-ca = ca.pem\nmqtt-cert = c.pem\n"
                       b"mqtt-key = k.pem\nmqtt-commands\n")
        code, out, err = self.run_with(QUOREL, ["--list-ports"])
        self.assertEqual((code, err), (0, b""), "the panel refused a good settings file: %r" % err)
        for case, line, words in [
            ("--flash", b"flash\n", [b"'flash'", b"command line only"]),
            ("--port", b"port = 7\n", [b"'port'", b"command line only"]),
            ("--record", b"record = all.csv\n", [b"'record'", b"command line only"]),
            ("--list-ports", b"list-ports\n", [b"'list-ports'", b"command line only"]),
            ("no password in the file", b"mqtt-password = secret\n", [b"unknown option 'mqtt-password'"]),
        ]:
            with self.subTest(case):
                path = write_settings(self.home, "quorel", b"mqtt-id = bench\n" + line)
                code, out, err = self.run_with(QUOREL, ["--list-ports"])
                self.assertEqual((code, out), (2, b""), err)
                self.assert_one_line_naming(err, ("quorel: %s:2: " % path).encode(), words, case)


if __name__ == "__main__":
    for name, value in [("QUOREL_BIN", QUOREL), ("UNO_SIM", UNO_SIM), ("OPTIONS_PROBE", PROBE),
                        ("QUOREL_VERSION", VERSION), ("QUOREL_SUMMARY", SUMMARY)]:
        if not value:
            raise SystemExit("%s is not set (ctest sets it)" % name)
    unittest.main(verbosity=2)
