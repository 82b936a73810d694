"""SendSmtpMail over TLS against aiosmtpd on loopback: STARTTLS then AUTH
LOGIN then the mail, TLS from the first byte on port 465, and certificates
that must not pass (another name, expired, from a CA nobody trusts). A relay
in front of each server keeps the raw bytes: the password must never be in
them when TLS was offered. The test CA is trusted in the prefix's current
user root store only while a test needs it (trustca.exe), and the servers are
reached by host name through the private hosts file of tests/dns/dnspeers.py.
"""
import base64
import os
import sys
import unittest

from tlspeers import TestPki, TlsSmtpServer, TrustedCa, probe, send_mail_with_hosts

from dnspeers import QueryLog, ZoneServers, ROOTS, mx_answer, namespace_problem, ns_answer, qname_of, referral
from orqtest import main
from smtppeers import ScriptedPeer, send_mail

PROBLEM = namespace_problem()
BLOCK = "127.30.2."
SENDER = "rezEzudar <suporte@orq.example>"
SUBJECT = "Relat\xf3rio de erros do Nimbo3x (Orq)"
REPORT = "Exce\xe7\xe3o          : EAccessViolation\r\n.\r\nfim\r\n"
ACCOUNT, PASSWORD = "orq-conta", "s3nh@-Secreta-\xe7"
CREDENTIALS = (ACCOUNT.encode(), PASSWORD.encode("cp1252"))

CERT_E_EXPIRED = 0x800B0101
CERT_E_UNTRUSTEDROOT = 0x800B0109
CERT_E_CHAINING = 0x800B010A
TRUST_E_FAIL = 0x800B010B
CERT_E_CN_NO_MATCH = 0x800B010F
CERT_TRUST_IS_PARTIAL_CHAIN = 0x00010000


def ip(n):
    return BLOCK + str(n)


HOSTS = {"smtp.orq.test": ip(1), "plain.orq.test": ip(2), "smtps.orq.test": ip(3)}


def secrets():
    """Every form of the password (and the account) that could go over the wire."""
    return [PASSWORD.encode("cp1252"), base64.b64encode(PASSWORD.encode("cp1252")), base64.b64encode(ACCOUNT.encode()),
            base64.b64encode(b"\0" + CREDENTIALS[0] + b"\0" + CREDENTIALS[1])]


def without_date(content):
    return b"\r\n".join(l for l in content.split(b"\r\n") if not l.startswith(b"DATE: "))


class TlsCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if PROBLEM:
            raise unittest.SkipTest("no private mount namespace for the test's hosts file: " + PROBLEM)
        cls.pki = TestPki()
        cls.addClassCleanup(cls.pki.remove)
        pki = cls.pki
        cls.good = pki.certificate("good", "smtp.orq.test")
        cls.good465 = pki.certificate("good465", "smtps.orq.test")
        cls.bad = {
            "another name": pki.certificate("other", "outro.orq.test"),
            "expired": pki.certificate("expired", "smtp.orq.test", start="20250101000000Z", end="20250201000000Z"),
            "untrusted CA": pki.certificate("rogue", "smtp.orq.test", ca="rogue"),
        }

    def mail(self, server, port, **extra):
        params = dict(sender=SENDER, recipients="suporte@orq.example", subject=SUBJECT, body=REPORT, server=server,
                      port=port, account=ACCOUNT, password=PASSWORD)
        params.update(extra)
        return send_mail_with_hosts(HOSTS, ip(254), **params)

    def assertNoSecrets(self, raw):
        for s in secrets():
            self.assertNotIn(s, raw)


