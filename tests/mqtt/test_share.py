"""The board shared over MQTT, end to end: the real program under Xvfb with --connect and
--mqtt, uno-sim as the board (its frame log is the oracle), a real mosquitto broker the
test starts, and mosquitto_sub / mosquitto_pub as the other side."""

import json
import os
import signal
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))

import harness  # noqa: E402
from broker import Broker, reply_rows  # noqa: E402
from harness import commands  # noqa: E402


def replies_sent(sim):
    return [reply for _, reply in sim.timed_replies()]


def timed_replies_sent(sim):
    return sim.timed_replies()


def align(test, shared, sent, what):
    """Each shared reply must be the board's next one (some may be left out, none made
    up, none out of order); returns their places in `sent`."""
    at, places = 0, []
    for i, reply in enumerate(shared):
        while at < len(sent) and sent[at] != reply:
            at += 1
        test.assertLess(at, len(sent), "%s: reply %d %r on `replies` is no reply the board sent next" % (what, i, reply))
        places.append(at)
        at += 1
    return places


class Sharing(harness.PanelTest):
    def start(self, *args, sim_args=(), broker_extra="", env=None, h=None):
        h = h or self.harness()
        broker = Broker(h.folder, broker_extra)
        self.addCleanup(broker.close)
        broker.start()
        sub = broker.subscribe("quorel/#")
        h.start_display()
        sim = h.start_sim("--no-reset", "--log-replies", "--timestamps", *sim_args)
        h.start_quorel(com={5: sim.link}, args=["--connect", "--mqtt", broker.url] + list(args), env=env)
        return h, sim, broker, sub

    def wait_connected(self, h):
        return h.wait_control("MQTT state", lambda c: (c["text"] or "").startswith("MQTT: connected to 127.0.0.1:"), "the panel connected to the broker")

    def quit(self, h):
        h.click("Quit")
        self.assertEqual(h.wait_exit(), 0)
        h._stop_agent()  # the next start of the program brings its own

    def test_every_reply_arrives_in_order_none_made_up_and_status_says_online_then_offline(self):
        h = self.harness()
        record = os.path.join(h.folder, "run.csv")
        h, sim, broker, sub = self.start("--record", record, h=h)
        self.wait_connected(h)
        sub.wait(lambda m: ("quorel/com5/status", "online") in m, "status online")
        sim.wait_for_frames(lambda f: commands(f, "A"), "the connect's PWM value")
        for i in range(60):
            sim.send("analog %d" % ((i * 37) % 1024))
            if i % 10 == 3:
                sim.send("status %d" % (i % 16))
            time.sleep(0.03)
        self.quit(h)
        sub.wait(lambda m: m[-1] == ("quorel/com5/status", "offline"), "status offline after Quit, as the last message")
        self.assertCleanStderr(h)

        shared = reply_rows(sub.payloads("quorel/com5/replies"))
        sent = replies_sent(sim)
        align(self, shared, sent, "replies")
        # Exactly what the poller stored, as the recording beside it has it: none twice,
        # none left out.
        with open(record) as f:
            recorded = reply_rows(["\n".join(r for r in f.read().split("\n")[1:] if ",reply," in r)])
        self.assertEqual(len(shared), len(recorded), "`replies` and the recording differ in their number of replies")
        self.assertEqual(shared, recorded, "`replies` is not the replies the panel stored")
        print("replies the board sent %d, on `replies` %d" % (len(sent), len(shared)))
        # Only what the link itself cannot tell whole is left out: a few at most.
        self.assertLessEqual(len(sent) - len(shared), 2 + len(sent) // 100, "replies the board sent did not reach the broker")

    def test_reading_follows_the_potentiometer_keys_and_status(self):
        h, sim, broker, sub = self.start()
        self.wait_connected(h)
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
                readings = [json.loads(p) for t, p in m if t == "quorel/com5/reading"]
                return readings and all(readings[-1].get(k) == v for k, v in want.items())

            sub.wait(seen, "reading after %r shows %r" % (line, want))
        last = json.loads(sub.payloads("quorel/com5/reading")[-1])
        self.assertEqual(sorted(last), ["analog", "key", "status", "time"])
        self.assertRegex(last["time"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
        # Retained: a newcomer gets the newest reading at once.
        late = broker.subscribe("quorel/com5/reading", "late")
        late.wait(lambda m: m and json.loads(m[-1][1])["analog"] == 3, "the retained reading for a late subscriber")
        self.quit(h)

    def test_commands_reach_the_board_in_order_and_show_on_the_panel(self):
        h, sim, broker, sub = self.start("--mqtt-commands")
        self.wait_connected(h)
        sim.wait_for_frames(lambda f: commands(f, "A"), "the connect's PWM value")
        before = len(commands(sim.frames()))
        sent = [
            ("set/output/2", "1"),
            ("set/pwm", "200"),
            ("set/output/4", "1"),
            ("set/top", "Hello"),
            ("set/bottom", 'say "hi"'),
            ("set/output/2", "0"),
        ]
        for topic, payload in sent:
            broker.publish("quorel/com5/" + topic, payload)
        frames = sim.wait_for_frames(lambda f: len(commands(f)) >= before + 8, "the commands from the broker on the board")
        time.sleep(0.3)
        frames = sim.frames()
        got = commands(frames)[before:]
        self.assertEqual(got[0], "B 02")
        self.assertEqual(got[1], "A c8")
        self.assertEqual(got[2], "B 0a")
        # set/top sends both lines, as the panel's Return does, and so does set/bottom.
        self.assertEqual(got[3][:2], "T ")
        self.assertEqual(bytes.fromhex(got[3][2:].replace(" ", "")).split(b"\0")[0], b"Hello")
        self.assertEqual(got[4][:2], "U ")
        self.assertEqual(got[5][:2], "T ")
        self.assertEqual(bytes.fromhex(got[6][2:].replace(" ", "")).split(b"\0")[0], b'say "hi"')
        self.assertEqual(got[7:], ["B 08"], "the last output command, and nothing after it")

        h.wait_control("Flip output 4", lambda c: "checked" in c["states"], "output 4 on, as set over MQTT")
        self.assertNotIn("checked", h.control("Flip output 2")["states"], "output 2 back off on the panel")
        h.wait_control("Top LCD line", lambda c: c["text"] == "Hello", "the top line set over MQTT")
        h.wait_control("Bottom LCD line", lambda c: c["text"] == 'say "hi"', "the bottom line set over MQTT")
        h.wait_control("PWM value", lambda c: str(c.get("value")).split(".")[0] == "200", "PWM 200 on the panel")

        def outputs_now(m):
            out = [json.loads(p) for t, p in m if t == "quorel/com5/outputs"]
            return out and out[-1] == {"outputs": [0, 0, 0, 1], "pwm": 200, "top": "Hello", "bottom": 'say "hi"'}

        sub.wait(outputs_now, "`outputs` says what the panel sent")
        self.assertEqual(sub.payloads("quorel/com5/error"), [], "a good command was refused")
        self.quit(h)
        self.assertCleanStderr(h)

    def test_without_mqtt_commands_a_set_does_nothing_and_is_said_once(self):
        h, sim, broker, sub = self.start()
        self.wait_connected(h)
        sim.wait_for_frames(lambda f: commands(f, "A"), "the connect's PWM value")
        before = commands(sim.frames())
        for _ in range(3):
            broker.publish("quorel/com5/set/pwm", "9")
            broker.publish("quorel/com5/set/output/1", "1")
        sub.wait(lambda m: any(t == "quorel/com5/error" for t, _ in m), "a message on `error`")
        time.sleep(1.0)
        self.assertEqual(commands(sim.frames()), before, "a command reached the board without --mqtt-commands")
        errors = sub.payloads("quorel/com5/error")
        self.assertEqual(len(errors), 1, "said more than once: %r" % errors)
        self.assertIn("--mqtt-commands", errors[0])
        said = [line for line in h.stderr().splitlines() if "--mqtt-commands" in line]
        self.assertEqual(len(said), 1, "standard error: %r" % h.stderr())
        self.assertNotIn("checked", h.control("Flip output 1")["states"])
        self.quit(h)

    def test_bad_payloads_are_refused_one_line_each_and_nothing_reaches_the_board(self):
        h, sim, broker, sub = self.start("--mqtt-commands")
        self.wait_connected(h)
        sim.wait_for_frames(lambda f: commands(f, "A"), "the connect's PWM value")
        before = commands(sim.frames())
        cases = [
            ("set/output/0", "1", "outputs are 1 to 4"),
            ("set/output/5", "1", "outputs are 1 to 4"),
            ("set/output/12", "1", "outputs are 1 to 4"),
            ("set/output/1", "2", "takes 0 or 1"),
            ("set/output/1", "on", "takes 0 or 1"),
            ("set/output/1", "", "takes 0 or 1"),
            ("set/pwm", "256", "0 to 255"),
            ("set/pwm", "-1", "0 to 255"),
            ("set/pwm", "12a", "0 to 255"),
            ("set/pwm", "0x10", "0 to 255"),
            ("set/pwm", " 5", "0 to 255"),
            ("set/pwm", "", "0 to 255"),
            ("set/top", "seventeen chars!!", "at most 16"),
            ("set/top", "tab\there", "printable ASCII"),
            ("set/bottom", "caf\u00e9", "printable ASCII"),
            ("set/bottom", "x" * 5000, "too long"),
            ("set/reboot", "1", "no such command"),
            ("set/output", "1", "no such command"),
        ]
        for topic, payload, _ in cases:
            broker.publish("quorel/com5/" + topic, payload)
        errors = sub.wait(lambda m: len([1 for t, _ in m if t == "quorel/com5/error"]) >= len(cases), "one error per bad command")
        errors = [p for t, p in errors if t == "quorel/com5/error"]
        for (topic, payload, why), error in zip(cases, errors):
            self.assertTrue(error.startswith(topic + " "), "the error names %s: %r" % (topic, error))
            self.assertIn(why, error, "%s %r" % (topic, payload[:20]))
        time.sleep(0.5)
        self.assertEqual(len(sub.payloads("quorel/com5/error")), len(cases), "more errors than bad commands")
        self.assertEqual(commands(sim.frames()), before, "a bad command reached the board")
        lines = [line for line in h.stderr().splitlines() if "refused" in line]
        self.assertEqual(len(lines), len(cases), "one line on standard error per bad command: %r" % lines)
        self.quit(h)
        self.assertCleanStderr(h)

    def test_a_command_while_the_board_is_not_connected_is_refused(self):
        h = self.harness()
        broker = Broker(h.folder)
        self.addCleanup(broker.close)
        broker.start()
        sub = broker.subscribe("quorel/#")
        h.start_display()
        sim = h.start_sim("--no-reset")
        h.start_quorel(com={5: sim.link}, args=["--mqtt", broker.url, "--mqtt-commands"])
        self.wait_connected(h)
        broker.publish("quorel/com5/set/output/3", "1")
        errors = sub.wait(lambda m: any(t == "quorel/com5/error" for t, _ in m), "a message on `error`")
        self.assertEqual([p for t, p in errors if t == "quorel/com5/error"], ['set/output/3 "1" refused: the panel is not connected to the board'])
        self.assertEqual(commands(sim.frames()), [], "a command went to a board the panel is not connected to")
        self.assertNotIn("checked", h.control("Flip output 3")["states"], "the panel shows an output it did not send")
        self.quit(h)
        self.assertCleanStderr(h)

    def test_an_id_cannot_reach_outside_its_topics(self):
        cases = [
            ("bench/2", "bench_2"),
            ("+", "_"),
            ("#", "_"),
            ("a b", "a_b"),
            ("../x", ".._x"),
            ("lab-uno_7.b", "lab-uno_7.b"),
            ("x" * 80, "x" * 64),
        ]
        h = self.harness()
        broker = Broker(h.folder)
        self.addCleanup(broker.close)
        broker.start()
        h.start_display()
        for given, safe in cases:
            sub = broker.subscribe("#", "id%d" % len(broker.subs))
            h.start_quorel(args=["--mqtt", broker.url, "--mqtt-id", given])
            sub.wait(lambda m: ("quorel/%s/status" % safe, "online") in m, "status of id %r under quorel/%s/" % (given, safe))
            self.quit(h)
            sub.wait(lambda m: ("quorel/%s/status" % safe, "offline") in m, "offline for %r" % given)
            outside = [t for t, _ in sub.messages() if not t.startswith("quorel/%s/" % safe) and not t.startswith("fixture/")]
            # Retained messages of an earlier case come back to a new subscriber.
            outside = [t for t in outside if not any(t.startswith("quorel/%s/" % s) for _, s in cases)]
            self.assertEqual(outside, [], "id %r published outside quorel/%s/" % (given, safe))
            if given != safe and len(given) <= 64:
                self.assertIn('the topics use "%s"' % safe, h.stderr())
            sub.stop()

    def test_the_broker_killed_and_started_again(self):
        h, sim, broker, sub = self.start()
        self.wait_connected(h)
        sub.wait(lambda m: ("quorel/com5/status", "online") in m, "status online")
        time.sleep(0.5)
        sub.stop()
        broker.stop(kill=True)
        killed = time.monotonic()
        h.wait_control("MQTT state", lambda c: (c["text"] or "").startswith("MQTT: reconnecting"), "the panel says it is reconnecting")
        for i in range(40):
            sim.send("analog %d" % (i * 20))
            time.sleep(0.05)
        broker.start()
        again = broker.subscribe("quorel/#", "again")
        back = time.monotonic()
        self.wait_connected(h)
        again.wait(lambda m: ("quorel/com5/status", "online") in m, "status online again after the restart")
        time.sleep(1.0)
        self.quit(h)
        # The board was polled all along: no gap in its replies while the broker was away.
        times = [t for t, _ in timed_replies_sent(sim) if killed <= t <= back]
        gaps = [b - a for a, b in zip(times, times[1:])]
        self.assertTrue(times, "no replies at all while the broker was away")
        self.assertLess(max(gaps), 0.25, "polling paused %.3f s while the broker was away" % max(gaps))
        # What was queued while the broker was away arrives after it: every reply from
        # just after the kill on, in order, none made up.
        sent = timed_replies_sent(sim)
        after = [r for t, r in sent if t >= killed + 0.2]
        shared = reply_rows(again.payloads("quorel/com5/replies"))
        places = align(self, shared, [r for _, r in sent], "replies after the restart")
        self.assertTrue(places)
        first_after = len(sent) - len(after)
        covered = [p for p in places if p >= first_after]
        self.assertGreaterEqual(len(covered), len(after) - 2 - len(after) // 100,
                                "replies read while the broker was away did not arrive after it came back")
        self.assertIn("quorel: MQTT: reconnecting", h.stderr())

    def test_the_last_will_says_offline_when_the_panel_dies(self):
        h, sim, broker, sub = self.start()
        self.wait_connected(h)
        sub.wait(lambda m: ("quorel/com5/status", "online") in m, "status online")
        h.app.send_signal(signal.SIGKILL)
        h.app.wait(timeout=10)
        sub.wait(lambda m: m[-1] == ("quorel/com5/status", "offline"), "the broker's last will: offline")
        late = broker.subscribe("quorel/com5/status", "late")
        late.wait(lambda m: m == [("quorel/com5/status", "offline")], "offline retained for a newcomer")

    def test_a_refused_login_shows_and_the_right_one_connects(self):
        h = self.harness()
        pwfile = os.path.join(h.folder, "passwords")
        open(pwfile, "w").close()
        import subprocess

        subprocess.run(["mosquitto_passwd", "-b", pwfile, "panel", "right horse"], check=True)
        os.chmod(pwfile, 0o600)
        broker = Broker(h.folder, "allow_anonymous false\npassword_file %s\n" % pwfile)
        self.addCleanup(broker.close)
        broker.start()
        h.start_display()
        secret = os.path.join(h.folder, "secret")
        with open(secret, "w") as f:
            f.write("right horse\n")
        cases = [
            ([], {"QUOREL_MQTT_PASSWORD": "wrong"}, "MQTT: refused: Connection Refused: not authorised."),
            (["--mqtt-user", "panel"], {"QUOREL_MQTT_PASSWORD": "wrong"}, "MQTT: refused: Connection Refused: not authorised."),
            (["--mqtt-user", "panel"], {"QUOREL_MQTT_PASSWORD": "right horse"}, "MQTT: connected to 127.0.0.1:%d" % broker.port),
            (["--mqtt-user", "panel", "--mqtt-password-file", secret], {}, "MQTT: connected to 127.0.0.1:%d" % broker.port),
        ]
        for args, env, line in cases:
            h.start_quorel(args=["--mqtt", broker.url] + args, env=env)
            h.wait_control("MQTT state", lambda c: c["text"] == line, "%s with %r" % (line, args))
            with open("/proc/%d/cmdline" % h.app.pid, "rb") as f:
                self.assertNotIn(b"horse", f.read(), "the password is in the process list")
            self.quit(h)
            self.assertNotIn("horse", h.stderr() + h.stdout(), "the password was logged")

    def test_tls_with_the_brokers_ca_connects_and_another_ca_is_refused(self):
        import subprocess

        h = self.harness()
        d = h.folder
        log = open(os.path.join(d, "openssl.log"), "ab")

        def openssl(*args):
            subprocess.run(["openssl"] + list(args), check=True, stdout=log, stderr=log)

        openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=quorel-test-ca", "-keyout", d + "/ca.key", "-out", d + "/ca.crt")
        openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=other-ca", "-keyout", d + "/other.key", "-out", d + "/other.crt")
        openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost", "-keyout", d + "/server.key", "-out", d + "/server.csr")
        with open(d + "/san.ext", "w") as f:
            f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\n")
        openssl("x509", "-req", "-in", d + "/server.csr", "-CA", d + "/ca.crt", "-CAkey", d + "/ca.key", "-CAcreateserial", "-days", "2", "-extfile", d + "/san.ext", "-out", d + "/server.crt")
        broker = Broker(d, "allow_anonymous true\ncafile %s/ca.crt\ncertfile %s/server.crt\nkeyfile %s/server.key\n" % (d, d, d))
        self.addCleanup(broker.close)
        broker.start()
        h.start_display()
        url = "mqtts://localhost:%d" % broker.port
        cases = [
            (d + "/ca.crt", lambda t: t == "MQTT: connected to localhost:%d" % broker.port),
            (d + "/other.crt", lambda t: t.startswith("MQTT: reconnecting") and "certificate verify failed" in t),
        ]
        for ca, shows in cases:
            h.start_quorel(args=["--mqtt", url, "--mqtt-ca", ca])
            h.wait_control("MQTT state", lambda c: shows(c["text"] or ""), "the MQTT line with CA %s" % os.path.basename(ca))
            self.quit(h)

    def test_options_that_do_not_fit_end_the_program_with_a_message(self):
        h = self.harness()
        h.start_display()
        cases = [
            (["--mqtt", "http://localhost"], "not a broker URL"),
            (["--mqtt", "mqtt://u:p@localhost"], "not a broker URL"),
            (["--mqtt-id", "x"], "--mqtt-id needs --mqtt URL"),
            (["--mqtt-commands"], "--mqtt-commands needs --mqtt URL"),
            (["--mqtt", "mqtt://localhost", "--mqtt-ca", "/nonexistent.crt"], "not a broker URL"),
            (["--mqtt", "mqtts://localhost", "--mqtt-ca", "/nonexistent.crt"], "cannot be read"),
            (["--mqtt", "mqtt://localhost", "--mqtt-user", "u", "--mqtt-password-file", "/nonexistent"], "cannot be read"),
        ]
        for args, said in cases:
            h.start_quorel(args=args, wait_for_window=False)
            self.assertEqual(h.wait_exit(), 2, "%r" % args)
            self.assertIn(said, h.stderr(), "%r" % args)
            self.assertEqual(h.stdout(), "", "%r" % args)
            self.assertCleanStderr(h)

    def test_the_settings_file_shares_the_board_and_the_command_line_wins(self):
        # A panel that runs unattended, its broker and board name in the settings file
        # (the harness's XDG_CONFIG_HOME); the panel's own command line says nothing.
        h = self.harness()
        broker = Broker(h.folder)
        self.addCleanup(broker.close)
        broker.start()
        h.start_display()
        settings = os.path.join(h.base_env["XDG_CONFIG_HOME"], "quorel", "quorel.conf")
        os.makedirs(os.path.dirname(settings), exist_ok=True)
        with open(settings, "w") as f:
            f.write("# the bench panel\nmqtt = %s\nmqtt-id = from-file\n" % broker.url)
        for case, args, board in [("from the file", [], "from-file"),
                                  ("the command line's --mqtt-id wins", ["--mqtt-id", "typed"], "typed")]:
            with self.subTest(case):
                sub = broker.subscribe("quorel/#", "settings%d" % len(broker.subs))
                h.start_quorel(args=args)
                sub.wait(lambda m: ("quorel/%s/status" % board, "online") in m,
                         "the panel shared the board as %r with the broker the settings file names" % board)
                self.quit(h)
                sub.stop()
        self.assertCleanStderr(h)


if __name__ == "__main__":
    unittest.main()
