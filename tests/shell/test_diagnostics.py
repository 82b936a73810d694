"""The diagnostics screen of ORQ00110.bpl: its buttons exist, and each one
makes the program fail as its caption says. The crash reporter takes every
failure that the run-time hooks see, so the platform's own boxes (the class
library's exception box, the run-time error box) never appear. These cases
run with the exception box switched off in the test copy: a failure the
program can go on from lets it go on, one it cannot go on from closes it
(exit code 1); a business error still gets its plain box, and EAbort
nothing. ORQ00110.bpl is loaded after the crash reporter redirected the
CreateThread imports of the modules loaded then, so a thread it starts with
CreateThread is not wrapped: its exception reaches the crash reporter's
last-chance filter, is reported, and only that thread ends."""
import os
import time

from orqtest import main, screenshot
from shellcase import SCREENS, TITLE, ShellTest

CAPTIONS = [
    "Viola\xe7\xe3o de acesso: leitura do endere\xe7o 0",
    "Viola\xe7\xe3o de acesso: escrita no endere\xe7o 0",
    "Divis\xe3o inteira por zero",
    "Exce\xe7\xe3o com mensagem de duas linhas",
    "Erro de neg\xf3cio (TBrolvexError)",
    "Exce\xe7\xe3o silenciosa (EAbort)",
    "Exce\xe7\xe3o no Execute de uma TThread",
    "Exce\xe7\xe3o numa thread de CreateThread",
    "Exce\xe7\xe3o ao iniciar um pacote",
    "Erro de execu\xe7\xe3o ao terminar o programa",
    "Travar a thread principal por 20 segundos",
    "Exportar rastreamento",
]
BROLVEX = CAPTIONS[4]
BROLVEX_TEXT = "Opera\xe7\xe3o n\xe3o permitida: erro de neg\xf3cio proposital."
CAPTION = "Orq.exe"   # the business error box's caption: the executable's file name

# Failures that are reported and that the program goes on from (no box with
# the exception box off); a package that fails while it initialises is
# reported and not kept as loaded, so that the second click loads it and
# reports it again (tests/shell/test_exception_box.py counts the reports). EAbort is
# dropped. The TThread's exception ends in its FatalException; the
# CreateThread thread's in the last-chance filter. The next click's business
# error box is the first box to appear.
SILENT = [CAPTIONS[0], CAPTIONS[1], CAPTIONS[2], CAPTIONS[3], CAPTIONS[5], CAPTIONS[6], CAPTIONS[7], CAPTIONS[8],
          CAPTIONS[8]]


class Diagnostics(ShellTest):
    record = False
    box = False

    def test_buttons_and_failures_the_program_survives(self):
        prog, form, diag, buttons = self.open_diagnostics()
        self.assertEqual(sorted(buttons), sorted(CAPTIONS))
        self.assertEqual([c for c in CAPTIONS if not buttons[c]["enabled"]], [])
        screenshot(os.path.join(SCREENS, "diagnostics.png"))
        for caption in SILENT:
            with self.subTest(caption):
                self.assertTrue(self.auto.click(buttons[caption]["hwnd"]))
                self.assertTrue(self.auto.click(buttons[BROLVEX]["hwnd"]))   # handled after the first click
                box = self.wait_box(form["pid"], CAPTION)
                try:
                    self.assertEqual([b["hwnd"] for b in self.boxes(form["pid"])], [box["hwnd"]])
                    self.assertEqual(self.box_text(box), BROLVEX_TEXT)
                finally:
                    self.press_ok(box)   # a wrong box must not stay open for the next case
        self.assertEqual(self.auto.find(cls="#32770", text=TITLE, pid=form["pid"]), [],
                         "the class library's own exception box appeared")
        self.assertTrue(self.auto.close(form["hwnd"]))
        self.assertEqual(prog.wait(30), 0)

    def test_run_time_error_at_exit_is_reported_and_closes_the_program(self):
        # No run-time error box: the report takes its place, and a run-time
        # error cannot be continued from.
        prog, form, diag, buttons = self.open_diagnostics()
        self.assertTrue(self.auto.click(buttons["Erro de execu\xe7\xe3o ao terminar o programa"]["hwnd"]))
        self.assertEqual(prog.wait(30), 1)

    def test_main_thread_stops_answering_and_comes_back(self):
        prog, form, diag, buttons = self.open_diagnostics()
        self.assertTrue(self.auto.click(buttons["Travar a thread principal por 20 segundos"]["hwnd"]))
        # orqauto reads a window's text with a time-out: a hung window gives none.
        self.assertTrue(self.until(lambda: self.auto.info(diag["hwnd"])["text"] == "", 15), "it kept answering")
        self.assertTrue(self.until(lambda: self.auto.info(diag["hwnd"])["text"] == "Diagn\xf3stico de falhas", 60),
                        "it did not come back")
        self.assertTrue(self.auto.close(form["hwnd"]))
        self.assertEqual(prog.wait(30), 0)

    @staticmethod
    def until(condition, timeout):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if condition():
                return True
        return False


if __name__ == "__main__":
    main()
