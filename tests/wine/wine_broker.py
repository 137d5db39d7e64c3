"""A real mosquitto broker for the Wine tests of the MQTT side, on 127.0.0.1 at free
ports, with a test CA made here: a plain listener (mqtt://), a TLS listener whose
certificate that CA signed for 127.0.0.1 and localhost (mqtts://), and a TLS listener
whose certificate the same CA signed for another host's name, which a client that checks
names must refuse. `other_ca` is a CA that signed none of them. mosquitto_sub on the
Linux side is the other end (Subscriber)."""

import getpass
import os
import socket
import subprocess
import time

MOSQUITTO = "/usr/sbin/mosquitto"
# Bounds on waits, generous for a loaded machine; not speed requirements.
START_TIMEOUT = 20
RECEIVE_TIMEOUT = 60


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _openssl(args, folder):
    done = subprocess.run(["openssl"] + args, cwd=folder, capture_output=True, timeout=60)
    if done.returncode != 0:
        raise RuntimeError("openssl %s failed: %s" % (" ".join(args), done.stderr.decode(errors="replace")))


def _make_ca(folder, name):
    _openssl(["req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=" + name,
              "-keyout", name + ".key", "-out", name + ".crt"], folder)
    return os.path.join(folder, name + ".crt")


def _make_server(folder, ca, name, alt_names):
    _openssl(["req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=" + alt_names.split(",")[0].split(":")[1],
              "-keyout", name + ".key", "-out", name + ".csr"], folder)
    with open(os.path.join(folder, name + ".ext"), "w") as f:
        f.write("subjectAltName=%s\n" % alt_names)
    _openssl(["x509", "-req", "-in", name + ".csr", "-CA", ca + ".crt", "-CAkey", ca + ".key", "-CAcreateserial",
              "-days", "2", "-extfile", name + ".ext", "-out", name + ".crt"], folder)
    return os.path.join(folder, name + ".crt"), os.path.join(folder, name + ".key")


class Broker:
    def __init__(self, folder):
        self.folder = folder
        self.ca = _make_ca(folder, "test-ca")
        self.other_ca = _make_ca(folder, "other-ca")
        cert, key = _make_server(folder, "test-ca", "broker", "IP:127.0.0.1,DNS:localhost")
        wrong_cert, wrong_key = _make_server(folder, "test-ca", "elsewhere", "DNS:elsewhere.invalid")
        self.port, self.tls_port, self.wrong_name_port = free_port(), free_port(), free_port()
        self.log = os.path.join(folder, "mosquitto.log")
        conf = os.path.join(folder, "mosquitto.conf")
        with open(conf, "w") as f:
            # Started as root, mosquitto would become the user "mosquitto", who cannot read
            # this folder: it stays who it was started as.
            f.write("user %s\nper_listener_settings false\nallow_anonymous true\npersistence false\n"
                    "log_dest file %s\nlog_type all\n"
                    "listener %d 127.0.0.1\n"
                    "listener %d 127.0.0.1\ncafile %s\ncertfile %s\nkeyfile %s\n"
                    "listener %d 127.0.0.1\ncafile %s\ncertfile %s\nkeyfile %s\n"
                    % (getpass.getuser(), self.log, self.port, self.tls_port, self.ca, cert, key,
                       self.wrong_name_port, self.ca, wrong_cert, wrong_key))
        self.stderr = open(os.path.join(folder, "mosquitto.stderr"), "w+")
        self.proc = subprocess.Popen([MOSQUITTO, "-c", conf], stdin=subprocess.DEVNULL, stdout=self.stderr,
                                     stderr=self.stderr)
        end = time.monotonic() + START_TIMEOUT
        for port in (self.port, self.tls_port, self.wrong_name_port):
            while True:
                if self.proc.poll() is not None:
                    self.stderr.seek(0)
                    said = self.stderr.read()
                    self.stderr.close()
                    raise RuntimeError("mosquitto ended at its start: " + said + self.read_log())
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=1).close()
                    break
                except OSError:
                    if time.monotonic() > end:
                        self.stop()
                        raise RuntimeError("mosquitto did not listen on 127.0.0.1:%d in %d s" % (port, START_TIMEOUT))
                    time.sleep(0.05)

    def read_log(self):
        try:
            with open(self.log, errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.stderr.close()


class Subscriber:
    """mosquitto_sub on the plain listener for COUNT messages on TOPIC, subscribed (the
    broker has acknowledged its subscription) when the constructor returns."""

    def __init__(self, broker, topic, count=1, client_id=None):
        self.broker = broker
        self.client_id = client_id or "sub-%d-%d" % (os.getpid(), free_port())
        self.proc = subprocess.Popen(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(broker.port), "-i",
                                      self.client_id, "-q", "1", "-t", topic, "-C", str(count), "-v",
                                      "-W", str(RECEIVE_TIMEOUT)],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        end = time.monotonic() + START_TIMEOUT
        # The broker logs SUBSCRIBE as it comes in, SUBACK once the subscription holds.
        while "Sending SUBACK to %s" % self.client_id not in broker.read_log():
            if self.proc.poll() is not None or time.monotonic() > end:
                self.proc.kill()
                raise RuntimeError("mosquitto_sub did not subscribe to %s: %s" %
                                   (topic, self.proc.communicate()[1].decode(errors="replace")))
            time.sleep(0.05)

    def lines(self):
        """What it received, as "topic payload" lines, once it has its COUNT (or timed out)."""
        try:
            out, _ = self.proc.communicate(timeout=RECEIVE_TIMEOUT + 10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            out, _ = self.proc.communicate()
        return out.decode(errors="replace").splitlines()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.communicate()