class TlsDelivery(TlsCase):
    def test_starttls_then_auth_login_then_the_same_message_as_in_clear(self):
        # One server after the other: they share aiosmtpd's log.
        with TrustedCa(self.pki.ca_der), \
                TlsSmtpServer(ip(1), 587, 10587, "starttls", *self.good, credentials=CREDENTIALS) as tls:
            self.assertTrue(self.mail("smtp.orq.test", 587))
        with TlsSmtpServer(ip(2), 2525, 12525, "plain", credentials=CREDENTIALS) as plain:
            self.assertTrue(self.mail("plain.orq.test", 2525))
        sys.stderr.write("\nthe TLS delivery as the server saw it (decrypted):\n  %s\n" %
                         "\n  ".join(tls.transcript.lines))
        self.assertEqual(tls.logins, [("LOGIN",) + CREDENTIALS])
        self.assertEqual(plain.logins, [("LOGIN",) + CREDENTIALS])
        commands = [c.split(" ")[0].split(":")[0] for c in tls.commands()]
        self.assertEqual(commands[:4], ["EHLO", "STARTTLS", "EHLO", "AUTH"])
        self.assertEqual([c for c in commands if c in ("MAIL", "RCPT", "DATA", "QUIT")], ["MAIL", "RCPT", "DATA", "QUIT"])
        # The server got the same message bytes as the one without TLS.
        self.assertEqual(len(tls.envelopes), 1)
        self.assertEqual(without_date(tls.envelopes[0].original_content),
                         without_date(plain.envelopes[0].original_content))
        self.assertIn(b"\r\n\r\n" + REPORT.encode("cp1252"), tls.envelopes[0].original_content)

        # On the wire: STARTTLS in clear, then only TLS records from the client.
        up = tls.recorder.up()
        clear, _, encrypted = up.partition(b"STARTTLS\r\n")
        self.assertTrue(clear.startswith(b"EHLO "), clear)
        self.assertEqual(encrypted[:2], b"\x16\x03")  # a handshake record: the ClientHello
        self.assertNotIn(b"AUTH", up)
        self.assertNotIn(b"MAIL FROM", up)
        self.assertNoSecrets(up)
        # The relay does see what goes in clear: the server without TLS got
        # the password in base64, as it always did.
        self.assertIn(base64.b64encode(PASSWORD.encode("cp1252")), plain.recorder.up())

    def test_tls_from_the_first_byte_on_port_465(self):
        with TrustedCa(self.pki.ca_der), \
                TlsSmtpServer(ip(3), 465, 10465, "implicit", *self.good465, credentials=CREDENTIALS) as server:
            self.assertTrue(self.mail("smtps.orq.test", 465))
        self.assertEqual(server.logins, [("LOGIN",) + CREDENTIALS])
        self.assertEqual(len(server.envelopes), 1)
        commands = [c.split(" ")[0] for c in server.commands()]
        self.assertEqual(commands[:2], ["EHLO", "AUTH"])
        self.assertNotIn("STARTTLS", commands)
        up = server.recorder.up()
        self.assertEqual(up[:2], b"\x16\x03")
        self.assertNotIn(b"EHLO", up)
        self.assertNoSecrets(up)

    def test_certificates_that_do_not_pass(self):
        expected = {"another name": {CERT_E_CN_NO_MATCH}, "expired": {CERT_E_EXPIRED},
                    # Windows says untrusted root or no chain; Wine builds a
                    # partial chain that its SSL policy lets pass, and the
                    # chain's own error bits refuse it.
                    "untrusted CA": {CERT_E_UNTRUSTEDROOT, CERT_E_CHAINING, TRUST_E_FAIL}}
        with TrustedCa(self.pki.ca_der):
            for label, cert in self.bad.items():
                for mode, port in (("starttls", 587), ("implicit", 465)):
                    with self.subTest(label, mode=mode), \
                            TlsSmtpServer(ip(1), port, 10000 + port, mode, *cert, credentials=CREDENTIALS) as server:
                        self.assertFalse(self.mail("smtp.orq.test", port))
                        self.assertEqual(server.logins, [])
                        self.assertEqual(server.envelopes, [])
                        up = server.recorder.up()
                        self.assertNoSecrets(up)
                        self.assertNotIn(b"AUTH", up)
                        if mode == "starttls":
                            # Nothing after STARTTLS in clear, nothing decrypted by the server.
                            self.assertEqual([c.split(" ")[0] for c in server.commands()], ["EHLO", "STARTTLS"])
                            self.assertEqual(up.partition(b"STARTTLS\r\n")[2][:2], b"\x16\x03")
                        else:
                            self.assertEqual(server.commands(), [])
                            status, chain = probe(ip(1), port, "smtp.orq.test")
                            self.assertIn(status, expected[label], "%s: 0x%08x chain 0x%08x" % (label, status, chain))
                            sys.stderr.write("%s: status 0x%08x, chain errors 0x%08x\n" % (label, status, chain))
            # The good certificate passes the same check.
            with TlsSmtpServer(ip(1), 465, 10465, "implicit", *self.good) as server:
                self.assertEqual(probe(ip(1), 465, "smtp.orq.test"), (0, 0))

    def test_the_test_ca_counts_only_while_trusted(self):
        with TlsSmtpServer(ip(1), 587, 10587, "starttls", *self.good, credentials=CREDENTIALS) as server:
            self.assertFalse(self.mail("smtp.orq.test", 587))
            self.assertEqual(server.logins, [])
            with TrustedCa(self.pki.ca_der):
                self.assertTrue(self.mail("smtp.orq.test", 587))
            self.assertFalse(self.mail("smtp.orq.test", 587))
        self.assertEqual(len(server.envelopes), 1)


