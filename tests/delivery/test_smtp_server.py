"""SendSmtpMail against a real SMTP server (aiosmtpd) on loopback; what the
server received, parsed by Python's email package, is the oracle."""
import email
import email.policy
import importlib.util
import os
import shutil
import sys
import tempfile
import unittest

from orqtest import SOURCE_DIR, main
from smtppeers import SmtpServer, send_mail, winpath

SUBJECT = "Relat\xf3rio de erros do Nimbo3x (Orq)"
REPORT = ("Data/hora         : 18/12/2026 20:00:00\r\n"
          "Exce\xe7\xe3o          : EAccessViolation\r\n"
          "mensagem          : Viola\xe7\xe3o de acesso\r\n")
SENDER = "rezEzudar <suporte@orq.example>"


def load_encipher():
    spec = importlib.util.spec_from_file_location("encipher_password",
                                                  os.path.join(SOURCE_DIR, "scripts/encipher_password.py"))
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod


def parse(envelope):
    return email.message_from_bytes(envelope.original_content, policy=email.policy.default)


class SmtpServerTests(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="orq-smtp-files-")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def file(self, name, data):
        path = os.path.join(self.dir, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def test_plain_delivery(self):
        with SmtpServer("127.25.1.1", 2601) as server:
            ok, elapsed = send_mail(sender=SENDER, recipients="suporte@orq.example", subject=SUBJECT, body=REPORT,
                                    server="127.25.1.1", port=2601)
        self.assertTrue(ok)
        self.assertEqual(len(server.envelopes), 1)
        env = server.envelopes[0]
        self.assertEqual(env.mail_from, "suporte@orq.example")
        self.assertEqual(env.rcpt_tos, ["suporte@orq.example"])
        msg = parse(env)
        self.assertEqual(msg["Subject"], SUBJECT)
        self.assertEqual([a.addr_spec for a in msg["To"].addresses], ["suporte@orq.example"])
        self.assertEqual(msg["From"].addresses[0].addr_spec, "suporte@orq.example")
        self.assertEqual(msg["From"].addresses[0].display_name, "rezEzudar")
        self.assertIsNotNone(msg["Date"].datetime)
        self.assertFalse(msg.is_multipart())
        # The body is the report, byte for byte.
        head, body = env.original_content.split(b"\r\n\r\n", 1)
        self.assertEqual(body, REPORT.encode("cp1252"))
        self.assertTrue(head.startswith(b"DATE: "))
        self.assertIn(b"\r\nTO: <suporte@orq.example>\r\nFROM: rezEzudar <suporte@orq.example>\r\n", head)
        commands = [l for l in server.transcript.lines if " >> " in l]
        self.assertTrue(any("EHLO " in l for l in commands), commands)
        self.assertTrue(any("QUIT" in l for l in commands), commands)
        sys.stderr.write("delivery in %d ms; the server's transcript:\n  %s\n" %
                         (elapsed, "\n  ".join(server.transcript.lines)))

    def test_auth_login_with_the_stored_password(self):
        enc = load_encipher()
        account, password = "orq-conta", "s3nh@ Secreta \xe7"
        stored = enc.encipher_smtp_password(password.encode("cp1252"), account.encode(), b"127.25.1.2")
        credentials = (account.encode(), password.encode("cp1252"))
        with SmtpServer("127.25.1.2", 2602, credentials=credentials) as server:
            ok, _ = send_mail(sender=SENDER, recipients="suporte@orq.example", subject="s", body="b",
                              server="127.25.1.2", account=account, password=stored, stored="1", port=2602)
            self.assertTrue(ok)
            self.assertEqual(server.logins, [("LOGIN", credentials[0], credentials[1])])
            self.assertEqual(len(server.envelopes), 1)
            # The wrong password: refused, nothing sent.
            ok, _ = send_mail(sender=SENDER, recipients="suporte@orq.example", subject="s", body="b",
                              server="127.25.1.2", account=account, password="errada", port=2602)
            self.assertFalse(ok)
            self.assertEqual(len(server.envelopes), 1)
            self.assertNotIn("errada", "".join(server.transcript.lines))

    def test_credentials_set_but_no_auth_offered(self):
        with SmtpServer("127.25.1.3", 2603) as server:
            ok, _ = send_mail(sender=SENDER, recipients="suporte@orq.example", subject="s", body="b",
                              server="127.25.1.3", account="orq", password="x", port=2603)
        self.assertFalse(ok)
        self.assertEqual(server.envelopes, [])
        commands = " ".join(l for l in server.transcript.lines if " >> " in l)
        self.assertIn("QUIT", commands)
        self.assertNotIn("MAIL", commands)
        self.assertNotIn("AUTH", commands)

    def test_several_recipients_one_refused(self):
        with SmtpServer("127.25.1.4", 2604, refuse={"recusado@orq.example", "b@orq.example"}) as server:
            ok, _ = send_mail(sender=SENDER, recipients="a@orq.example; recusado@orq.example, Carla <c@orq.example>",
                              subject="s", body="b", server="127.25.1.4", port=2604)
            self.assertTrue(ok)
            env = server.envelopes[0]
            self.assertEqual(env.rcpt_tos, ["a@orq.example", "c@orq.example"])
            msg = parse(env)
            self.assertIn(b"\r\nTO: <a@orq.example>, <recusado@orq.example>, Carla <c@orq.example>\r\n",
                          env.original_content)
            self.assertEqual([a.addr_spec for a in msg["To"].addresses],
                             ["a@orq.example", "recusado@orq.example", "c@orq.example"])
            # Every recipient refused: no mail.
            ok, _ = send_mail(sender=SENDER, recipients="b@orq.example;recusado@orq.example", subject="s", body="b",
                              server="127.25.1.4", port=2604)
            self.assertFalse(ok)
            self.assertEqual(len(server.envelopes), 1)

    def test_attachments_and_a_missing_file(self):
        report = self.file("bugreport.txt", bytes(range(256)) * 4 + b"\r\nfim")
        png = self.file("screenShot.png", b"\x89PNG\r\n\x1a\n" + bytes(range(200, 256)) * 3)
        empty = self.file("vazio.txt", b"")
        missing = os.path.join(self.dir, "apagado.txt")
        attachments = "|".join(winpath(p) for p in (report, missing, empty, png))
        with SmtpServer("127.25.1.5", 2605) as server:
            ok, _ = send_mail(sender=SENDER, recipients="suporte@orq.example", subject=SUBJECT, body=REPORT,
                              attachments=attachments, server="127.25.1.5", port=2605)
        self.assertTrue(ok)
        msg = parse(server.envelopes[0])
        self.assertTrue(msg.is_multipart())
        self.assertEqual(msg.get_content_type(), "multipart/mixed")
        self.assertEqual(msg["Subject"], SUBJECT)
        parts = list(msg.iter_parts())
        self.assertEqual([p.get_content_type() for p in parts], ["text/plain", "application/octet-stream", "image/png"])
        self.assertEqual(parts[0].get_payload(decode=True), REPORT.encode("cp1252"))
        self.assertEqual([p.get_filename() for p in parts[1:]], ["bugreport.txt", "screenShot.png"])
        with open(report, "rb") as f:
            self.assertEqual(parts[1].get_payload(decode=True), f.read())
        with open(png, "rb") as f:
            self.assertEqual(parts[2].get_payload(decode=True), f.read())
        self.assertEqual(msg.defects, [])
        for p in parts:
            self.assertEqual(p.defects, [])
        for line in server.envelopes[0].original_content.split(b"\r\n"):
            if line and line[:1].isalnum() and b":" not in line and b" " not in line:
                self.assertLessEqual(len(line), 76)

    def test_dot_lines_and_bare_line_ends(self):
        body = ".primeira\r\nmeio\r\n.\r\n.\r\nQUIT\r\n..dois\rso CR\nso LF\r\n.\r\nfim"
        expected = body.replace("\r\n", "\n").replace("\r", "\n").replace("\n", "\r\n") + "\r\n"
        with SmtpServer("127.25.1.6", 2606) as server:
            ok, _ = send_mail(sender=SENDER, recipients="suporte@orq.example", subject="s", body=body,
                              server="127.25.1.6", port=2606)
            self.assertTrue(ok)
            self.assertEqual(len(server.envelopes), 1)
            self.assertEqual(server.envelopes[0].original_content.split(b"\r\n\r\n", 1)[1], expected.encode())
            # The same body in the text part of a message with an attachment.
            att = self.file("a.txt", b"x")
            ok, _ = send_mail(sender=SENDER, recipients="suporte@orq.example", subject="s", body=body,
                              attachments=winpath(att), server="127.25.1.6", port=2606)
            self.assertTrue(ok)
            part = next(parse(server.envelopes[1]).iter_parts())
            self.assertEqual(part.get_payload(decode=True), expected[:-2].encode())

    def test_empty_subject_and_body_reset_instead_of_data(self):
        with SmtpServer("127.25.1.7", 2607) as server:
            ok, _ = send_mail(sender=SENDER, recipients="suporte@orq.example", subject="", body="",
                              server="127.25.1.7", port=2607)
        self.assertTrue(ok)
        self.assertEqual(server.envelopes, [])
        commands = " ".join(l for l in server.transcript.lines if " >> " in l)
        self.assertIn("RSET", commands)
        self.assertNotIn("DATA", commands)

    def test_no_recipients_and_no_server_address(self):
        self.assertEqual(send_mail(sender=SENDER, recipients="", subject="s", body="b", server="127.25.1.8",
                                   port=2608)[0], False)
        # Direct delivery finds no mail exchanger here (no DNS on loopback).
        self.assertEqual(send_mail(sender=SENDER, recipients="a@orq.example", subject="s", body="b", server="",
                                   port=2608)[0], False)


if __name__ == "__main__":
    main()
