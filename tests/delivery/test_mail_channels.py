"""MailBugReport from a program with its own settings: the channels in
order, the result boxes, attachments and clean-up. MAPI is the recording
double (Wine's own MAPISendMail claims success without sending), the network
check is the wininet double, SMTP goes to aiosmtpd on loopback."""
import email
import email.policy
import os
import sys

from orqtest import main
from mailcase import APP, MailCase, host_path, read, winpath
from smtppeers import SmtpServer

REPORT = "Relat\xf3rio\r\nExce\xe7\xe3o: EAccessViolation\r\n.\r\nfim\r\n"
SUBJECT = "Erros de %AppName% (teste)"
SHOT = b"\x89PNG\r\n\x1a\n" + bytes(range(256))


def out_shot(case):
    """Where the program writes the screenshot: screenShot.png in its temporary folder."""
    return case.temp_dir() + "screenShot.png"


class Channels(MailCase):
    def smtp_params(self, port, **extra):
        p = dict(mailViaSmtpServer=True, smtpServer="127.25.3.%d" % (port - 2800), smtpPort=port,
                 mailSubject=SUBJECT, report=REPORT)
        p.update(extra)
        return p

    def write_report_file(self, data=b"report file\r\n"):
        with open(self.report_file, "wb") as f:
            f.write(data)

    def test_all_channels_off(self):
        prog = self.start(report=REPORT)
        title, texts, out = self.box(prog)
        self.assertEqual(out["outcome"], 0)
        self.assertEqual(title, "Enviar relat\xf3rio")
        self.assertIn("O envio da mensagem falhou.\r\nTente outra vez.", texts)
        # Silent: no box (a box would hold the program until its time limit).
        self.assertEqual(self.mail(report=REPORT, silent=True, timeout=30)["outcome"], 0)
        self.assertFalse(os.path.exists(self.mapi_log) or os.path.exists(self.wininet_log))

    def test_smtp_through_the_server_interactive_and_silent(self):
        self.write_report_file()
        with SmtpServer("127.25.3.1", 2801) as server:
            prog = self.start(screenshot=SHOT, owner="plain", **self.smtp_params(2801))
            title, texts, out = self.box(prog)
            self.assertEqual(out["outcome"], 1)
            self.assertEqual(texts, ["A mensagem foi enviada com sucesso."])
            out = self.mail(silent=True, deleteAttachmentAfterMail=True, screenshot=SHOT, **self.smtp_params(2801))
            self.assertEqual(out["outcome"], 1)
        self.assertEqual(len(server.envelopes), 2)
        env = server.envelopes[0]
        self.assertEqual(env.mail_from, "suporte@orq.example")
        msg = email.message_from_bytes(env.original_content, policy=email.policy.default)
        self.assertEqual(msg["Subject"], "Erros de %s (teste)" % APP)
        self.assertEqual(msg["From"].addresses[0].display_name, "rezEzudar")
        parts = list(msg.iter_parts())
        self.assertEqual(parts[0].get_payload(decode=True), REPORT.encode("cp1252"))
        self.assertEqual([p.get_filename() for p in parts[1:]], [APP + ".log", "screenShot.png"])
        self.assertEqual(parts[1].get_payload(decode=True), b"report file\r\n")
        self.assertEqual(parts[2].get_payload(decode=True), SHOT)
        # The silent delivery deleted both attached files.
        self.assertFalse(os.path.exists(self.report_file))
        self.assertFalse(os.path.exists(host_path(out_shot(self))))
        self.assertNotIn("MAPISendMail", self.mapi_record())

    def test_not_connected_skips_smtp(self):
        with SmtpServer("127.25.3.2", 2802) as server:
            out = self.mail(silent=True, connected=False, mailViaMapi=True, **self.smtp_params(2802))
        self.assertEqual(out["outcome"], 1)  # by the MAPI double
        self.assertEqual(server.envelopes, [])
        self.assertIn("MAPISendMail", self.mapi_record())

    def test_direct_delivery_failing_then_the_server(self):
        with SmtpServer("127.25.3.3", 2803) as server:
            out = self.mail(silent=True, mailViaDirectSmtp=True, **self.smtp_params(2803))
        self.assertEqual(out["outcome"], 1)
        self.assertEqual(len(server.envelopes), 1)
        # Asked once before each SMTP channel.
        self.assertEqual(read(self.mapi_log, "").count("InternetGetConnectedState"), 2)

    def test_the_sender_is_the_first_recipient(self):
        with SmtpServer("127.25.3.4", 2804) as server:
            out = self.mail(silent=True, mailAddress="primeiro@orq.example;segundo@orq.example",
                            **self.smtp_params(2804))
        self.assertEqual(out["outcome"], 1)
        env = server.envelopes[0]
        self.assertEqual(env.mail_from, "primeiro@orq.example")
        self.assertEqual(env.rcpt_tos, ["primeiro@orq.example", "segundo@orq.example"])
        self.assertIn(b"\r\nFROM: rezEzudar <primeiro@orq.example>\r\n", env.original_content)

    def test_report_file_names_relative_absolute_and_rooted(self):
        other = os.path.join(self.dir, "outro.txt")
        with open(other, "wb") as f:
            f.write(b"x")
        rooted = winpath(other)[2:]  # "\tmp\...": the root of the current drive (Z:, the test's folder)
        for name, attached in (("outro.txt", winpath(other)), (winpath(other), winpath(other)),
                               (rooted, rooted), ("nenhum.txt", None)):
            os.path.exists(self.mapi_log) and os.unlink(self.mapi_log)
            self.assertEqual(self.mail(silent=True, mailViaMapi=True, reportFileName=name)["outcome"], 1)
            files = [l for l in self.mapi_record().splitlines() if l.startswith("file=")]
            self.assertEqual(files, ["file=%s as  position=-1 flags=0" % attached] if attached else [], name)

    def test_mapi_silent_with_recipients_sends_without_dialog(self):
        self.write_report_file()
        out = self.mail(silent=True, mailViaMapi=True, report=REPORT, screenshot=SHOT, mailSubject=SUBJECT,
                        mailAddress="a@orq.example; Beto <b@orq.example>")
        self.assertEqual(out["outcome"], 1)
        rec = self.mapi_record()
        self.assertIn("flags=0\n", rec)
        self.assertIn("subject=Erros de %s (teste)\n" % APP, rec)
        self.assertIn("body=" + REPORT + "\n", rec.replace("\r\n", "\r\n"))
        self.assertIn("recip=1 a@orq.example <>\nrecip=1 Beto <b@orq.example> <>\n", rec)
        files = [l for l in rec.splitlines() if l.startswith("file=")]
        self.assertEqual(len(files), 2, files)
        self.assertEqual(files[0], "file=%s as  position=-1 flags=0" % winpath(self.report_file))
        shot = files[1][5:].split(" as ")[0]
        self.assertEqual(shot.rsplit("\\", 1)[1], "screenShot.png")
        self.assertEqual(shot, out_shot(self))
        self.assertTrue(files[1].endswith(" as  position=-1 flags=0"))
        with open(host_path(shot), "rb") as f:
            self.assertEqual(f.read(), SHOT)
        sys.stderr.write("the recorded MAPI message:\n%s\n" % rec)

    def test_mapi_interactive_and_silent_without_recipients_show_the_dialog(self):
        out = self.mail(mailViaMapi=True, report=REPORT)
        self.assertEqual(out["outcome"], 1)
        out = self.mail(mailViaMapi=True, report=REPORT, silent=True, mailAddress="")
        self.assertEqual(out["outcome"], 1)
        rec = self.mapi_record()
        self.assertEqual(rec.count("flags=9\n"), 2, rec)
        self.assertNotIn("recip=", rec.split("MAPISendMail")[2])

    def test_mapi_thaws_frozen_threads_and_lowers_a_topmost_owner_only_during_the_call(self):
        out = self.mail(mailViaMapi=True, report=REPORT, owner="topmost", freeze=True,
                        env={"ORQ_DOUBLE_WAIT_MS": "300"})
        self.assertEqual(out["outcome"], 1)
        rec = self.mapi_record()
        self.assertIn("owner_topmost=0\n", rec)
        self.assertEqual(out["owner_topmost_after"], 1)
        self.assertEqual(out["frozen_before_moved"], 0)
        moved = int(rec.split("watched_moved=")[1].split()[0])
        self.assertGreater(moved, 0, "the frozen thread ran during the call")
        self.assertEqual(out["frozen_after_moved"], 0)
        self.assertGreater(out["thawed_moved"], 0)

    def test_mapi_cancelled_shows_nothing_and_deletes_nothing(self):
        self.write_report_file()
        out = self.mail(mailViaMapi=True, report=REPORT, deleteAttachmentAfterMail=True, mapi_result=1, timeout=30)
        self.assertEqual(out["outcome"], 2)
        self.assertTrue(os.path.exists(self.report_file))

    def test_mapi_sent_deletes_the_attached_report_file(self):
        self.write_report_file()
        out = self.mail(mailViaMapi=True, report=REPORT, deleteAttachmentAfterMail=True)
        self.assertEqual(out["outcome"], 1)
        self.assertFalse(os.path.exists(self.report_file))

    def test_mapi_failing_interactive_shows_the_failure_box(self):
        prog = self.start(mailViaMapi=True, report=REPORT, mapi_result=2)
        _, texts, out = self.box(prog)
        self.assertEqual(out["outcome"], 0)
        self.assertIn("MAPISendMail", self.mapi_record())

    def test_loader_lock_held_sends_nothing(self):
        out = self.mail(mailViaMapi=True, mailViaSmtpServer=True, smtpServer="127.25.3.9", smtpPort=2809,
                        report=REPORT, loaderlock=True, timeout=30)
        self.assertEqual(out["outcome"], 0)
        self.assertEqual(self.mapi_record(), "")


if __name__ == "__main__":
    main()
