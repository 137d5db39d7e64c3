"""The board shared over MQTT by the Windows program: the real quorel.exe under Wine with
--connect and --mqtt, uno-sim on COM5 (its frame log is the oracle), a real mosquitto
broker on the Linux side, on 127.0.0.1, and mosquitto_sub / mosquitto_pub as the other
side. The cases of tests/mqtt/test_share.py that matter for the port: the status with its
last word, every reply in order and none made up, the reading, commands reaching the
board only with --mqtt-commands, and mqtts:// with the broker's CA and with another."""

import json
import os
import subprocess
import sys
import time
import unittest

import wine_panel
from wine_panel import WinePanel, wine_env
import harness
from harness import commands, frames_since_open

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "mqtt"))
from broker import Broker, reply_rows  # noqa: E402
from test_share import align, replies_sent  # noqa: E402
import wine_broker  # noqa: E402

TOPICS = "quorel/com5/"


class SharingPanel(WinePanel):
    """quorel.exe started with options of the test's."""

    def start_with(self, args):
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            self.started = time.monotonic()
            self.app = harness.spawn([wine_panel.WINE_RUN, wine_panel.WINE_DIR, wine_panel.QUOREL] + list(args),
                                     stdout=out, stderr=err, env=wine_env(), cwd=os.path.dirname(wine_panel.QUOREL))
        self.wait_for_panel()
        return self


class ShareUnderWine(harness.PanelTest):
    def start(self, *args):
        wine_panel.required()
        w = SharingPanel(self)
        broker = Broker(w.folder)
        self.addCleanup(broker.close)
        broker.start()
        sub = broker.subscribe("quorel/#")
        sim = w.start_sim("--no-reset", "--log-replies", "--timestamps")
        w.start_with(["--connect", "--mqtt", broker.url] + list(args))
        sub.wait(lambda m: (TOPICS + "status", "online") in m, "quorel.exe saying `online` on the broker")
        sim.wait_for_frames(lambda f: commands(frames_since_open(f), "A"), "the connect's PWM value")
        return w, sim, broker, sub

    def quit_panel(self, w):
        w.key("alt+q")
        try:
            status = w.wait_exit()
        except harness.HarnessError:
            # Wine holds a crashed program open for its debugger: say so, not just "still running".
            crash = [line for line in w.stderr().splitlines() if "Unhandled" in line]
            if crash:
                self.fail("quorel.exe crashed at Quit (sharing with --mqtt): %s" % crash[0])
            raise
        self.assertEqual(status, 0, "quorel.exe's exit status after Quit")

    def quit(self, w, sub):
        self.quit_panel(w)
        sub.wait(lambda m: m and m[-1] == (TOPICS + "status", "offline"),
                 "`offline` on the broker as quorel.exe's last word after Quit")

    def assertCleanStderr(self, w):
        self.assertEqual(harness.foreign_stderr_lines(w.stderr()), [],
                         "standard error has lines that are not the program's own")

    def test_every_reply_and_the_reading_reach_the_broker(self):
        w, sim, broker, sub = self.start()
        # The reading follows the potentiometer, the keys and the status lines.
        cases = [
            ("analog 700", {"analog": 700}),
            ("button left", {"key": "Left"}),
            ("status 5", {"status": [1, 0, 1, 0]}),
            ("button none", {"key": None}),
            ("analog 3", {"analog": 3}),
        ]
        for line, want in cases:
            sim.send(line)

            def seen(m, want=want):
                readings = [json.loads(p) for t, p in m if t == TOPICS + "reading"]
                return readings and all(readings[-1].get(k) == v for k, v in want.items())

            sub.wait(seen, "the reading on the broker after %r showing %r" % (line, want))
        for i in range(40):
            sim.send("analog %d" % ((i * 37) % 1024))
            time.sleep(0.03)
        self.quit(w, sub)
        self.assertCleanStderr(w)
        shared = reply_rows(sub.payloads(TOPICS + "replies"))
        sent = replies_sent(sim)
        align(self, shared, sent, "replies from quorel.exe")
        print("replies the board sent %d, on `replies` %d" % (len(sent), len(shared)))
        # Only what the link itself cannot tell whole is left out: a few at most.
        self.assertLessEqual(len(sent) - len(shared), 2 + len(sent) // 100,
                             "replies the board sent under Wine did not reach the broker")

    def test_commands_reach_the_board_only_when_allowed(self):
        # name, options, whether the board gets the commands
        cases = [
            ("with --mqtt-commands", ["--mqtt-commands"], True),
            ("without it", [], False),
        ]
        for name, args, allowed in cases:
            with self.subTest(name):
                w, sim, broker, sub = self.start(*args)
                before = len(commands(sim.frames()))
                broker.publish(TOPICS + "set/output/2", "1")
                broker.publish(TOPICS + "set/pwm", "200")
                if allowed:
                    sim.wait_for_frames(lambda f: len(commands(f)) >= before + 2, "the commands from the broker")
                    self.assertEqual(commands(sim.frames())[before:before + 2], ["B 02", "A c8"],
                                     "output 2 and PWM 200 from the broker did not reach the board in order")
                    self.assertEqual(w.control("Flip output 2")["checked"], True,
                                     "the panel does not show output 2 switched on from the broker")
                else:
                    try:
                        sub.wait(lambda m: any(t == TOPICS + "error" for t, _ in m), "")
                        said = True
                    except harness.HarnessError:
                        said = False
                    time.sleep(1.0)
                    self.assertEqual([c for c in commands(sim.frames())[before:] if c[0] in "AB"], [],
                                     "commands from the broker reached the board without --mqtt-commands")
                    self.assertTrue(said, "quorel.exe did not say on `error` that it takes no commands")
                    self.assertEqual(w.control("Flip output 2")["checked"], False,
                                     "the panel shows output 2 switched on by the broker without --mqtt-commands")
                self.quit(w, sub)
                w.end()

    def test_tls_with_the_brokers_ca_connects_and_another_ca_is_refused(self):
        wine_panel.required()
        folder = SharingPanel(self).folder
        broker = wine_broker.Broker(folder)
        self.addCleanup(broker.close)
        url = "mqtts://127.0.0.1:%d" % broker.tls_port
        # CA file, what the panel's MQTT line must show, what the user would see go wrong
        cases = [
            (broker.ca, lambda t: t == "MQTT: connected to 127.0.0.1:%d" % broker.tls_port,
             "quorel.exe on Windows does not reach a broker over mqtts:// with its CA"),
            (broker.other_ca, lambda t: t.startswith("MQTT: reconnecting") and "certificate verify failed" in t,
             "quorel.exe on Windows does not refuse a broker whose certificate another CA signed"),
        ]
        for ca, shows, fault in cases:
            with self.subTest(os.path.basename(ca)):
                w = SharingPanel(self)
                done = subprocess.run([wine_panel.WINE_RUN, wine_panel.WINE_DIR, "winepath.exe", "-w", ca],
                                      capture_output=True, timeout=60)
                w.start_with(["--mqtt", url, "--mqtt-ca", done.stdout.decode().strip()])
                seen = []

                def shown():
                    seen[:] = [w.control("MQTT state")["text"] or ""]
                    return shows(seen[0])

                try:
                    harness.wait_until(shown, wine_panel.EVENT_TIMEOUT, "the MQTT line")
                except harness.HarnessError:
                    self.fail("%s: the MQTT line shows %r" % (fault, seen[0] if seen else None))
                self.quit_panel(w)
                w.end()


if __name__ == "__main__":
    unittest.main(verbosity=2)
