"""The broker of tests/mqtt/broker.py (mosquitto on 127.0.0.1 at a free port, with
mosquitto_sub and mosquitto_pub as the other side) with TLS for the Wine tests: a test
CA made here signs the certificates of two more listeners, one for 127.0.0.1 and
localhost (mqtts:// as a client should find it), one for another host's name (which a
client that checks names must refuse). `other_ca` is a CA that signed neither."""

import os
import subprocess
import sys

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "e2e"))
sys.path.insert(0, os.path.join(here, "..", "mqtt"))
import broker  # noqa: E402
import harness  # noqa: E402
from broker import free_port, port_open  # noqa: E402


def _openssl(args, folder):
    done = subprocess.run(["openssl"] + args, cwd=folder, capture_output=True, timeout=60)
    if done.returncode != 0:
        raise harness.HarnessError("openssl %s failed: %s" % (" ".join(args), done.stderr.decode(errors="replace")))


def _make_ca(folder, name):
    _openssl(["req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=" + name,
              "-keyout", name + ".key", "-out", name + ".crt"], folder)
    return os.path.join(folder, name + ".crt")


def _make_server(folder, ca, name, alt_names):
    _openssl(["req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=" + name,
              "-keyout", name + ".key", "-out", name + ".csr"], folder)
    with open(os.path.join(folder, name + ".ext"), "w") as f:
        f.write("subjectAltName=%s\n" % alt_names)
    _openssl(["x509", "-req", "-in", name + ".csr", "-CA", ca + ".crt", "-CAkey", ca + ".key", "-CAcreateserial",
              "-days", "2", "-extfile", name + ".ext", "-out", name + ".crt"], folder)
    return os.path.join(folder, name + ".crt"), os.path.join(folder, name + ".key")


class Broker(broker.Broker):
    """Started when made; close() ends it and its subscribers."""

    def __init__(self, folder):
        self.ca = _make_ca(folder, "test-ca")
        self.other_ca = _make_ca(folder, "other-ca")
        cert, key = _make_server(folder, "test-ca", "broker", "IP:127.0.0.1,DNS:localhost")
        wrong_cert, wrong_key = _make_server(folder, "test-ca", "elsewhere", "DNS:elsewhere.invalid")
        self.tls_port, self.wrong_name_port = free_port(), free_port()
        listener = "listener %d 127.0.0.1\ncafile %s\ncertfile %s\nkeyfile %s\n"
        super().__init__(folder, "allow_anonymous true\n" + listener % (self.tls_port, self.ca, cert, key)
                         + listener % (self.wrong_name_port, self.ca, wrong_cert, wrong_key))
        self.start()
        for port in (self.tls_port, self.wrong_name_port):
            harness.wait_until(lambda port=port: port_open(port) or self.proc.poll() is not None,
                               harness.START_TIMEOUT, "the broker's TLS listener on port %d" % port)
        if self.proc.poll() is not None:
            raise harness.HarnessError("mosquitto exited at start:\n" + harness.read_text(self.log))
