"""Figures of the board shared over MQTT, against a real mosquitto broker on loopback and
uno-sim boards at 9600 baud, with the real quorel (Qt's offscreen platform: no display).

Usage: /usr/bin/python3 bench/mqtt_bench.py BUILD_DIR [PART...]
PART is latency, cpu or panels; without one, every part runs.

  latency  from the board's send of a reply with a new analog value (uno-sim's frame log,
           CLOCK_MONOTONIC) to mosquitto_sub's receipt of the `reading` that shows it
           (its %U wall-clock time, less the wall clock's lead on the monotonic one):
           mqtt_reading_latency_p50_ms, _p99_ms, over READINGS new values
  cpu      the program's CPU while polling (the scheduler's run time of its threads,
           /proc/PID/task/*/schedstat, over a window), with --mqtt and without, in turns: mqtt_cpu_ratio is the mean of the
           turns' with/without
  panels   16 panels, each with its own uno-sim at full line rate, on one broker, for
           PANELS_SECONDS: replies the boards sent and how many of them reached
           `replies` (mqtt_panels_replies_lost counts those of the window that did not,
           the link's own losses included), and whether `replies` is exactly what each
           panel stored, as its --record file has it (mqtt_panels_replies_stored_not_shared:
           0 when every one was)

Standard output gets one figure a line, "name value unit"; progress goes to standard error.
"""

import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "mqtt"))

READINGS = int(os.environ.get("QUOREL_BENCH_READINGS", "300"))
CPU_TURNS = int(os.environ.get("QUOREL_BENCH_CPU_TURNS", "4"))
CPU_SECONDS = float(os.environ.get("QUOREL_BENCH_CPU_SECONDS", "8"))
PANELS = int(os.environ.get("QUOREL_BENCH_PANELS", "16"))
PANELS_SECONDS = float(os.environ.get("QUOREL_BENCH_PANELS_SECONDS", "20"))


def say(*args):
    print(*args, file=sys.stderr, flush=True)


def figure(name, value, unit):
    print("%s %s %s" % (name, value, unit), flush=True)


class World:
    def __init__(self, build):
        self.build = os.path.abspath(build)
        os.environ["UNO_SIM"] = os.path.join(self.build, "sim", "uno-sim")
        os.environ["PATH"] = "/usr/sbin:" + os.environ["PATH"]
        import harness
        from broker import Broker

        self.harness = harness
        self.folder = tempfile.mkdtemp(prefix="quorel-mqtt-bench-")
        self.broker = Broker(self.folder)
        self.broker.start()
        self.sims = []
        self.apps = []

    def sim(self, name):
        s = self.harness.UnoSim(self.folder, name, ["--no-reset", "--log-replies", "--timestamps"])
        self.sims.append(s)
        return s

    def quorel(self, sim, *args, name="q"):
        env = dict(os.environ, QT_QPA_PLATFORM="offscreen", QUOREL_COM5=sim.link)
        out = open(os.path.join(self.folder, name + ".out"), "wb")
        err = open(os.path.join(self.folder, name + ".err"), "wb")
        app = self.harness.spawn([os.path.join(self.build, "quorel"), "--connect"] + list(args), env=env, stdout=out, stderr=err, cwd=self.folder)
        self.apps.append(app)
        return app

    def end(self, app):
        if app.poll() is None:
            app.send_signal(signal.SIGTERM)
            try:
                app.wait(timeout=10)
            except subprocess.TimeoutExpired:
                app.kill()
                app.wait()

    def close(self):
        for app in self.apps:
            self.end(app)
        for s in self.sims:
            s.stop()
        self.broker.close()
        shutil.rmtree(self.folder, ignore_errors=True)


def replies_sent(sim):
    return sim.timed_replies()


def cpu_seconds(pid):
    """The scheduler's run time of every thread of the process (schedstat, ns)."""
    total = 0
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, task)) as f:
                total += int(f.read().split()[0])
        except OSError:
            pass
    return total / 1e9


