"""The diagnostics screen of ORQ00110.bpl: its buttons exist, and each one
makes the program fail as its caption says. Failures that reach the crash
reporter (a TThread's Execute, through the thread hooks) give its exception
box and a report in bugreport.txt; the others are still shown by the
platform's own handling: the class library's exception box (titled with the
application's title), the run-time library's run-time error box and exit
code, a thread's death."""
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

# Failures the class library catches in the button's handler: its box, and the program goes on.
SHOWN = [
    (CAPTIONS[0], r"^Viola\xe7\xe3o de acesso no endere\xe7o [1-9A-F][0-9A-F]{0,7} no m\xf3dulo 'ORQ00110\.bpl'\. "
                  r"Leitura do endere\xe7o 0+\.?$"),
    (CAPTIONS[1], r"^Viola\xe7\xe3o de acesso no endere\xe7o [1-9A-F][0-9A-F]{0,7} no m\xf3dulo 'ORQ00110\.bpl'\. "
                  r"Escrita do endere\xe7o 0+\.?$"),
    (CAPTIONS[2], r"^Divis\xe3o por zero\.$"),
    (CAPTIONS[3], r"^Falha proposital do diagn\xf3stico\.\r\nEsta \xe9 a segunda linha da mensagem!!$"),
    (BROLVEX, "^" + BROLVEX_TEXT.replace(".", r"\.") + "$"),
    (CAPTIONS[8], r"^Falha proposital ao iniciar o pacote ORQ00119\.$"),
    (CAPTIONS[8], r"^Falha proposital ao iniciar o pacote ORQ00119\.$"),   # not left half-loaded: fails again
]
# Failures that show nothing: the next click's box is the first one to appear.
SILENT = [CAPTIONS[5]]
REPORT_START = "data/hora         : "


