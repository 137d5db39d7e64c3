"""Runs every benchmark against uno-sim and the real program and prints the figures.

Usage: /usr/bin/python3 bench/run.py BUILD_DIR [PART...]   (scripts/bench builds, then calls this)
PART is link, display, startup, program, chart or flash; without one, every part runs.

Standard output gets one figure a line, "name value unit", and nothing else; progress and
anything the programs say go to standard error. Each run gets a private Xvfb (it picks its
own display number: -displayfd) and a scratch folder, both gone at the end.

  quorel-bench-link     device-link figures, in-process against uno-sim (and uno-avr)
  quorel-bench-display  display latency: the real front panel under the Xvfb
  quorel-bench-mapped   start-up time: spawn of quorel to the MapNotify of its panel
  quorel-bench-chart    the strip chart's drawing a frame, QPainter and QtCharts
  quorel-bench-rss-floor  the floor under the program's memory: a bare Qt Widgets window
                        with the panel's kinds of controls (rss_floor_mb, peak_rss_ratio)
  this script, flash    `quorel --flash` of the shipped program into uno-avr (write and
                        verify through its bootloader) against avrdude run alone with the
                        same arguments on the same board, in turns: flash_seconds
  this script           CPU and memory of the real quorel under the Xvfb, driven with
                        xdotool keys: idle, after a command written while disconnected,
                        connected and polling uno-sim at 9600 baud, for a connected minute;
                        and, polling, with the strip chart and with a panel without it

CPU is the process's own accounting: the scheduler's run time of each of its threads
(/proc/PID/task/*/schedstat, nanoseconds; the sum that /proc/PID/stat's utime + stime
report in 10 ms ticks, which is checked against it), over a 10 s window, as a share of
one core. Memory is the kernel's high-water mark of resident memory, VmHWM.
"""

import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

WINDOW = 10.0          # seconds of each CPU window
SETTLE = 2.0           # seconds after a change of state before a window opens
CONNECTED_MINUTE = 60.0
FLOOR_TIME = SETTLE + WINDOW  # seconds the floor window runs before its VmHWM is read
EVENT_LIMIT = 20.0     # bounds waits for something to happen; never a measurement
CLOCK_TICK = os.sysconf("SC_CLK_TCK")


def note(text):
    print("bench: " + text, file=sys.stderr, flush=True)


def fail(text):
    note(text)
    sys.exit(1)


def figure(name, value, unit):
    print("%s %s %s" % (name, value, unit), flush=True)


def run_figures(command, env=None):
    """Runs a bench program; its standard output (figures) goes to ours."""
    done = subprocess.run(command, env=env, stdout=subprocess.PIPE, timeout=240)
    sys.stdout.write(done.stdout.decode())
    sys.stdout.flush()
    if done.returncode != 0:
        fail("%s ended with status %d" % (os.path.basename(command[0]), done.returncode))


def wait_until(predicate, what, limit=EVENT_LIMIT, interval=0.01):
    deadline = time.monotonic() + limit
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            fail("%s: not seen within %.0f s" % (what, limit))
        time.sleep(interval)


def seen(predicate, limit):
    """True once predicate holds, False if it did not within limit seconds."""
    deadline = time.monotonic() + limit
    while not predicate():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.01)
    return True


def stop(proc, grace=5.0):
    """Ends a process this script started, by its id."""
    if proc is None or proc.poll() is not None:
        return
    proc.terminate()
    try:
        proc.wait(timeout=grace)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(timeout=grace)


# ---- Process accounting ---------------------------------------------------------------


def cpu_ns(pid):
    """Run time of every thread of pid, in ns, and utime + stime in ticks."""
    total = 0
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, task)) as f:
                total += int(f.read().split()[0])
        except (FileNotFoundError, ProcessLookupError):
            pass  # a thread that ended just now
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = int(fields[11]) + int(fields[12])  # utime, stime: fields 14 and 15
    return total, ticks


def threads(pid):
    """Each thread of pid: its name, run time in ns and times it was run (woken)."""
    found = {}
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/comm" % (pid, task)) as f:
                name = f.read().strip()
            with open("/proc/%d/task/%s/schedstat" % (pid, task)) as f:
                fields = f.read().split()
            found[task] = (name, int(fields[0]), int(fields[2]))
        except (FileNotFoundError, ProcessLookupError):
            pass  # a thread that ended just now
    return found


