"""Channel 4: the mail program registered as HKCR\\mailto\\shell\\open\\command
(Wine ignores the per-user classes key) is a recorder that writes down its
command line. The value is restored afterwards; ctest gives these tests a
resource lock because the prefix is shared."""
import os
import re
import shutil
import sys
import time
import urllib.parse

from orqtest import main, run, test_bin
from mailcase import APP, MailCase, read, winpath

KEY = r"HKCR\mailto\shell\open\command"
REPORT = "Relat\xf3rio & a\xe7\xe3o\r\nlinha=2 100% #3 +4 <5> \"6\" ?7\r\n"


def reg(*args):
    return run("reg", *args, timeout=30)


def query():
    """(type, value) of the key's default value, or None."""
    p = reg("query", KEY, "/ve")
    m = re.search(r"^\s*\(Default\)\s+(REG_\w+)\s+(.*?)\r?$", p.stdout, re.M)
    return (m.group(1), m.group(2)) if p.returncode == 0 and m else None


def register(value, kind="REG_SZ"):
    p = reg("add", KEY, "/ve", "/t", kind, "/d", value, "/f")
    assert p.returncode == 0, p.stdout + p.stderr
    assert query() == (kind, value), (query(), value)


class MailClient(MailCase):
    @classmethod
    def setUpClass(cls):
        cls.saved = query()

    @classmethod
    def tearDownClass(cls):
        if cls.saved:
            register(cls.saved[1], cls.saved[0])
        else:
            reg("delete", KEY, "/ve", "/f")

    def setUp(self):
        super().setUp()
        self.recorder = os.path.join(self.dir, "mailrecorder.exe")
        shutil.copy2(test_bin("mailrecorder.exe"), self.recorder)
        self.rec = '"%s"' % winpath(self.recorder)

    def recorded(self, expect=True):
        """The command lines the recorder was started with (waits for one when expected)."""
        deadline = time.time() + (20 if expect else 3)
        while time.time() < deadline:
            text = read(self.recorder_log)
            if text and text.endswith("\n"):
                return text.split("\n")[:-1]
            time.sleep(0.1)
        return []

    def client(self, **params):
        p = dict(mailViaClient=True, report=REPORT, mailSubject="Erros de %appname%", timeout=30)
        p.update(params)
        return self.mail(**p)

    def url_parts(self, line):
        m = re.search(r"mailto:([^?]*)\?subject=([^&]*)&body=(.*)$", line)
        self.assertIsNotNone(m, line)
        return m.group(1), m.group(2), m.group(3)

    def test_percent1_is_replaced_by_the_url(self):
        register(self.rec + ' -compose "%1"')
        out = self.client(mailAddress="a@orq.example; Beto <b@orq.example>")
        self.assertEqual(out["outcome"], 1)
        lines = self.recorded()
        self.assertEqual(len(lines), 1)
        line = lines[0]
        self.assertTrue(line.startswith(self.rec + ' -compose "mailto:'), line)
        self.assertTrue(line.endswith('"'), line)
        to, subject, body = self.url_parts(line[:-1])
        self.assertEqual(to, "a@orq.example,b@orq.example")
        self.assertEqual(subject, "Erros%20de%20" + APP)
        # "&", "=", "%", "#", "+", "<", ">", '"', "?" escaped; CR LF as %0D%0A; accents as they are.
        self.assertEqual(body, "Relat\xf3rio%20%26%20a\xe7\xe3o%0D%0Alinha%3D2%20100%25%20%233%20%2B4%20%3C5%3E"
                               "%20%226%22%20%3F7%0D%0A")
        self.assertEqual(urllib.parse.unquote(body, encoding="latin-1"), REPORT)
        sys.stderr.write("the recorded mail program command line:\n%s\n" % line)

    def test_without_percent1_the_url_is_appended(self):
        for value, joint in ((self.rec + " ", ""), (self.rec, " ")):
            os.path.exists(self.recorder_log) and os.unlink(self.recorder_log)
            register(value)
            self.assertEqual(self.client()["outcome"], 1)
            lines = self.recorded()
            self.assertEqual(len(lines), 1, value)
            self.assertTrue(lines[0].startswith(value + joint + "mailto:suporte@orq.example?subject="), lines[0])
            self.assertNotIn("%1", lines[0])

    def test_an_expandable_command(self):
        register(r"%ORQ_MAIL_DIR%\mailrecorder.exe %1", "REG_EXPAND_SZ")
        out = self.client(env={"ORQ_MAIL_DIR": winpath(self.dir)})
        self.assertEqual(out["outcome"], 1)
        lines = self.recorded()
        self.assertEqual(len(lines), 1)
        self.assertTrue(lines[0].startswith(winpath(self.dir) + "\\mailrecorder.exe mailto:"), lines[0])

    def test_an_expansion_longer_than_260_characters(self):
        register(r"%ORQ_MAIL_DIR%\mailrecorder.exe %ORQ_PAD% %1", "REG_EXPAND_SZ")
        pad = "p" * 300
        out = self.client(env={"ORQ_MAIL_DIR": winpath(self.dir), "ORQ_PAD": pad})
        self.assertEqual(out["outcome"], 1)
        lines = self.recorded()
        self.assertEqual(len(lines), 1)
        self.assertTrue(lines[0].startswith(winpath(self.dir) + "\\mailrecorder.exe " + pad + " mailto:"), lines[0])

    def test_a_long_report_is_cut_without_splitting_an_escape(self):
        register(self.rec + " %1")
        prefix = len(self.rec + " mailto:suporte@orq.example?subject=Erros%20de%20" + APP + "&body=")
        kept = set()
        for shift in range(5):  # "ab " escapes to 5 characters
            os.path.exists(self.recorder_log) and os.unlink(self.recorder_log)
            # Blanks every third character, placed so that the cut falls
            # before, inside and after an escape.
            report = "x" * shift + ("ab " * 14000)
            self.assertEqual(self.client(report=report)["outcome"], 1)
            lines = self.recorded()
            self.assertEqual(len(lines), 1)
            line = lines[0]
            self.assertLessEqual(len(line), 32766)
            self.assertGreaterEqual(len(line), 32764)
            kept.add(len(line))
            body = line[prefix:]
            self.assertNotIn("%", body[-2:], "an escape was cut: %r" % body[-6:])
            self.assertTrue(report.startswith(urllib.parse.unquote(body)))
        self.assertEqual(kept, {32764, 32765, 32766})

    def test_mapi_not_sent_then_the_mail_program(self):
        register(self.rec + " %1")
        self.write_report()
        out = self.client(mailViaMapi=True, mapi_result=2, owner="topmost", deleteAttachmentAfterMail=True)
        self.assertEqual(out["outcome"], 1)
        self.assertEqual(len(self.recorded()), 1)
        self.assertIn("MAPISendMail", self.mapi_record())
        # The owner left the topmost band for the mail program; the report
        # file was not attached, so it stays.
        self.assertEqual(out["owner_topmost_after"], 0)
        self.assertTrue(os.path.exists(self.report_file))

    def test_mapi_cancelled_or_silent_never_starts_the_mail_program(self):
        register(self.rec + " %1")
        self.assertEqual(self.client(mailViaMapi=True, mapi_result=1)["outcome"], 2)
        self.assertEqual(self.client(mailViaMapi=True, mapi_result=2, silent=True)["outcome"], 0)
        self.assertEqual(self.client(silent=True)["outcome"], 0)
        self.assertEqual(self.recorded(expect=False), [])

    def test_no_registered_command_shows_the_failure_box(self):
        register("")
        prog = self.start(mailViaClient=True, report=REPORT)
        _, texts, out = self.box(prog)
        self.assertEqual(out["outcome"], 0)
        self.assertIn("O envio da mensagem falhou.\r\nTente outra vez.", texts)

    def write_report(self):
        with open(self.report_file, "wb") as f:
            f.write(b"report\r\n")


if __name__ == "__main__":
    main()
