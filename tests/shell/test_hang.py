"""Hang detection end to end: Orq.exe with freezeTimeout 2000 (a test build of
the shell with its own settings) and the diagnostics button that keeps the
main thread busy for 20 s. The hang box appears while the main thread does
not answer, the report in bugreport.txt is the hang form, and the box closes
itself once the main thread answers again; the program goes on."""
import os
import shutil
import time

from orqtest import main, screenshot, test_bin
from shellcase import SCREENS, TITLE, ShellTest

FROZEN = "The application seems to be frozen."


class Hang(ShellTest):
    record = False

    def setUp(self):
        super().setUp()
        shutil.copy2(test_bin("hang/Orq.exe"), self.copy.path("Orq.exe"))

    def test_the_hang_box_comes_and_goes_with_the_hang(self):
        prog, form = self.start_main_window()
        self.assertTrue(self.auto.click(self.child(form["hwnd"], "Falhas do programa", cls="button")["hwnd"]))
        diag = self.auto.wait(cls="TfrmOrq00112", pid=form["pid"])
        self.assertIsNotNone(diag)
        block = self.child(diag["hwnd"], "Travar a thread principal por 20 segundos", cls="button")
        self.assertTrue(self.auto.post(block["hwnd"], 0x00F5))   # BM_CLICK, posted: the click itself blocks
        started = time.monotonic()
        box = self.auto.wait(cls="rezEzudarWndClass", pid=form["pid"], timeout_ms=20000)
        self.assertIsNotNone(box, "no hang box while the main thread is busy")
        seen = time.monotonic() - started
        screenshot(os.path.join(SCREENS, "hang-box.png"))
        texts = [w["text"] for w in self.auto.tree(box["hwnd"])]
        self.assertIn(FROZEN, texts)
        with open(self.copy.path("bugreport.txt"), encoding="latin-1", newline="") as f:
            report = f.read()
        self.assertTrue(report.startswith("data/hora         : "), report[:100])
        self.assertIn("mensagem de erro  : " + FROZEN + "\r\n", report)
        self.assertNotIn("classe do erro", report)
        self.assertIn("main thread ($", report)
        # The box goes by itself when the main thread answers again (the block lasts 20 s).
        self.assertTrue(self.auto.gone(box["hwnd"], timeout_ms=40000), "the hang box stayed")
        gone = time.monotonic() - started
        print("[figures] hang box after %.1f s, gone after %.1f s of a 20 s block" % (seen, gone))
        self.assertTrue(self.auto.close(form["hwnd"]))
        code = prog.wait(30)
        if code != 0:
            # What the program and the guardian left: Wine's last words, the report file's end.
            with open(self.copy.path("bugreport.txt"), encoding="latin-1", newline="") as f:
                tail = f.read()[-1500:]
            self.fail("exit code %r (the low byte of the Windows code under Wine)\n--- stderr\n%s\n--- report file's end\n%s"
                      % (code, prog.stop()[1][-3000:], tail))


if __name__ == "__main__":
    main()