def latency(w):
    sim = w.sim("lat")
    app = w.quorel(sim, "--mqtt", w.broker.url, "--mqtt-id", "lat")
    out = os.path.join(w.folder, "reading.out")
    sub = w.harness.spawn(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(w.broker.port), "-t", "quorel/lat/reading", "-F", "%U\t%p"], stdout=open(out, "wb"))
    time.sleep(2.0)
    lead = time.time() - time.monotonic()
    values = []
    for i in range(READINGS):
        v = 100 + (i * 7) % 800
        if values and v == values[-1]:
            v += 1
        values.append(v)
        sim.send("analog %d" % v)
        time.sleep(0.05)
    time.sleep(1.0)
    w.end(app)
    w.harness.stop_process(sub)
    # When each value first left the board, and when its reading first came.
    first_sent = {}
    sent = replies_sent(sim)
    received = []
    for line in w.harness.read_text(out).splitlines():
        stamp, _, payload = line.partition("\t")
        m = re.search(r'"analog":(\d+)', payload)
        if m:
            received.append((float(stamp) - lead, int(m.group(1))))
    lat = []
    at = 0
    for v in values:
        while at < len(sent) and sent[at][1][1] != v:
            at += 1
        if at == len(sent):
            break
        t_sent = sent[at][0]
        got = [t for t, a in received if a == v and t >= t_sent - 0.001]
        if got:
            lat.append((got[0] - t_sent) * 1000)
        first_sent[v] = t_sent
    lat.sort()
    say("latency: %d of %d new values seen" % (len(lat), len(values)))
    figure("mqtt_reading_latency_p50_ms", "%.1f" % lat[len(lat) // 2], "ms")
    figure("mqtt_reading_latency_p99_ms", "%.1f" % lat[min(len(lat) - 1, int(len(lat) * 0.99))], "ms")
    figure("mqtt_reading_latency_samples", len(lat), "count")


def cpu(w):
    ratios = []
    for turn in range(CPU_TURNS):
        shares = {}
        for mode in ("off", "on"):
            sim = w.sim("cpu%d%s" % (turn, mode))
            args = ["--mqtt", w.broker.url, "--mqtt-id", "cpu"] if mode == "on" else []
            app = w.quorel(sim, *args, name="cpu%d%s" % (turn, mode))
            time.sleep(2.0)
            c0, t0 = cpu_seconds(app.pid), time.monotonic()
            time.sleep(CPU_SECONDS)
            c1, t1 = cpu_seconds(app.pid), time.monotonic()
            shares[mode] = (c1 - c0) / (t1 - t0)
            w.end(app)
            sim.stop()
        say("cpu turn %d: without %.2f%%, with %.2f%% of a core" % (turn, shares["off"] * 100, shares["on"] * 100))
        ratios.append(shares["on"] / shares["off"])
    figure("mqtt_cpu_ratio", "%.2f" % statistics.mean(ratios), "x")
    figure("mqtt_cpu_ratio_max", "%.2f" % max(ratios), "x")


def panels(w):
    import broker as b

    sub = w.broker.subscribe("quorel/+/replies", "panels")
    pairs = []
    for i in range(PANELS):
        sim = w.sim("p%d" % i)
        record = os.path.join(w.folder, "p%d.csv" % i)
        pairs.append((sim, w.quorel(sim, "--mqtt", w.broker.url, "--mqtt-id", "p%d" % i, "--record", record, name="p%d" % i)))
    time.sleep(1.0)
    start = time.monotonic()
    # Every board's potentiometer turning, so that its replies differ and their order shows.
    n = 0
    while time.monotonic() < start + PANELS_SECONDS:
        for sim, _ in pairs:
            sim.send("analog %d" % (n % 1024))
        n += 1
        time.sleep(0.01)
    stop = time.monotonic()
    for _, app in pairs:
        w.end(app)
    time.sleep(1.0)
    sent_all = lost_all = stored_all = unshared_all = 0
    for i, (sim, _) in enumerate(pairs):
        shared = b.reply_rows(sub.payloads("quorel/p%d/replies" % i))
        # What the panel stored, as its recording has it: all of it must be on `replies`.
        with open(os.path.join(w.folder, "p%d.csv" % i)) as f:
            stored = b.reply_rows(["\n".join(r for r in f.read().split("\n")[1:] if ",reply," in r)])
        stored_all += len(stored)
        unshared_all += 0 if stored == shared else max(1, abs(len(stored) - len(shared)))
        sent = replies_sent(sim)
        window = [r for t, r in sent if start <= t <= stop]
        # Each reply of the window must be on `replies`, in order.
        at, found = 0, 0
        for r in window:
            while at < len(shared) and shared[at] != r:
                at += 1
            if at < len(shared):
                found += 1
                at += 1
        sent_all += len(window)
        lost_all += len(window) - found
    figure("mqtt_panels", PANELS, "count")
    figure("mqtt_panels_replies_sent", sent_all, "count")
    figure("mqtt_panels_replies_per_s_each", "%.1f" % (sent_all / PANELS / (stop - start)), "1/s")
    figure("mqtt_panels_replies_lost", lost_all, "count")
    figure("mqtt_panels_replies_stored", stored_all, "count")
    figure("mqtt_panels_replies_stored_not_shared", unshared_all, "count")


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    chosen = sys.argv[2:] or ["latency", "cpu", "panels"]
    w = World(sys.argv[1])
    try:
        for part in chosen:
            say("== %s" % part)
            {"latency": latency, "cpu": cpu, "panels": panels}[part](w)
    finally:
        w.close()


if __name__ == "__main__":
    main()
