"""libmosquitto as the Windows program links it (cross-built from Debian's source package
by scripts/build-mosquitto-windows, static, with OpenSSL when built with TLS), under Wine:
mqtt_publish.exe publishes to a real mosquitto broker on the Linux side, on 127.0.0.1,
and mosquitto_sub receives the message, byte for byte; over TLS it takes the broker only
with a certificate from the CA it was given, for the host it connected to.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import wine_broker  # noqa: E402
import harness  # noqa: E402

WINE_RUN = os.environ.get("WINE_RUN", "")
WINE_DIR = os.environ.get("QUOREL_WINE_DIR", "")
PUBLISH = os.environ.get("MQTT_PUBLISH_EXE", "")
# Whether the library was built with TLS (the build's QUOREL_MOSQUITTO_TLS): ON or OFF.
TLS_BUILT = os.environ.get("QUOREL_MOSQUITTO_TLS", "")
TLS = TLS_BUILT == "ON"
# A bound on one run, generous for Wine on a loaded machine; not a speed requirement.
RUN_TIMEOUT = 120
# A reply row as the panel shares them (ASCII: a Windows program gets its arguments in
# the ANSI code page).
MESSAGE = "2027-01-05T04:52:00.125Z,612,Left,1,0,1,0"


def windows_path(path):
    done = subprocess.run([WINE_RUN, WINE_DIR, "winepath.exe", "-w", path], capture_output=True, timeout=60)
    return done.stdout.decode().strip()


class PublishUnderWine(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        for name, value in (("MQTT_PUBLISH_EXE", PUBLISH), ("WINE_RUN", WINE_RUN), ("QUOREL_WINE_DIR", WINE_DIR)):
            if not value:
                raise RuntimeError("%s is not set (ctest sets it)" % name)
        # Neither: the build lost track of what it linked, and the TLS cases would be left
        # out unseen.
        if TLS_BUILT not in ("ON", "OFF"):
            raise RuntimeError("QUOREL_MOSQUITTO_TLS is %r, not ON or OFF (cmake/mosquitto.cmake sets it)" % TLS_BUILT)
        cls.folder = tempfile.mkdtemp(prefix="mqtt-", dir=os.path.join(WINE_DIR, "run"))
        cls.broker = wine_broker.Broker(cls.folder)

    @classmethod
    def tearDownClass(cls):
        cls.broker.close()
        shutil.rmtree(cls.folder, ignore_errors=True)

    def publish(self, host, port, topic, ca=None):
        args = [WINE_RUN, WINE_DIR, PUBLISH, host, str(port), topic, MESSAGE]
        if ca == "-":
            args.append(ca)
        elif ca:
            args.append(windows_path(ca))
        try:
            done = subprocess.run(args, stdin=subprocess.DEVNULL, capture_output=True, timeout=RUN_TIMEOUT)
        except subprocess.TimeoutExpired:
            self.fail("mqtt_publish.exe still ran after %d s: the panel's sharing would hang" % RUN_TIMEOUT)
        return done.returncode, done.stderr.decode(errors="replace").replace("\r\n", "\n")

    def test_a_message_reaches_the_broker_or_is_refused(self):
        b = self.broker
        # name, port, CA, whether it is delivered, what its error says if not, what the user
        # would see go wrong
        cases = [
            ("plain MQTT", b.port, None, True, None,
             "the Windows program's readings never reach an mqtt:// broker"),
        ]
        if TLS:
            cases += [
                ("TLS with the broker's CA", b.tls_port, b.ca, True, None,
                 "the Windows program cannot share over mqtts://"),
                ("TLS with another CA", b.tls_port, b.other_ca, False, "certificate verify failed",
                 "the Windows program shares with a broker whose certificate nobody it trusts signed"),
                ("TLS with the system's certificates", b.tls_port, "-", False, "certificate verify failed",
                 "the Windows program trusts a broker no certificate of the system's vouches for"),
                ("TLS, a certificate for another host", b.wrong_name_port, b.ca, False, "certificate verify failed",
                 "the Windows program shares with a broker that holds another host's certificate"),
            ]
        for i, (name, port, ca, delivered, error, fault) in enumerate(cases):
            with self.subTest(name):
                topic = "quorel/wine-test/%d/replies" % i
                sub = b.subscribe(topic, "sub%d" % i)
                status, err = self.publish("127.0.0.1", port, topic, ca)
                if delivered:
                    self.assertEqual(status, 0, "%s: mqtt_publish.exe failed:\n%s" % (fault, err))
                else:
                    self.assertEqual(status, 1, "%s: mqtt_publish.exe ended with %d:\n%s" % (fault, status, err))
                    self.assertIn(error, err, "%s: it did not say why:\n%s" % (fault, err))
                    # What the subscriber gets next shows that nothing came before it.
                    b.publish(topic, "marker")
                sub.wait(lambda m: m, "a message on %s" % topic)
                time.sleep(0.2)
                got = sub.messages()
                self.assertEqual(got, [(topic, MESSAGE if delivered else "marker")],
                                 "%s (the broker's log ends:\n%s)" % (fault, harness.read_text(b.log)[-1500:]))
        if not TLS:
            print("libmosquitto was built without TLS: the Windows program has no mqtts://")

    def test_no_broker_is_one_clear_failure(self):
        port = wine_broker.free_port()
        status, err = self.publish("127.0.0.1", port, "quorel/wine-test/none")
        self.assertEqual(status, 1, "a publish with no broker on port %d did not fail with status 1:\n%s"
                         % (port, err))
        self.assertIn("mqtt_publish: ", err, "mqtt_publish.exe did not say why it failed")


if __name__ == "__main__":
    unittest.main(verbosity=2)