class Diagnostics(ShellTest):
    record = False

    def open_diagnostics(self):
        prog, form = self.start_main_window()
        self.assertTrue(self.auto.click(self.child(form["hwnd"], "Falhas do programa", cls="button")["hwnd"]))
        diag = self.auto.wait(cls="TfrmOrq00112", text="Diagn\xf3stico de falhas", pid=form["pid"])
        self.assertIsNotNone(diag, "the diagnostics screen did not open")
        buttons = {w["text"]: w for w in self.auto.tree(diag["hwnd"]) if w["class"].lower() == "button"}
        return prog, form, diag, buttons

    def test_buttons_and_failures_the_program_survives(self):
        prog, form, diag, buttons = self.open_diagnostics()
        self.assertEqual(sorted(buttons), sorted(CAPTIONS))
        self.assertEqual([c for c in CAPTIONS if not buttons[c]["enabled"]], [])
        screenshot(os.path.join(SCREENS, "diagnostics.png"))
        for caption, text in SHOWN:
            with self.subTest(caption):
                self.assertTrue(self.auto.click(buttons[caption]["hwnd"]))
                box = self.wait_box(form["pid"], TITLE)
                try:
                    self.assertRegex(self.box_text(box), text)
                finally:
                    self.press_ok(box)   # a wrong text must not leave its box open for the next case
        for caption in SILENT:
            with self.subTest(caption):
                self.assertTrue(self.auto.click(buttons[caption]["hwnd"]))
                self.assertTrue(self.auto.click(buttons[BROLVEX]["hwnd"]))   # handled after the first click
                box = self.wait_box(form["pid"], TITLE)
                self.assertEqual([b["hwnd"] for b in self.boxes(form["pid"])], [box["hwnd"]])
                self.assertEqual(self.box_text(box), BROLVEX_TEXT)
                self.press_ok(box)
        self.assertTrue(self.auto.close(form["hwnd"]))
        self.assertEqual(prog.wait(30), 0)

    def test_an_exception_in_a_thread_object_is_reported_and_the_program_goes_on(self):
        prog, form, diag, buttons = self.open_diagnostics()
        self.assertTrue(self.auto.click(buttons["Exce\xe7\xe3o no Execute de uma TThread"]["hwnd"]))
        box = self.auto.wait(cls="rezEzudarWndClass", text="Orq.exe", pid=form["pid"], timeout_ms=30000)
        self.assertIsNotNone(box, "no exception box")
        screenshot(os.path.join(SCREENS, "diagnostics-tthread-box.png"))
        texts = {w["text"]: w for w in self.auto.tree(box["hwnd"])}
        self.assertIn("Falha proposital no Execute de uma TThread..", texts)
        # Saved before the box was shown.
        with open(self.copy.path("bugreport.txt"), encoding="latin-1", newline="") as f:
            report = f.read()
        self.assertTrue(report.startswith(REPORT_START), report[:200])
        self.assertIn("classe do erro    : Exception\r\n", report)
        self.assertIn("mensagem de erro  : Falha proposital no Execute de uma TThread.\r\n", report)
        self.assertRegex(report, r"thread \$[0-9A-F]+ \(TThreadFalha\):\r\n[0-9A-F]{8}  ORQ00110\.bpl ")
        self.assertTrue(self.auto.click(texts["Continuar aplica\xe7\xe3o"]["hwnd"]))
        self.assertTrue(self.auto.gone(box["hwnd"]))
        # The program goes on: the next failure is shown as before, and it ends cleanly.
        self.assertTrue(self.auto.click(buttons[BROLVEX]["hwnd"]))
        self.press_ok(self.wait_box(form["pid"], TITLE))
        self.assertTrue(self.auto.close(form["hwnd"]))
        self.assertEqual(prog.wait(30), 0)

    def test_close_and_restart_from_the_exception_box(self):
        for action, code in (("Fechar aplica\xe7\xe3o", 1), ("Reinicar aplica\xe7\xe3o", 2)):
            with self.subTest(action):
                prog, form, diag, buttons = self.open_diagnostics()
                self.assertTrue(self.auto.click(buttons["Exce\xe7\xe3o no Execute de uma TThread"]["hwnd"]))
                box = self.auto.wait(cls="rezEzudarWndClass", pid=form["pid"], timeout_ms=30000)
                self.assertIsNotNone(box, "no exception box")
                button = [w for w in self.auto.tree(box["hwnd"]) if w["text"] == action][0]
                self.assertTrue(self.auto.click(button["hwnd"]))
                self.assertEqual(prog.wait(30), code)
                if code == 2:
                    # The new instance comes up with its main window (and is ended with the test's group).
                    again = self.auto.wait(cls="TfrmOrquelia", text=TITLE, timeout_ms=30000,
                                           exe=self.copy.path("Orq.exe"))
                    self.assertIsNotNone(again, "no new instance after the restart")
                    self.assertNotEqual(again["pid"], form["pid"])
                prog.stop()

    def test_run_time_error_ends_the_program_with_its_code(self):
        prog, form, diag, buttons = self.open_diagnostics()
        self.assertTrue(self.auto.click(buttons["Erro de execu\xe7\xe3o ao terminar o programa"]["hwnd"]))
        box = self.wait_box(form["pid"], "Erro")
        self.assertRegex(self.box_text(box), r"^Runtime error 204 at [0-9A-F]{8}")
        self.press_ok(box)
        self.assertEqual(prog.wait(30), 204)

    def test_exception_in_a_create_thread_thread_ends_the_process(self):
        prog, form, diag, buttons = self.open_diagnostics()
        self.assertTrue(self.auto.click(buttons["Exce\xe7\xe3o numa thread de CreateThread"]["hwnd"]))
        code = prog.wait(30)
        self.assertIsNotNone(code, "the process survived an unhandled exception of a thread")
        # The process ends with the code of the unhandled raise (0x0EEDFADE; Unix keeps its low byte).
        self.assertEqual(code, 0x0EEDFADE & 0xFF)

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
