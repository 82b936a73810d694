"""A test copy of mailtest.exe (named OrqMail.exe, so the application name is
"OrqMail") in a folder of its own with the mapi32 and wininet doubles beside
it, and helpers to run it."""
import os
import re
import shutil
import tempfile
import unittest

from orqtest import SOURCE_DIR, Auto, Program, run, test_bin

APP = "OrqMail"


def winpath(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def host_path(path):
    """The host path of a Windows path on drive C: of the prefix or on Z:."""
    if path[:2].upper() == "Z:":
        return path[2:].replace("\\", "/")
    prefix = os.environ.get("WINEPREFIX", os.path.join(SOURCE_DIR, "build/wineprefix"))
    return os.path.join(prefix, "drive_c", path[3:].replace("\\", "/"))


def read(path, default=None):
    if not os.path.exists(path):
        return default
    with open(path, "rb") as f:
        return f.read().decode("cp1252")


class MailCase(unittest.TestCase):
    # Per test class: (address prefix, port) of its own peers.
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="orq-mail-")
        self.exe = os.path.join(self.dir, APP + ".exe")
        shutil.copy2(test_bin("mailtest.exe"), self.exe)
        for dll in ("mapi32.dll", "wininet.dll"):
            shutil.copy2(test_bin("doubles/" + dll), self.dir)
        self.mapi_log = os.path.join(self.dir, "mapi.log")
        self.wininet_log = os.path.join(self.dir, "wininet.log")
        self.recorder_log = os.path.join(self.dir, "recorder.log")
        self.report_file = os.path.join(self.dir, APP + ".log")
        self.env = {
            "WINEDLLOVERRIDES": "mapi32,wininet=n,b;mscoree,mshtml=",
            "ORQ_DOUBLE_LOG": winpath(self.mapi_log),
            "ORQ_RECORDER_LOG": winpath(self.recorder_log),
            "ORQ_DOUBLE_WATCH": "OrqMailWatch%d" % os.getpid(),
        }
        self.auto = Auto()

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def params_file(self, params):
        path = os.path.join(self.dir, "params.txt")
        with open(path, "w") as f:
            for name, value in params.items():
                if isinstance(value, bool):
                    value = "1" if value else "0"
                elif isinstance(value, int):
                    value = str(value)
                if isinstance(value, str):
                    value = value.encode("cp1252")
                f.write("%s %s\n" % (name, value.hex()))
        return winpath(path)

    def env_with(self, connected=True, mapi_result=0, extra=None):
        env = dict(self.env)
        env["ORQ_DOUBLE_CONNECTED"] = "1" if connected else "0"
        env["ORQ_DOUBLE_RESULT"] = str(mapi_result)
        env.update(extra or {})
        return env

    def mail(self, timeout=60, connected=True, mapi_result=0, env=None, **params):
        """Runs one MailBugReport that shows no box; returns the program's
        output as a dict of its lines."""
        p = run(self.exe, self.params_file(params), env=self.env_with(connected, mapi_result, env), cwd=self.dir,
                timeout=timeout)
        return self.parse(p.stdout, p)

    def start(self, connected=True, mapi_result=0, env=None, **params):
        """Starts one MailBugReport that is to show a box (ended by stop())."""
        return Program(self.exe, self.params_file(params), env=self.env_with(connected, mapi_result, env),
                       cwd=self.dir, timeout=90)

    def parse(self, stdout, p=None):
        m = re.search(r"^tempdir (.*?)\r?$", stdout, re.M)
        if m:
            self.tempdir = m.group(1)
        out = dict(re.findall(r"^(\w+) (-?\d+)\s*$", stdout, re.M))
        if "outcome" not in out:
            raise AssertionError("no outcome: %r %r" % (stdout, p and p.stderr))
        return {k: int(v) for k, v in out.items()}

    def box(self, prog):
        """The message box of the program, with its texts; closed with its OK button."""
        box = self.auto.wait(cls="#32770", exe=self.exe, timeout_ms=30000)
        self.assertIsNotNone(box, "no message box")
        texts = [w["text"] for w in self.auto.tree(box["hwnd"]) if w["class"].lower() == "static" and w["text"]]
        buttons = [w for w in self.auto.tree(box["hwnd"]) if w["class"].lower() == "button"]
        self.assertEqual([b["text"] for b in buttons], ["OK"])
        self.auto.click(buttons[0]["hwnd"])
        code = prog.wait(30)
        out, err = prog.stop()
        self.assertEqual(code, 0, out + err)
        return box["text"], texts, self.parse(out)

    def temp_dir(self):
        """The program's temporary folder (as the last run printed it), ending with a backslash."""
        return self.tempdir if self.tempdir.endswith("\\") else self.tempdir + "\\"

    def mapi_record(self):
        return read(self.mapi_log, "")