def cpu_share(pid, seconds):
    """% of one core that pid used over the next `seconds`."""
    before = threads(pid)
    ns0, ticks0 = cpu_ns(pid)
    t0 = time.monotonic_ns()
    time.sleep(seconds)
    ns1, ticks1 = cpu_ns(pid)
    t1 = time.monotonic_ns()
    after = threads(pid)
    # Which threads woke, how often, and what each wake-up cost.
    for task in sorted(after, key=int):
        if task in before and after[task][2] > before[task][2]:
            name, ns, runs = after[task]
            ns -= before[task][1]
            runs -= before[task][2]
            note("  thread %s (%s): %.1f wake-ups/s, %.1f us each, %.3f %%" %
                 (task, name, runs * 1e9 / (t1 - t0), ns / 1e3 / runs, 100.0 * ns / (t1 - t0)))
    share = 100.0 * (ns1 - ns0) / (t1 - t0)
    tick_share = 100.0 * (ticks1 - ticks0) / CLOCK_TICK * 1e9 / (t1 - t0)
    note("  %.3f %% of a core by run time, %.2f %% by utime+stime ticks" % (share, tick_share))
    if abs(tick_share - share) > 100.0 * 3 / CLOCK_TICK / seconds + 0.1 * share:
        note("  the two accountings disagree: a thread may have come or gone in the window")
    return share


def resident_kb_by_mapping(pid):
    """Resident kB of pid by what is mapped: a file's name, [heap], [stack], or [anon]."""
    found = {}
    name = None
    with open("/proc/%d/smaps" % pid) as f:
        for line in f:
            fields = line.split()
            if re.match(r"^[0-9a-f]+-[0-9a-f]+$", fields[0]):
                name = os.path.basename(fields[5]) if len(fields) > 5 else "[anon]"
            elif fields[0] == "Rss:":
                found[name] = found.get(name, 0) + int(fields[1])
    return found


def status_kb(pid, field):
    with open("/proc/%d/status" % pid) as f:
        match = re.search(r"^%s:\s+(\d+) kB" % field, f.read(), re.M)
    return int(match.group(1))


# ---- The X server and the programs ------------------------------------------------------


def start_xvfb():
    read_end, write_end = os.pipe()
    proc = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x1024x24", "-nolisten", "tcp", "-noreset"],
        pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    data = b""
    deadline = time.monotonic() + EVENT_LIMIT
    while b"\n" not in data:
        left = deadline - time.monotonic()
        ready = select.select([read_end], [], [], max(left, 0))[0] if left > 0 else []
        if not ready:
            stop(proc)
            fail("Xvfb gave no display number")
        chunk = os.read(read_end, 64)
        if not chunk:
            fail("Xvfb ended before it gave a display number")
        data += chunk
    os.close(read_end)
    return proc, ":" + data.decode().strip()