class StartTlsFailing(unittest.TestCase):
    """A server that offers STARTTLS (and AUTH LOGIN in clear) and then fails
    it: nothing but QUIT after a refusal, nothing at all in clear after an
    accepted STARTTLS whose handshake fails."""

    def test_no_clear_text_after_starttls_was_offered(self):
        cases = [("refused with 454", b"454 4.7.0 TLS not available now\r\n", True),
                 ("accepted, then clear text", b"220 go ahead\r\n250 ok\r\n", False),
                 ("accepted, then the connection closed", b"220 go ahead\r\n", False),
                 ("accepted, then records of junk", b"220 go ahead\r\n" + b"\x16\x03\x03\x40\x00" * 200000, False)]
        for n, (label, reply, quit_expected) in enumerate(cases):
            def script(conn, reply=reply, close=label.endswith("closed")):
                conn.send(b"220 peer ready\r\n")
                conn.line()
                conn.send(b"250-peer\r\n250-AUTH LOGIN PLAIN\r\n250-starttls \r\n250 8BITMIME\r\n")
                if conn.line() != b"STARTTLS":
                    return
                conn.send(reply)
                if close:
                    return
                # Everything the client sends from here on, raw, until it
                # closes; Wine's SChannel reads the clear text as the start
                # of a long record and waits for the rest, so the peer ends
                # the wait.
                conn.sock.settimeout(3)
                raw = conn.buffer
                while True:
                    if quit_expected and raw.endswith(b"QUIT\r\n"):
                        conn.send(b"221 bye\r\n")
                    try:
                        chunk = conn.sock.recv(65536)
                    except OSError:
                        break
                    if not chunk:
                        break
                    raw += chunk
                script.raw = raw
            script.raw = b""
            with self.subTest(label), ScriptedPeer(ip(4), 2704 + n, script) as peer:
                ok, elapsed = send_mail(sender=SENDER, recipients="suporte@orq.example", subject="s", body="b",
                                  server=ip(4), port=2704 + n, account=ACCOUNT, password=PASSWORD)
                sys.stderr.write("%s: %d ms, after STARTTLS %r\n" % (label, elapsed, script.raw[:16]))
                self.assertEqual(peer.errors, [])
                self.assertFalse(ok)
                self.assertEqual([l.split(b" ")[0] for l in peer.conns[0].received[:2]], [b"EHLO", b"STARTTLS"])
                if quit_expected:
                    self.assertEqual(script.raw, b"QUIT\r\n")
                elif not label.endswith("closed"):
                    # Only the TLS handshake (and its alert) went out.
                    self.assertEqual(script.raw[:2], b"\x16\x03")
                    self.assertNotIn(b"AUTH", script.raw)
                    self.assertNotIn(b"QUIT", script.raw)
                for secret in secrets():
                    self.assertNotIn(secret, script.raw)


class DirectDeliveryOverStartTls(TlsCase):
    """Channel 1: the exchanger found by DNS offers STARTTLS; its certificate
    must carry the exchanger's name."""

    def test_the_exchanger_s_name_is_checked(self):
        cert = self.pki.certificate("mx", "mx.x.com")
        log = QueryLog()
        hosts = {ROOTS[0]: ip(11), ROOTS[1]: ip(12), "a.gtld-servers.net": ip(13), "ns1.x.com": ip(14),
                 "mx.x.com": ip(15)}

        def root(request):
            return referral(request, "com", ["a.gtld-servers.net"])

        def com(request):
            return referral(request, "x.com", ["ns1.x.com"])

        def x_com(request):
            if qname_of(request) == "x.com" and request.q.qtype == 15:
                return mx_answer(request, "x.com", [(10, "mx.x.com")])
            return ns_answer(request, "x.com", ["ns1.x.com"])

        zones = ZoneServers(log, [("root", [ip(11), ip(12)], root), ("tld", [ip(13)], com),
                                  ("domain", [ip(14)], x_com)])
        self.addCleanup(zones.stop)
        params = dict(sender=SENDER, recipients="ana@x.com", subject="s", body=REPORT, server="", port=25)
        with TrustedCa(self.pki.ca_der):
            with TlsSmtpServer(ip(15), 25, 10025, "starttls", *cert) as server:
                self.assertTrue(send_mail_with_hosts(hosts, ip(254), **params))
            self.assertEqual([c.split(" ")[0] for c in server.commands()][:3], ["EHLO", "STARTTLS", "EHLO"])
            self.assertEqual(server.envelopes[0].rcpt_tos, ["ana@x.com"])
            # The same exchanger with a certificate for another name: no mail.
            with TlsSmtpServer(ip(15), 25, 10025, "starttls", *self.bad["another name"]) as server:
                self.assertFalse(send_mail_with_hosts(hosts, ip(254), **params))
            self.assertEqual(server.envelopes, [])
            self.assertEqual([c.split(" ")[0] for c in server.commands()], ["EHLO", "STARTTLS"])


if __name__ == "__main__":
    main()
