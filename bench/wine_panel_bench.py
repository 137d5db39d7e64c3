"""Figures of the whole Windows program under Wine: quorel.exe on the run's private Xvfb
against uno-sim on COM5, worked with xdotool and read through MSAA by
tests/wine/panel_reader.exe (tests/wine/wine_panel.py runs them). Reported, not checked.

    /usr/bin/python3 bench/wine_panel_bench.py      (scripts/bench wine sets the environment)

  wine_startup_ms               spawn of quorel.exe (through tests/wine/wine-run) to its
                                panel window mapped on the X server, as xdotool finds it
                                (polled every 20 ms); the median of RUNS runs
  wine_cpu_idle_pct             the Wine process of quorel.exe, disconnected and idle: its
                                CPU time (the process's CPU clock, which keeps the time of
                                threads that ended, as Wine's thread pool's do while it
                                idles) over a WINDOW s window, as a share of one core
  wine_wineserver_idle_pct      the prefix's wineserver over the same window
  wine_cpu_polling_pct          the same, connected and polling uno-sim at 9600 baud
  wine_wineserver_polling_pct
  wine_display_latency_ms_*     a change of the analog reading at the board (the time the
                                simulator logs it, CLOCK_MONOTONIC) to the moment the screen
                                reader reads the new number through MSAA (Wine's performance
                                counter, CLOCK_MONOTONIC_RAW, brought onto the same clock),
                                over CHANGES changes: median and largest

Standard output gets one figure a line, "name value unit"; progress goes to standard error.
"""

import ctypes
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "wine"))
import wine_panel  # noqa: E402
import harness  # noqa: E402

RUNS = 3
WINDOW = 10.0
SETTLE = 2.0
CHANGES = 20


def note(text):
    print("bench: " + text, file=sys.stderr, flush=True)


def figure(name, value, unit):
    print("%s %s %s" % (name, value, unit), flush=True)


LIBC = ctypes.CDLL(None, use_errno=True)


def run_ns(pid):
    """The CPU time pid has used, in ns: every thread's, those that have ended too. (A sum
    over /proc/PID/task/*/schedstat loses a thread's time when it ends; Wine ends the
    threads of its pool while the program idles, and the idle figure came out below 0.)"""
    clock = ctypes.c_int()
    error = LIBC.clock_getcpuclockid(pid, ctypes.byref(clock))
    if error != 0:
        raise OSError(error, "no CPU clock for pid %d: %s" % (pid, os.strerror(error)))
    return time.clock_gettime_ns(clock.value)


def shares(pids, seconds):
    """% of one core each pid used over the next `seconds`."""
    before = [run_ns(p) for p in pids]
    t0 = time.monotonic_ns()
    time.sleep(seconds)
    after = [run_ns(p) for p in pids]
    t1 = time.monotonic_ns()
    return [100.0 * (a - b) / (t1 - t0) for a, b in zip(after, before)]


def wineserver_pid():
    """The wineserver of the run's prefix (tests/wine/wine-prefix started it)."""
    prefix = os.path.join(wine_panel.WINE_DIR, "prefix").encode()
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/comm" % pid) as f:
                if not f.read().strip().startswith("wineserver"):
                    continue
            with open("/proc/%s/environ" % pid, "rb") as f:
                if b"WINEPREFIX=" + prefix in f.read().split(b"\0"):
                    return int(pid)
        except (FileNotFoundError, ProcessLookupError, PermissionError):
            pass
    return None


def raw_offset():
    """CLOCK_MONOTONIC minus CLOCK_MONOTONIC_RAW, in seconds (the tightest of 20 reads)."""
    best = None
    for _ in range(20):
        before = time.monotonic()
        raw = time.clock_gettime(time.CLOCK_MONOTONIC_RAW)
        after = time.monotonic()
        if best is None or after - before < best[0]:
            best = (after - before, (before + after) / 2 - raw)
    return best[1]


def startup():
    times = []
    for run in range(RUNS):
        with wine_panel.WinePanel() as w:
            w.start()
            times.append((w.shown - w.started) * 1e3)
            note("  run %d: window after %.0f ms" % (run + 1, times[-1]))
            w.key("alt+q")
            w.wait_exit()
    figure("wine_startup_ms", "%.0f" % statistics.median(times), "ms")


def cpu_and_latency():
    with wine_panel.WinePanel() as w:
        sim = w.start_sim("--no-reset", "--timestamps", "--analog", "0")
        w.start()
        server = wineserver_pid()
        pids = [w.app.pid] + ([server] if server else [])
        if server is None:
            note("no wineserver of the prefix found: its figures are left out")
        for pid in pids:
            with open("/proc/%d/comm" % pid) as f:
                note("  measuring pid %d, %s" % (pid, f.read().strip()))
        time.sleep(SETTLE)
        note("disconnected, idle")
        idle = shares(pids, WINDOW)
        figure("wine_cpu_idle_pct", "%.3f" % idle[0], "%")
        if server:
            figure("wine_wineserver_idle_pct", "%.3f" % idle[1], "%")

        w.key("alt+c")
        w.wait_stdout(harness.CONNECTED_LOG)
        harness.wait_until(lambda: sim.frames().count("S") > 5, wine_panel.EVENT_TIMEOUT, "status requests")
        time.sleep(SETTLE)
        note("connected, polling at 9600 baud")
        requests0 = sim.frames().count("S")
        polling = shares(pids, WINDOW)
        note("  %.1f status requests/s at the board meanwhile" % ((sim.frames().count("S") - requests0) / WINDOW))
        figure("wine_cpu_polling_pct", "%.3f" % polling[0], "%")
        if server:
            figure("wine_wineserver_polling_pct", "%.3f" % polling[1], "%")

        offset = raw_offset()
        latencies = []
        for i in range(CHANGES):
            value = 100 + 37 * i
            answer = w.reader.ask("watch %d Analog reading" % value)
            if answer != "watching":
                raise harness.HarnessError("the screen reader cannot watch the number: %r" % answer)
            sim.send("analog %d" % value)
            seen = w.reader.answer("watch", 30).split()  # once it has read the number
            changed = [t for t, e in sim.timed_frames() if e == "# analog %d" % value]
            if seen[0] != "seen" or not changed:
                raise harness.HarnessError("change %d: %r, the board logged %r" % (value, seen, changed))
            latencies.append((float(seen[1]) + offset - changed[-1]) * 1e3)
        note("  latencies (ms): " + " ".join("%.0f" % t for t in latencies))
        figure("wine_display_latency_ms_median", "%.1f" % statistics.median(latencies), "ms")
        figure("wine_display_latency_ms_max", "%.1f" % max(latencies), "ms")
        w.key("alt+q")
        w.wait_exit()


def main():
    wine_panel.required()
    note("start-up of quorel.exe under Wine")
    startup()
    cpu_and_latency()


if __name__ == "__main__":
    main()
