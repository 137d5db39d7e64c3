"""A real mosquitto broker for one test, on 127.0.0.1 and a port nobody else uses, with a
configuration file the test writes; mosquitto_sub and mosquitto_pub as the other side.
(The same as broker.h, for the tests of the real program.)"""

import getpass
import os
import shutil
import socket
import subprocess
import time

import harness


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def port_open(port):
    with socket.socket() as s:
        s.settimeout(0.2)
        return s.connect_ex(("127.0.0.1", port)) == 0


def mosquitto():
    return shutil.which("mosquitto") or shutil.which("mosquitto", path="/usr/sbin:/sbin")


class Broker:
    def __init__(self, folder, extra=""):
        self.folder = folder
        self.port = free_port()
        self.extra = extra
        self.proc = None
        self.subs = []
        self.log = os.path.join(folder, "broker.log")

    @property
    def url(self):
        return "mqtt://127.0.0.1:%d" % self.port

    def start(self):
        conf = os.path.join(self.folder, "broker.conf")
        with open(conf, "w") as f:
            # As root it would become the user mosquitto, who cannot read the test's folder.
            f.write("listener %d 127.0.0.1\npersistence false\nlog_dest stdout\nuser %s\n%s"
                    % (self.port, getpass.getuser(), self.extra or "allow_anonymous true\n"))
        with open(self.log, "ab") as out:
            self.proc = harness.spawn([mosquitto(), "-c", conf], stdout=out, stderr=subprocess.STDOUT)
        harness.wait_until(lambda: port_open(self.port) or self.proc.poll() is not None, harness.START_TIMEOUT, "the broker on port %d" % self.port)
        if self.proc.poll() is not None:
            raise harness.HarnessError("mosquitto exited at start:\n" + harness.read_text(self.log))

    def stop(self, kill=False):
        if self.proc is not None:
            if kill:
                self.proc.kill()
            harness.stop_process(self.proc)
            self.proc = None

    def subscribe(self, topic, name="sub"):
        """mosquitto_sub on topic; returns a Subscriber once it is subscribed."""
        sub = Subscriber(self, topic, name)
        self.subs.append(sub)
        return sub

    def publish(self, topic, payload, retain=False):
        command = ["mosquitto_pub", "-h", "127.0.0.1", "-p", str(self.port), "-q", "1", "-t", topic, "-m", payload]
        if retain:
            command.append("-r")
        subprocess.run(command, check=True, timeout=10)

    def close(self):
        for sub in self.subs:
            sub.stop()
        self.stop()


class Subscriber:
    """A mosquitto_sub writing each message as "topic<TAB>payload in hex"."""

    def __init__(self, broker, topic, name):
        self.path = os.path.join(broker.folder, name + ".out")
        self.marker = "fixture/" + name
        with open(self.path, "ab") as out:
            self.proc = harness.spawn(
                ["mosquitto_sub", "-h", "127.0.0.1", "-p", str(broker.port), "-q", "1", "-t", topic, "-t", self.marker, "-F", "%t\t%x"],
                stdout=out, stderr=subprocess.STDOUT)

        def ready():
            broker.publish(self.marker, "ready")
            return any(t == self.marker for t, _ in self.messages(own=True))

        harness.wait_until(ready, harness.START_TIMEOUT, "mosquitto_sub subscribed to %s" % topic, interval=0.1)

    def messages(self, own=False):
        out = []
        for line in harness.read_text(self.path).splitlines():
            topic, tab, payload = line.partition("\t")
            if not tab or (topic == self.marker and not own):
                continue
            try:
                out.append((topic, bytes.fromhex(payload).decode("utf-8", "replace")))
            except ValueError:
                continue
        return out

    def payloads(self, topic):
        return [p for t, p in self.messages() if t == topic]

    def wait(self, predicate, what, timeout=harness.EVENT_TIMEOUT):
        result = []

        def check():
            m = self.messages()
            if predicate(m):
                result.append(m)
                return True
            return False

        try:
            harness.wait_until(check, timeout, what)
        except harness.HarnessError as error:
            shown = "\n".join("%s %s" % (t, p[:120].replace("\n", "|")) for t, p in self.messages()[-30:])
            raise harness.HarnessError("%s\nlast messages seen:\n%s" % (error, shown))
        return result[0]

    def stop(self):
        if self.proc is not None:
            harness.stop_process(self.proc)
            self.proc = None


def reply_rows(payloads):
    """The (key, analog, status) of every reply row in `replies` batches, in order."""
    out = []
    for batch in payloads:
        for line in batch.split("\n"):
            if not line:
                continue
            f = line.split(",")
            if len(f) != 11 or f[1] != "reply":
                raise AssertionError("not a reply row: %r" % line)
            out.append((int(f[2]), int(f[4]), sum(int(f[5 + i]) << i for i in range(4))))
    return out
