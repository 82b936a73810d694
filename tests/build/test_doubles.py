"""Test doubles: a DLL of ours beside a test copy of a program wins over
Wine's built-in one when WINEDLLOVERRIDES says so."""
import os
import shutil
import tempfile
import unittest

from orqtest import main, run, test_bin


class RecordingMapi(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="orq-double-")
        shutil.copy2(test_bin("mapicall.exe"), self.dir)
        shutil.copy2(test_bin("doubles/mapi32.dll"), self.dir)
        self.log = os.path.join(self.dir, "mapi.log")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def call(self, result="0"):
        env = {"WINEDLLOVERRIDES": "mapi32=n,b;mscoree,mshtml=", "ORQ_DOUBLE_LOG": "Z:" + self.log.replace("/", "\\"),
               "ORQ_DOUBLE_RESULT": result}
        return run(os.path.join(self.dir, "mapicall.exe"), env=env, cwd=self.dir)

    def test_the_double_records_the_message(self):
        p = self.call()
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        with open(self.log, encoding="latin-1") as f:
            log = f.read()
        self.assertIn("subject=Relat\xf3rio", log)
        self.assertIn("recip=1 Suporte <SMTP:suporte@example.com>", log)

    def test_the_double_answers_what_the_test_asks(self):
        self.assertEqual(self.call("17").returncode, 17)  # MAPI_E_NO_RECIPIENTS, say


if __name__ == "__main__":
    main()