class Sim:
    """uno-sim, paced at 9600 baud, with its reset on open, fed control lines."""

    def __init__(self, binary, folder, name):
        self.link = os.path.join(folder, name + ".tty")
        self.log = os.path.join(folder, name + ".log")
        self.err = open(os.path.join(folder, name + ".err"), "w")
        self.proc = subprocess.Popen(
            [binary, "--link", self.link, "--log", self.log, "--timestamps", "--headless"],
            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=self.err)
        wait_until(lambda: os.path.lexists(self.link), "uno-sim's tty link")

    def lines(self):
        try:
            with open(self.log) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def requests_between(self, t0, t1):
        count = 0
        for line in self.lines():
            stamp, _, text = line.partition(" ")
            if text == "S" and t0 <= float(stamp) < t1:
                count += 1
        return count

    def close(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.write(b"quit\n")
                self.proc.stdin.close()
                self.proc.wait(timeout=5)
            except (BrokenPipeError, subprocess.TimeoutExpired):
                stop(self.proc)
        self.err.close()


def xdotool(env, *args):
    done = subprocess.run(["xdotool"] + list(args), env=env, capture_output=True, timeout=EVENT_LIMIT)
    if done.returncode != 0:
        fail("xdotool %s: %s" % (" ".join(args), done.stderr.decode(errors="replace").strip()))
    return done.stdout.decode().strip()


def program_figures(build, folder, env):
    """CPU and memory of the real program through idle, connected and closed-port states."""
    sim = Sim(os.path.join(build, "sim", "uno-sim"), folder, "program")
    out = open(os.path.join(folder, "quorel.out"), "w")
    err_path = os.path.join(folder, "quorel.err")
    err = open(err_path, "w")
    env = dict(env, QUOREL_COM5=sim.link)
    proc = subprocess.Popen([os.path.join(build, "quorel")], env=env, stdout=out, stderr=err)
    try:
        window = xdotool(env, "search", "--sync", "--onlyvisible", "--name", "^Quorel").split()[0]
        xdotool(env, "windowfocus", "--sync", window)

        time.sleep(SETTLE)
        note("disconnected, idle")
        figure("cpu_idle_pct", "%.3f" % cpu_share(proc.pid, WINDOW), "%")

        xdotool(env, "key", "alt+c")
        # Connected once the board, past its reset, answers.
        wait_until(lambda: sim.requests_between(0, float("inf")) > 0, "status requests at the board")
        connected = time.monotonic()
        time.sleep(SETTLE)
        rss_start = status_kb(proc.pid, "VmRSS")
        note("connected, polling at 9600 baud")
        t0 = time.clock_gettime(time.CLOCK_MONOTONIC)
        share = cpu_share(proc.pid, WINDOW)
        t1 = time.clock_gettime(time.CLOCK_MONOTONIC)
        figure("cpu_polling_pct", "%.3f" % share, "%")
        note("  %.1f status requests/s at the board meanwhile" % (sim.requests_between(t0, t1) / (t1 - t0)))

        time.sleep(max(0.0, connected + CONNECTED_MINUTE - time.monotonic()))
        peak_kb = status_kb(proc.pid, "VmHWM")
        resident = resident_kb_by_mapping(proc.pid)
        figure("peak_rss_mb", "%.1f" % (peak_kb / 1024.0), "MB")
        figure("rss_growth_connected_kb", status_kb(proc.pid, "VmRSS") - rss_start, "kB")

        # The link off again: the port closed, the poller parked until the next connect.
        xdotool(env, "key", "alt+c")
        wait_until(lambda: sim.requests_between(time.monotonic() - 0.5, float("inf")) == 0,
                   "no status requests at the board once the link is off")
        time.sleep(SETTLE)
        note("disconnected after polling: the port closed")
        figure("cpu_closed_port_pct", "%.3f" % cpu_share(proc.pid, WINDOW), "%")

        xdotool(env, "key", "alt+q")
        if seen(lambda: proc.poll() is not None, 5.0):
            if proc.returncode != 0:
                note("quorel ended with status %d after Alt+Q" % proc.returncode)
        else:
            note("Alt+Q did not end quorel; it is stopped with SIGTERM")
    finally:
        stop(proc)
        out.close()
        err.close()
        sim.close()
    return peak_kb, resident


def floor_figures(build, env, peak_kb, resident):
    """The floor under peak_rss_mb: bench/rss_floor.cpp, a bare Qt Widgets window with the
    panel's kinds of controls changing once a frame, under the same X server, its VmHWM
    read the same way (it is level from its first seconds on: FLOOR_TIME is ample), and
    the program's peak as a multiple of it."""
    err = open(os.devnull, "w")
    proc = subprocess.Popen([os.path.join(build, "bench", "quorel-bench-rss-floor")], env=env,
                            stdout=subprocess.DEVNULL, stderr=err)
    try:
        window = xdotool(env, "search", "--sync", "--onlyvisible", "--name", "^RSS floor").split()[0]
        xdotool(env, "windowfocus", "--sync", window)
        time.sleep(FLOOR_TIME)
        if proc.poll() is not None:
            fail("quorel-bench-rss-floor ended with status %d" % proc.returncode)
        floor_kb = status_kb(proc.pid, "VmHWM")
        floor_resident = resident_kb_by_mapping(proc.pid)
    finally:
        stop(proc)
        err.close()
    figure("rss_floor_mb", "%.1f" % (floor_kb / 1024.0), "MB")
    figure("peak_rss_ratio", "%.2f" % (peak_kb / floor_kb), "x")
    # Where the program's resident memory differs from the floor's (both as last read).
    names = set(resident) | set(floor_resident)
    differences = sorted(((resident.get(n, 0) - floor_resident.get(n, 0), n) for n in names), reverse=True)
    for kb, name in differences:
        if abs(kb) >= 100:
            note("  resident, program - floor: %+6d kB %s" % (kb, name))


def panel_without_chart(build, folder):
    """A copy of the program beside a copy of its panel file without the chart group (the
    program reads the panel file next to its executable): the panel as it was before the
    chart. Its refresh still reads the reply history; only the chart's drawing is gone."""
    import xml.etree.ElementTree as ET

    tree = ET.parse(os.path.join(build, "Quorel.uir"))
    root = tree.getroot()
    for parent in root.iter():
        for item in list(parent):
            widget = item.find("widget")
            if item.tag == "item" and widget is not None and widget.get("name") == "chartGroup":
                parent.remove(item)
    tabstops = root.find("tabstops")
    for stop in list(tabstops if tabstops is not None else []):
        if stop.text in ("chartSpan", "chartPause"):
            tabstops.remove(stop)
    where = os.path.join(folder, "without-chart")
    os.makedirs(where, exist_ok=True)
    tree.write(os.path.join(where, "Quorel.uir"), encoding="UTF-8", xml_declaration=True)
    shutil.copy2(os.path.join(build, "quorel"), os.path.join(where, "quorel"))
    shutil.copy2(os.path.join(build, "bench", "quorel-bench-display"), os.path.join(where, "quorel-bench-display"))
    return os.path.join(where, "quorel")


def polling_share(binary, sim_binary, folder, env, name, args=()):
    """% of a core the program uses connected and polling uno-sim at 9600 baud."""
    sim = Sim(sim_binary, folder, name)
    env = dict(env, QUOREL_COM5=sim.link)
    out = open(os.path.join(folder, name + ".out"), "w")
    err = open(os.path.join(folder, name + ".err2"), "w")
    proc = subprocess.Popen([binary] + list(args), env=env, stdout=out, stderr=err)
    try:
        window = xdotool(env, "search", "--sync", "--onlyvisible", "--name", "^Quorel").split()[0]
        xdotool(env, "windowfocus", "--sync", window)
        xdotool(env, "key", "alt+c")
        wait_until(lambda: sim.requests_between(0, float("inf")) > 0, "status requests at the board")
        time.sleep(SETTLE)
        return cpu_share(proc.pid, WINDOW)
    finally:
        stop(proc)
        out.close()
        err.close()
        sim.close()


PAIRS = 3  # turns of a CPU ratio: A B A B ..., the median of the pair ratios


def median(values):
    v = sorted(values)
    n = len(v)
    return v[n // 2] if n % 2 else (v[n // 2 - 1] + v[n // 2]) / 2.0


def floor_figures_once(build):
    """The wake floors (quorel-bench-link --only floor), as a dict name -> value."""
    done = subprocess.run([os.path.join(build, "bench", "quorel-bench-link"), "--sim", "-", "--dir", "-",
                           "--only", "floor"], stdout=subprocess.PIPE, timeout=120)
    if done.returncode != 0:
        fail("quorel-bench-link --only floor ended with status %d" % done.returncode)
    found = {}
    for line in done.stdout.decode().splitlines():
        name, value, _ = line.split()
        found[name] = float(value)
    return found


def idle_and_polling_share(binary, sim_binary, folder, env, name):
    """% of a core the program uses disconnected and idle, then connected and polling."""
    sim = Sim(sim_binary, folder, name)
    env = dict(env, QUOREL_COM5=sim.link)
    out = open(os.path.join(folder, name + ".out"), "w")
    err = open(os.path.join(folder, name + ".err2"), "w")
    proc = subprocess.Popen([binary], env=env, stdout=out, stderr=err)
    try:
        window = xdotool(env, "search", "--sync", "--onlyvisible", "--name", "^Quorel").split()[0]
        xdotool(env, "windowfocus", "--sync", window)
        time.sleep(SETTLE)
        idle = cpu_share(proc.pid, WINDOW)
        xdotool(env, "key", "alt+c")
        wait_until(lambda: sim.requests_between(0, float("inf")) > 0, "status requests at the board")
        time.sleep(SETTLE)
        return idle, cpu_share(proc.pid, WINDOW)
    finally:
        stop(proc)
        out.close()
        err.close()
        sim.close()


def floor_ratio_figures(build, folder, env):
    """The program's CPU against the floors, in turns: the program idle and polling (A),
    then the floors (B), PAIRS times; the median of the pair ratios."""
    sim_binary = os.path.join(build, "sim", "uno-sim")
    ratios = {"cpu_idle_floor_ratio": [], "cpu_polling_floor_ratio": [], "cpu_polling_checked_floor_ratio": []}
    for turn in range(PAIRS):
        note("CPU against the floors, pair %d of %d" % (turn + 1, PAIRS))
        idle, polling = idle_and_polling_share(os.path.join(build, "quorel"), sim_binary, folder, env,
                                               "floor-turn-%d" % turn)
        floors = floor_figures_once(build)
        note("  program idle %.3f %%, polling %.3f %%; floors %.3f %%, %.3f %%, checked %.3f %%" % (
            idle, polling, floors["cpu_idle_floor_pct"], floors["cpu_polling_floor_pct"],
            floors["cpu_polling_checked_floor_pct"]))
        ratios["cpu_idle_floor_ratio"].append(idle / floors["cpu_idle_floor_pct"])
        ratios["cpu_polling_floor_ratio"].append(polling / floors["cpu_polling_floor_pct"])
        ratios["cpu_polling_checked_floor_ratio"].append(polling / floors["cpu_polling_checked_floor_pct"])
    for name, values in ratios.items():
        figure(name, "%.2f" % median(values), "x")


def chart_figures(build, folder, env):
    """The whole program's CPU while polling: with the strip chart on the panel, with it
    and a recording running (--record), and with the panel as it was without the chart
    and no recording, in turns (PAIRS windows each), and the ratios: the median of each
    turn's ratio."""
    sim_binary = os.path.join(build, "sim", "uno-sim")
    without = panel_without_chart(build, folder)
    quorel = os.path.join(build, "quorel")
    kinds = [("without", without, ()), ("chart", quorel, ()),
             ("record", quorel, ("--record", os.path.join(folder, "bench-recording.csv")))]
    shares = {kind: [] for kind, _, _ in kinds}
    for turn in range(PAIRS):
        for kind, binary, args in kinds:
            note("connected, polling: %s (turn %d)" % (kind, turn + 1))
            shares[kind].append(polling_share(binary, sim_binary, folder, env, "chart-%s-%d" % (kind, turn), args))
    mean = {kind: sum(v) / len(v) for kind, v in shares.items()}
    base = mean["without"]
    figure("cpu_polling_without_chart_pct", "%.3f" % base, "%")
    figure("cpu_polling_chart_pct", "%.3f" % mean["chart"], "%")
    figure("cpu_polling_chart_recording_pct", "%.3f" % mean["record"], "%")
    def turn_ratio(kind):
        return median([a / b for a, b in zip(shares[kind], shares["without"]) if b > 0] or [float("nan")])
    figure("cpu_chart_ratio", "%.2f" % turn_ratio("chart"), "x")
    figure("cpu_chart_recording_ratio", "%.2f" % turn_ratio("record"), "x")

    # The display latency with the chart and without it, in the same run: the display
    # bench beside the panel file without the chart group, then beside the real one.
    for prefix, folder_of_bench in (("without_chart_", os.path.dirname(without)), ("chart_", os.path.join(build, "bench"))):
        note("display latency, %s" % prefix.rstrip("_").replace("_", " "))
        done = subprocess.run([os.path.join(folder_of_bench, "quorel-bench-display"), "--sim", sim_binary,
                               "--dir", folder], env=env, stdout=subprocess.PIPE, timeout=240)
        if done.returncode != 0:
            fail("quorel-bench-display (%s) ended with status %d" % (prefix, done.returncode))
        for line in done.stdout.decode().splitlines():
            if line.startswith("display_latency_"):
                name, value, unit = line.split()
                figure(prefix + name, value, unit)


FLASH_PAIRS = 5  # turns of the flash ratio: quorel --flash, avrdude alone, ...


def flash_figures(build, folder):
    """flash_seconds: the real time of `quorel --flash` writing and verifying the shipped
    program into uno-avr, beside avrdude alone doing the same on the same board with the
    arguments quorel gives it, in turns; the median of each and of the pair ratios."""
    quorel = os.path.join(build, "quorel")
    avr = os.path.join(build, "sim", "avr", "uno-avr")
    hex_file = os.path.join(build, "firmware", "quorel-board.hex")
    avrdude = shutil.which("avrdude")
    for path, what in [(avr, "uno-avr (simavr, gcc-avr)"), (hex_file, "the board program (gcc-avr)")]:
        if not os.path.exists(path):
            note("%s is not built: no flash_* figures" % what)
            return
    if avrdude is None:
        note("avrdude is not installed: no flash_* figures")
        return
    blank = os.path.join(folder, "blank.hex")
    with open(blank, "w") as f:
        f.write(":00000001FF\n")
    link = os.path.join(folder, "flash-tty")
    board = subprocess.Popen([avr, "--firmware", blank, "--flash-file", os.path.join(folder, "flash.bin"),
                              "--link", link], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
    try:
        wait_until(lambda: os.path.exists(link), "uno-avr's tty link")
        alone = [avrdude, "-c", "arduino", "-p", "m328p", "-P", link, "-b", "115200", "-D", "-x", "attempts=2",
                 "-U", "flash:w:%s:i" % hex_file]

        def timed(command):
            t0 = time.monotonic()
            done = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.PIPE, timeout=120)
            seconds = time.monotonic() - t0
            if done.returncode != 0:
                fail("%s failed (status %d): %s" % (os.path.basename(command[0]), done.returncode,
                                                    done.stderr.decode(errors="replace").strip()[-300:]))
            return seconds

        ours, theirs, ratios = [], [], []
        for _ in range(FLASH_PAIRS):
            a = timed([quorel, "--flash", "--port", link])
            b = timed(alone)
            ours.append(a)
            theirs.append(b)
            ratios.append(a / b)
            note("  quorel --flash %.3f s, avrdude alone %.3f s" % (a, b))
        figure("flash_seconds", "%.3f" % median(ours), "s")
        figure("avrdude_flash_seconds", "%.3f" % median(theirs), "s")
        figure("flash_seconds_ratio", "%.3f" % median(ratios), "x")
    finally:
        stop(board)


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def machine():
    model = "unknown CPU"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    return "%d x %s, Linux %s, load average %s" % (os.cpu_count(), model, os.uname().release, load_average())


PARTS = ["link", "display", "startup", "program", "chart", "flash"]


def main():
    parts = sys.argv[2:] or PARTS
    if len(sys.argv) < 2 or any(p not in PARTS for p in parts):
        fail("usage: run.py BUILD_DIR [%s ...]" % " | ".join(PARTS))
    build = os.path.abspath(sys.argv[1])
    bench = os.path.join(build, "bench")
    sim = os.path.join(build, "sim", "uno-sim")
    folder = tempfile.mkdtemp(prefix="quorel-bench-")
    xvfb = None
    note("machine: %s" % machine())
    try:
        if "link" in parts:
            note("device link against uno-sim")
            avr = os.path.join(build, "sim", "avr", "uno-avr")
            extra = ["--avr", avr] if os.path.exists(avr) else []
            if not extra:
                note("uno-avr is not built (simavr, gcc-avr): no avr_* figures")
            run_figures([os.path.join(bench, "quorel-bench-link"), "--sim", sim, "--dir", folder] + extra)
        if "flash" in parts:
            note("flashing the board program into uno-avr: quorel --flash and avrdude alone, in turns")
            flash_figures(build, folder)
        if all(p in ("link", "flash") for p in parts):
            return

        xvfb, display = start_xvfb()
        env = dict(os.environ, DISPLAY=display)
        for name in ("QT_QPA_PLATFORM", "WAYLAND_DISPLAY"):
            env.pop(name, None)

        if "display" in parts:
            note("display latency, the front panel on Xvfb %s" % display)
            run_figures([os.path.join(bench, "quorel-bench-display"), "--sim", sim, "--dir", folder], env)
            note("display latency behind the Uno's USB chip (uno-sim --usb 4)")
            done = subprocess.run([os.path.join(bench, "quorel-bench-display"), "--sim", sim, "--dir", folder,
                                   "--usb", "4"], env=env, stdout=subprocess.PIPE, timeout=240)
            if done.returncode != 0:
                fail("quorel-bench-display --usb 4 ended with status %d" % done.returncode)
            for line in done.stdout.decode().splitlines():
                if line.startswith("display_latency_"):
                    name, value, unit = line.split()
                    figure("usb_" + name, value, unit)
        if "startup" in parts:
            note("start-up of quorel")
            run_figures([os.path.join(bench, "quorel-bench-mapped"), "--runs", "7", "--title", "Quorel", "--",
                         os.path.join(build, "quorel")], env)
        if "program" in parts:
            note("the real program: CPU and memory (about 90 s)")
            peak_kb, resident = program_figures(build, folder, env)
            note("the floor: a bare Qt Widgets window with the same kinds of controls (%.0f s)" % FLOOR_TIME)
            floor_figures(build, env, peak_kb, resident)
            note("the program's CPU against the floors, in turns (about %d s)" % (PAIRS * 40))
            floor_ratio_figures(build, folder, env)
        if "chart" in parts:
            note("the strip chart's drawing: QPainter and QtCharts")
            run_figures([os.path.join(bench, "quorel-bench-chart")], env)
            note("the real program with and without the chart (about 70 s)")
            chart_figures(build, folder, env)
    finally:
        stop(xvfb)
        shutil.rmtree(folder, ignore_errors=True)
        note("load average at the end: %s" % load_average())


if __name__ == "__main__":
    main()
