"""Peers and fixtures for the SMTP-over-TLS tests, all on loopback:

- TestPki: a test CA (made trusted for the test), a second CA that is never
  trusted, and server certificates made with openssl at test time.
- TrustedCa: the test CA in the current user's root store of the Wine prefix
  for the time of a test (trustca.exe), taken out again afterwards.
- Recorder: a TCP relay in front of a server that keeps every byte in both
  directions as it went over the wire (before any decryption).
- TlsSmtpServer: aiosmtpd with STARTTLS or with TLS from the first byte.
- send_mail_with_hosts: one SendSmtpMail (smtpsend.exe) with the test's host
  names, in the private mount namespace of tests/dns/dnspeers.py.
"""
import logging
import os
import re
import socket
import ssl
import subprocess
import sys
import tempfile
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "dns"))
sys.path.insert(0, os.path.join(HERE, "..", "delivery"))

from dnspeers import run_with_hosts  # noqa: E402
from smtppeers import write_params  # noqa: E402
from orqtest import run, test_bin  # noqa: E402
from smtppeers import RecordingHandler, _Transcript  # noqa: E402


def winpath(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


# ---- Certificates -----------------------------------------------------------

_CA_CONFIG = """[ca]
default_ca = test
[test]
database = {dir}/index.txt
new_certs_dir = {dir}
serial = {dir}/serial
default_md = sha256
policy = any
unique_subject = no
[any]
commonName = supplied
"""

_SERVER_EXT = "subjectAltName=DNS:{name}\nextendedKeyUsage=serverAuth\nbasicConstraints=critical,CA:FALSE\n" \
              "keyUsage=critical,digitalSignature,keyEncipherment\n"


def openssl(*args, cwd):
    p = subprocess.run(["openssl", *args], cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
    if p.returncode != 0:
        raise AssertionError("openssl %s: %s" % (" ".join(args), p.stdout.decode(errors="replace")))


class TestPki:
    """In a temporary folder: ca (trusted by the tests), rogue (never
    trusted), and server certificates: certificate(name) -> (cert, key)."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="orq-tls-pki-")
        for ca, subject in (("ca", "Orq Test CA"), ("rogue", "Orq Rogue CA")):
            d = os.path.join(self.dir, ca)
            os.mkdir(d)
            open(os.path.join(d, "index.txt"), "w").close()
            with open(os.path.join(d, "serial"), "w") as f:
                f.write("1000\n")
            with open(os.path.join(d, "ca.cnf"), "w") as f:
                f.write(_CA_CONFIG.format(dir=d))
            openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem",
                    "-days", "30", "-subj", "/CN=" + subject, "-addext", "basicConstraints=critical,CA:TRUE",
                    "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=d)
        openssl("x509", "-in", "ca/ca.pem", "-outform", "der", "-out", "ca.der", cwd=self.dir)
        self.ca_der = os.path.join(self.dir, "ca.der")

    def certificate(self, label, name, ca="ca", start=None, end=None):
        """A server certificate for name, signed by ca; start/end as
        YYYYMMDDHHMMSSZ (default: valid from yesterday for 10 days)."""
        key, csr = label + ".key", label + ".csr"
        cert = os.path.join(self.dir, label + ".pem")
        openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr, "-subj", "/CN=" + name,
                cwd=self.dir)
        ext = os.path.join(self.dir, label + ".ext")
        with open(ext, "w") as f:
            f.write(_SERVER_EXT.format(name=name))
        d = os.path.join(self.dir, ca)
        dates = ["-startdate", start, "-enddate", end] if start else ["-days", "10"]
        openssl("ca", "-batch", "-notext", "-config", os.path.join(d, "ca.cnf"), "-cert", os.path.join(d, "ca.pem"),
                "-keyfile", os.path.join(d, "ca.key"), "-in", csr, "-out", cert, "-extfile", ext, *dates,
                cwd=self.dir)
        return cert, os.path.join(self.dir, key)

    def remove(self):
        import shutil
        shutil.rmtree(self.dir, ignore_errors=True)


class TrustedCa:
    """The test CA among the trusted roots of the prefix's current user while
    the block runs; removed afterwards, also when the block fails."""

    def __init__(self, der):
        self.der = der

    def _trustca(self, verb):
        return run(test_bin("trustca.exe"), verb, winpath(self.der), timeout=60).returncode

    def __enter__(self):
        if self._trustca("add") != 0:
            raise AssertionError("trustca add failed")
        return self

    def __exit__(self, *exc):
        if self._trustca("remove") != 0 or self._trustca("has") == 0:
            raise AssertionError("the test CA is still trusted in the prefix")


# ---- Raw bytes --------------------------------------------------------------

class Recorder:
    """Listens on (host, port) and relays each connection to (host,
    backend_port); connections[i] = {"up": bytes client to server, "down":
    server to client}, as they went over the wire."""

    def __init__(self, host, port, backend_port):
        self.backend = (host, backend_port)
        self.connections = []
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((host, port))
        self.sock.listen(5)
        self.sock.settimeout(0.2)
        self.stopping = False
        self.threads = []
        self.sockets = []
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while not self.stopping:
            try:
                client, _ = self.sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            server = socket.create_connection(self.backend, timeout=10)
            self.sockets += [client, server]
            record = {"up": bytearray(), "down": bytearray()}
            self.connections.append(record)
            for a, b, key in ((client, server, "up"), (server, client, "down")):
                t = threading.Thread(target=self._pump, args=(a, b, record[key]), daemon=True)
                t.start()
                self.threads.append(t)

    @staticmethod
    def _pump(src, dst, into):
        src.settimeout(60)
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                into.extend(data)
                dst.sendall(data)
        except OSError:
            pass
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def up(self):
        return b"".join(bytes(c["up"]) for c in self.connections)

    def stop(self):
        self.stopping = True
        self.thread.join(timeout=5)
        for t in self.threads:
            t.join(timeout=10)
        for s in self.sockets:
            s.close()
        self.sock.close()


# ---- aiosmtpd with TLS ------------------------------------------------------

def server_context(cert, key):
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.load_cert_chain(cert, key)
    return ctx


class TlsSmtpServer:
    """aiosmtpd on host:backend_port behind a Recorder on host:port.
    mode "starttls": offers STARTTLS and AUTH only after it (as a standard
    server requiring TLS for AUTH does); "implicit": TLS from the first byte;
    "plain": no TLS, AUTH offered in clear."""

    def __init__(self, host, port, backend_port, mode, cert=None, key=None, credentials=None):
        from aiosmtpd.controller import Controller
        from aiosmtpd.smtp import AuthResult
        self.handler = RecordingHandler()
        self.logins = []

        def authenticate(server, session, envelope, mechanism, auth_data):
            self.logins.append((mechanism, auth_data.login, auth_data.password))
            return AuthResult(success=(auth_data.login, auth_data.password) == credentials, handled=False)

        # aiosmtpd counts only STARTTLS as TLS for AUTH: on a connection that
        # is TLS from the first byte it must be told not to wait for it.
        kwargs = dict(authenticator=authenticate, auth_require_tls=mode == "starttls")
        if mode == "starttls":
            kwargs["tls_context"] = server_context(cert, key)
        elif mode == "implicit":
            kwargs["ssl_context"] = server_context(cert, key)
        self.controller = Controller(self.handler, hostname=host, port=backend_port, decode_data=False, **kwargs)
        self.address = (host, port)
        self.backend_port = backend_port
        self.transcript = _Transcript()
        self.recorder = None

    def __enter__(self):
        log = logging.getLogger("mail.log")
        log.setLevel(logging.DEBUG)
        log.addHandler(self.transcript)
        self.controller.start()
        self.recorder = Recorder(self.address[0], self.address[1], self.backend_port)
        return self

    def __exit__(self, *exc):
        if self.recorder:
            self.recorder.stop()
        self.controller.stop()
        logging.getLogger("mail.log").removeHandler(self.transcript)

    @property
    def envelopes(self):
        return self.handler.envelopes

    def commands(self):
        """The command lines the server received (decrypted), in order."""
        return [m.group(1) for m in (re.search(r" >> b'(.*)'$", l) for l in self.transcript.lines) if m]


# ---- The client ------------------------------------------------------------

def send_mail_with_hosts(hosts, dead_resolver, timeout=90, **params):
    """One SendSmtpMail as smtppeers.send_mail, with hosts ({name: address})
    as the program's host names. Returns the result (bool)."""
    path = write_params(params)
    try:
        code, out, err = run_with_hosts(hosts, dead_resolver, test_bin("smtpsend.exe"), winpath(path),
                                        timeout=timeout)
    finally:
        os.unlink(path)
    m = re.search(r"result (\d)", out)
    if code != 0 or not m:
        raise AssertionError("smtpsend gave no result: %r %r (exit %s)" % (out, err, code))
    return m.group(1) == "1"


def probe(address, port, name):
    """tlsprobe.exe: (status, chain error bits) of one handshake with TLS from the first byte."""
    p = run(test_bin("tlsprobe.exe"), address, str(port), name, timeout=60)
    m = re.search(r"status 0x([0-9a-f]{8}) chain 0x([0-9a-f]{8})", p.stdout)
    if not m:
        raise AssertionError("tlsprobe: %r %r" % (p.stdout, p.stderr))
    return int(m.group(1), 16), int(m.group(2), 16)
