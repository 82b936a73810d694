"""Peers for the SMTP tests, all on loopback: aiosmtpd as a real server, a
scripted socket peer for what a real server does not do, and a runner for
smtpsend.exe (one SendSmtpMail call)."""
import logging
import os
import re
import socket
import tempfile
import threading
import time

from orqtest import run, test_bin

SMTPSEND = test_bin("smtpsend.exe")


def write_params(params):
    """The parameter file smtpsend.cpp reads: one "name hex" line per text
    (str as code page 1252, or bytes; numbers as their decimal text). The
    caller removes it."""
    fd, path = tempfile.mkstemp(prefix="orq-smtp-", suffix=".txt")
    with os.fdopen(fd, "w") as f:
        for name, value in params.items():
            if isinstance(value, int) and not isinstance(value, bool):
                value = str(value)
            if isinstance(value, str):
                value = value.encode("cp1252")
            f.write("%s %s\n" % (name, value.hex()))
    return path


def send_mail(timeout=90, **params):
    """Runs one SendSmtpMail; params are texts (str as code page 1252, or
    bytes) named as smtpsend.cpp reads them. Returns (result, elapsed_ms)."""
    path = write_params(params)
    try:
        p = run(SMTPSEND, "Z:" + path.replace("/", "\\"), timeout=timeout)
    finally:
        os.unlink(path)
    m = re.search(r"result (\d)\s+elapsed_ms (\d+)", p.stdout)
    if not m:
        raise AssertionError("smtpsend gave no result: %r %r (exit %s)" % (p.stdout, p.stderr, p.returncode))
    return m.group(1) == "1", int(m.group(2))


def winpath(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


# ---- aiosmtpd ---------------------------------------------------------------

class RecordingHandler:
    """Records every delivered envelope; refuses the recipients it is told to."""

    def __init__(self, refuse=()):
        self.refuse = set(refuse)
        self.envelopes = []

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address in self.refuse:
            return "550 5.1.1 no such mailbox"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        self.envelopes.append(envelope)
        return "250 Message accepted for delivery"


class _Transcript(logging.Handler):
    """aiosmtpd's own log of the lines it received and the replies it sent."""

    def __init__(self):
        super().__init__(logging.DEBUG)
        self.lines = []

    def emit(self, record):
        msg = record.getMessage()
        if " >> " in msg or " << " in msg or msg.startswith("DATA readline"):
            self.lines.append(msg)


class SmtpServer:
    """aiosmtpd on host:port; with credentials it offers AUTH LOGIN (and
    PLAIN) without TLS and accepts only that account and password."""

    def __init__(self, host, port, credentials=None, refuse=()):
        from aiosmtpd.controller import Controller
        from aiosmtpd.smtp import AuthResult
        self.handler = RecordingHandler(refuse)
        self.logins = []
        kwargs = {}
        if credentials:
            def authenticate(server, session, envelope, mechanism, auth_data):
                self.logins.append((mechanism, auth_data.login, auth_data.password))
                ok = (auth_data.login, auth_data.password) == credentials
                return AuthResult(success=ok, handled=False)
            kwargs = dict(authenticator=authenticate, auth_require_tls=False)
        self.controller = Controller(self.handler, hostname=host, port=port, decode_data=False, **kwargs)
        self.transcript = _Transcript()

    def __enter__(self):
        log = logging.getLogger("mail.log")
        log.setLevel(logging.DEBUG)
        log.addHandler(self.transcript)
        self.controller.start()
        return self

    def __exit__(self, *exc):
        self.controller.stop()
        logging.getLogger("mail.log").removeHandler(self.transcript)

    @property
    def envelopes(self):
        return self.handler.envelopes


# ---- scripted peer -------------------------------------------------------------

class Conn:
    """One accepted connection of the scripted peer."""

    def __init__(self, sock):
        self.sock = sock
        self.sock.settimeout(30)
        self.buffer = b""
        self.received = []  # every line received, CR LF removed

    def send(self, data):
        self.sock.sendall(data if isinstance(data, bytes) else data.encode("latin-1"))

    def line(self):
        """The next line received (without CR LF), None when the client closed."""
        while b"\r\n" not in self.buffer:
            try:
                chunk = self.sock.recv(65536)
            except OSError:
                chunk = b""
            if not chunk:
                return None
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\r\n", 1)
        self.received.append(line)
        return line

    def data(self):
        """The message lines after DATA up to the end-of-data line (None when the client closed)."""
        lines = []
        while True:
            line = self.line()
            if line is None:
                return None
            if line == b".":
                return lines
            lines.append(line)


class ScriptedPeer:
    """A listener on host:port that runs script(conn) for each connection it
    accepts, in a thread of its own. Exceptions of the script are kept in
    errors; every connection is closed when its script returns."""

    def __init__(self, host, port, script, accept=True):
        self.script = script
        self.errors = []
        self.conns = []
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((host, port))
        self.address = (host, port)
        self.fillers = []
        if accept:
            self.sock.listen(5)
            self.sock.settimeout(0.2)
            self.stopping = False
            self.thread = threading.Thread(target=self._serve, daemon=True)
            self.thread.start()
        else:
            # A listener whose queue is full and that never accepts: further
            # connection attempts get no answer at all.
            self.sock.listen(0)
            self.thread = None
            for _ in range(3):
                c = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                c.setblocking(False)
                try:
                    c.connect((host, port))
                except BlockingIOError:
                    pass
                self.fillers.append(c)
            time.sleep(0.5)

    def _serve(self):
        while not self.stopping:
            try:
                s, _ = self.sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            conn = Conn(s)
            self.conns.append(conn)
            try:
                self.script(conn)
            except Exception as e:  # kept for the test to report
                self.errors.append(repr(e))
            finally:
                s.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.thread:
            self.stopping = True
            self.thread.join(timeout=40)
        for c in self.fillers:
            c.close()
        self.sock.close()
