"""The trace export in Orq.exe: the executable exports vuzOdozuDodazar by
its bare name; the diagnostics button "Exportar rastreamento" and a thread
started at the export from another process both put a hang-form report of
the running program on the clipboard, and the program goes on."""
import os
import subprocess
import sys
import tempfile
import time

from orqtest import OBJDUMP, SOURCE_DIR, main, run, test_bin

sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "shell"))
from shellcase import ShellTest, winpath  # noqa: E402

TRACECALL = test_bin("tracecall.exe")
MARKER = "antes do rastreamento"
FROZEN = "The application seems to be frozen."   # the shipped hang text


class TraceExport(ShellTest):
    record = False

    def tracecall(self, *args):
        p = run(TRACECALL, *args, timeout=90)
        self.assertEqual(p.returncode, 0, p.stderr)
        return p.stdout

    def put_marker(self):
        self.tracecall("put", MARKER)
        self.assertEqual(self.clipboard(), MARKER)

    def clipboard(self):
        fd, path = tempfile.mkstemp(prefix="orq-clip-", suffix=".txt")
        os.close(fd)
        try:
            self.tracecall("get", winpath(path))
            with open(path, "rb") as f:
                return f.read().decode("cp1252")
        finally:
            os.remove(path)

    def wait_report(self, timeout=60):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            text = self.clipboard()
            if text != MARKER:
                return text
            time.sleep(0.5)
        self.fail("the clipboard still holds the marker")

    def check_report(self, report):
        self.assertIn("data/hora         : ", report)
        self.assertIn("\r\nmensagem de erro  : " + FROZEN + "\r\n", report)
        self.assertNotIn("classe do erro", report)
        self.assertRegex(report, r"\r\n\r\n(main thread \(|thread )\$?[0-9A-F]+\)?:\r\n")
        self.assertIn("\r\n\r\nm\xf3dulos:\r\n", report)
        self.assertRegex(report, r"\r\n[0-9A-F]{8} Orq\.exe ")
        self.assertNotIn("Um erro ocorreu durante a composi\xe7\xe3o", report)

    def open_diagnostics(self):
        prog, form = self.start_main_window()
        self.assertTrue(self.auto.click(self.child(form["hwnd"], "Falhas do programa", cls="button")["hwnd"]))
        diag = self.auto.wait(cls="TfrmOrq00112", text="Diagn\xf3stico de falhas", pid=form["pid"])
        self.assertIsNotNone(diag, "the diagnostics screen did not open")
        return prog, form, diag

    def goes_on(self, prog, form, diag):
        self.assertIsNone(prog.wait(0.5), "Orq.exe ended")
        self.assertEqual(self.auto.info(diag["hwnd"])["text"], "Diagn\xf3stico de falhas")
        self.assertTrue(self.auto.close(form["hwnd"]))
        self.assertEqual(prog.wait(30), 0)

    def test_the_executable_exports_it_by_its_bare_name(self):
        out = subprocess.run([OBJDUMP, "-p", os.path.join(self.copy.dir, "Orq.exe")], capture_output=True,
                             text=True, check=True).stdout
        table = out[out.index("[Ordinal/Name Pointer] Table"):]
        self.assertRegex(table, r"\[\s*\d+\] vuzOdozuDodazar\n")

    def test_the_diagnostics_button_puts_the_report_on_the_clipboard(self):
        prog, form, diag = self.open_diagnostics()
        button = self.child(diag["hwnd"], "Exportar rastreamento", cls="button")
        self.assertTrue(button["enabled"])
        self.put_marker()
        self.assertTrue(self.auto.click(button["hwnd"]))
        self.check_report(self.wait_report())
        self.goes_on(prog, form, diag)

    def test_a_thread_started_from_another_process(self):
        prog, form, diag = self.open_diagnostics()
        self.put_marker()
        out = self.tracecall("remote", str(form["pid"]), winpath(self.copy.path("Orq.exe")))
        self.assertRegex(out, r"exit 0\b")
        self.check_report(self.wait_report(10))
        self.goes_on(prog, form, diag)


if __name__ == "__main__":
    main()
