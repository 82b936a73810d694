"""SendSmtpMail against scripted socket peers on loopback, for what a real
server does not do: EHLO refused, AUTH=LOGIN, replies cut inside a line,
silence, no 221 after QUIT, a listener that never accepts."""
import base64
import sys
import time
import unittest

from orqtest import main
from smtppeers import ScriptedPeer, send_mail

SENDER = "rezEzudar <suporte@orq.example>"


def transaction(conn, greeting=b"220 peer ready\r\n", ehlo=b"250 peer\r\n", quit_reply=b"221 bye\r\n"):
    """A plain transaction after EHLO; returns the message lines (None when the client stopped)."""
    if greeting:
        conn.send(greeting)
    conn.line()
    conn.send(ehlo)
    return finish(conn, quit_reply)


def finish(conn, quit_reply=b"221 bye\r\n"):
    line = conn.line()
    if line is None or not line.startswith(b"MAIL FROM:"):
        return None
    conn.send(b"250 ok\r\n")
    while True:
        line = conn.line()
        if line is None:
            return None
        if line.startswith(b"RCPT TO:"):
            conn.send(b"250 ok\r\n")
            continue
        break
    if line != b"DATA":
        return None
    conn.send(b"354 go on\r\n")
    message = conn.data()
    conn.send(b"250 queued\r\n")
    if conn.line() == b"QUIT" and quit_reply is not None:
        conn.send(quit_reply)
    return message


class ScriptedPeerTests(unittest.TestCase):
    def mail(self, host, port, **extra):
        params = dict(sender=SENDER, recipients="suporte@orq.example", subject="s", body="corpo", server=host,
                      port=port)
        params.update(extra)
        return send_mail(**params)

    def test_ehlo_refused_then_helo(self):
        def script(conn):
            conn.send(b"220 old peer\r\n")
            conn.line()
            conn.send(b"500 unknown command\r\n")
            conn.line()
            conn.send(b"250 hello\r\n")
            script.message = finish(conn)
        with ScriptedPeer("127.25.2.1", 2701, script) as peer:
            ok, _ = self.mail("127.25.2.1", 2701)
        self.assertEqual(peer.errors, [])
        self.assertTrue(ok)
        got = peer.conns[0].received
        self.assertTrue(got[0].startswith(b"EHLO "))
        self.assertTrue(got[1].startswith(b"HELO "))
        self.assertIn(b"corpo", script.message)

    def test_helo_only_with_credentials_sends_quit_and_fails(self):
        def script(conn):
            conn.send(b"220 old peer\r\n")
            conn.line()
            conn.send(b"502 no\r\n")
            conn.line()
            conn.send(b"250 hello\r\n")
            if conn.line() == b"QUIT":
                conn.send(b"221 bye\r\n")
        with ScriptedPeer("127.25.2.2", 2702, script) as peer:
            ok, _ = self.mail("127.25.2.2", 2702, account="orq", password="x")
        self.assertFalse(ok)
        self.assertEqual([l[:4] for l in peer.conns[0].received], [b"EHLO", b"HELO", b"QUIT"])

    def test_auth_equals_login_is_offered(self):
        def script(conn):
            conn.send(b"220 peer\r\n")
            conn.line()
            conn.send(b"250-peer\r\n250-AUTH=LOGIN PLAIN\r\n250 8BITMIME\r\n")
            if conn.line() != b"AUTH LOGIN":
                return
            conn.send(b"334 VXNlcm5hbWU6\r\n")
            script.user = base64.b64decode(conn.line())
            conn.send(b"334 UGFzc3dvcmQ6\r\n")
            script.password = base64.b64decode(conn.line())
            conn.send(b"235 ok\r\n")
            script.message = finish(conn)
        with ScriptedPeer("127.25.2.3", 2703, script) as peer:
            ok, _ = self.mail("127.25.2.3", 2703, account="conta", password="senha \xe7")
        self.assertEqual(peer.errors, [])
        self.assertTrue(ok)
        self.assertEqual((script.user, script.password), (b"conta", "senha \xe7".encode("cp1252")))

    def test_auth_plain_only_is_not_enough(self):
        def script(conn):
            conn.send(b"220 peer\r\n")
            conn.line()
            conn.send(b"250-peer\r\n250 AUTH PLAIN\r\n")
            if conn.line() == b"QUIT":
                conn.send(b"221 bye\r\n")
        with ScriptedPeer("127.25.2.4", 2704, script) as peer:
            ok, _ = self.mail("127.25.2.4", 2704, account="conta", password="senha")
        self.assertFalse(ok)
        self.assertEqual(peer.conns[0].received[1], b"QUIT")

    def test_replies_cut_inside_lines_with_pauses(self):
        def slow(conn, *pieces):
            for p in pieces:
                conn.send(p)
                time.sleep(0.3)

        def script(conn):
            slow(conn, b"22", b"0 pe", b"er\r", b"\n")
            conn.line()
            slow(conn, b"250-peer\r\n250-AU", b"TH LOGIN\r", b"\n250", b"-SIZE 100\r\n25", b"0 OK\r\n")
            conn.line()  # AUTH LOGIN
            slow(conn, b"334 ", b"VXNlcm5hbWU6\r\n")
            conn.line()
            conn.send(b"334 UGFzc3dvcmQ6\r\n")
            conn.line()
            slow(conn, b"2", b"35 ok\r\n")
            script.message = finish(conn)
        with ScriptedPeer("127.25.2.5", 2705, script) as peer:
            ok, _ = self.mail("127.25.2.5", 2705, account="conta", password="senha")
        self.assertEqual(peer.errors, [])
        self.assertTrue(ok)
        self.assertEqual(peer.conns[0].received[1], b"AUTH LOGIN")

    def test_two_replies_in_one_piece(self):
        # A peer that answers MAIL FROM and RCPT TO in one go (pipelining-style):
        # the second reply stays for the next command.
        def script(conn):
            conn.send(b"220 peer\r\n")
            conn.line()
            conn.send(b"250 peer\r\n")
            conn.line()  # MAIL FROM
            conn.send(b"250 sender ok\r\n250 recipient ok\r\n")
            conn.line()  # RCPT TO
            if conn.line() == b"DATA":
                conn.send(b"354 go\r\n")
                script.message = conn.data()
                conn.send(b"250 queued\r\n")
                if conn.line() == b"QUIT":
                    conn.send(b"221 bye\r\n")
        with ScriptedPeer("127.25.2.6", 2706, script) as peer:
            ok, _ = self.mail("127.25.2.6", 2706)
        self.assertEqual(peer.errors, [])
        self.assertTrue(ok)

    def test_silence_past_the_reply_time(self):
        def script(conn):
            conn.send(b"220 peer\r\n")
            conn.line()
            # A reply that never ends: one continuation line a second.
            for _ in range(12):
                try:
                    conn.send(b"250-still here\r\n")
                except OSError:
                    return
                time.sleep(1)
            while conn.line() is not None:
                pass

        def quiet(conn):
            conn.line()  # waits for the client to give up
        with ScriptedPeer("127.25.2.7", 2707, quiet):
            ok, silent_ms = self.mail("127.25.2.7", 2707)
        self.assertFalse(ok)
        with ScriptedPeer("127.25.2.8", 2708, script) as peer:
            ok, trickle_ms = self.mail("127.25.2.8", 2708)
        self.assertFalse(ok)
        # EHLO never ended, then HELO had no answer either: no QUIT was sent.
        self.assertEqual([l[:4] for l in peer.conns[0].received], [b"EHLO", b"HELO"])
        sys.stderr.write("no greeting: false after %d ms; endless EHLO reply then HELO: false after %d ms\n"
                         % (silent_ms, trickle_ms))

    def test_no_221_after_quit_still_delivers(self):
        for n, reply in ((9, b"500 what\r\n"), (10, None)):
            def script(conn):
                script.message = transaction(conn, quit_reply=reply)
            with ScriptedPeer("127.25.2.%d" % n, 2700 + n, script) as peer:
                ok, _ = self.mail("127.25.2.%d" % n, 2700 + n)
            self.assertEqual(peer.errors, [])
            self.assertTrue(ok, reply)
            self.assertEqual(script.message[-1], b"corpo")

    def test_end_of_data_refused_is_a_failure(self):
        def script(conn):
            conn.send(b"220 peer\r\n")
            conn.line()
            conn.send(b"250 peer\r\n")
            conn.line()
            conn.send(b"250 ok\r\n")
            conn.line()
            conn.send(b"250 ok\r\n")
            conn.line()
            conn.send(b"354 go\r\n")
            conn.data()
            conn.send(b"554 rejected\r\n")
            if conn.line() == b"QUIT":
                conn.send(b"221 bye\r\n")
        with ScriptedPeer("127.25.2.11", 2711, script) as peer:
            ok, _ = self.mail("127.25.2.11", 2711)
        self.assertEqual(peer.errors, [])
        self.assertFalse(ok)
        self.assertEqual(peer.conns[0].received[-1], b"QUIT")

    def test_connection_reset_while_the_message_is_sent(self):
        import os
        import socket
        import struct
        import tempfile
        fd, big = tempfile.mkstemp(prefix="orq-smtp-big-")
        os.write(fd, os.urandom(4 * 1024 * 1024))
        os.close(fd)

        def script(conn):
            conn.send(b"220 peer\r\n")
            conn.line()
            conn.send(b"250 peer\r\n")
            for _ in range(3):  # MAIL, RCPT, DATA
                line = conn.line()
                conn.send(b"354 go\r\n" if line == b"DATA" else b"250 ok\r\n")
            for _ in range(20):
                conn.line()
            # Reset, not a polite close: the client's next sends fail.
            conn.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        try:
            with ScriptedPeer("127.25.2.13", 2713, script) as peer:
                ok, elapsed = self.mail("127.25.2.13", 2713, attachments="Z:" + big.replace("/", "\\"))
        finally:
            os.unlink(big)
        self.assertEqual(peer.errors, [])
        self.assertFalse(ok)
        self.assertEqual(len(peer.conns), 1)
        got = peer.conns[0].received
        self.assertEqual(got[3], b"DATA")
        self.assertEqual(len(got), 24, "the message was under way when the peer reset")
        sys.stderr.write("connection reset during the message: false after %d ms\n" % elapsed)

    def test_a_listener_that_never_accepts(self):
        with ScriptedPeer("127.25.2.12", 2712, None, accept=False):
            ok, elapsed = self.mail("127.25.2.12", 2712)
        self.assertFalse(ok)
        sys.stderr.write("connect to a listener that never accepts: false after %d ms\n" % elapsed)


if __name__ == "__main__":
    main()
