"""Orq.exe's diagnostics buttons with the crash reporter's exception box as
shipped: each failure shows the box (class "rezEzudarWndClass", title
"Orq.exe") with the report, and bugreport.txt beside the executable gains
the report; "Continuar aplica\xe7\xe3o" lets the program go on, "Fechar aplica\xe7\xe3o"
ends it with exit code 1, "Reinicar aplica\xe7\xe3o" with exit code 2 and a new
instance. Needs the exception box and saving wired into the handling flow."""
import os

from orqtest import main
from shellcase import ShellTest

BOX_CLASS = "rezEzudarWndClass"
CONTINUE, RESTART, CLOSE = "Continuar aplica\xe7\xe3o", "Reinicar aplica\xe7\xe3o", "Fechar aplica\xe7\xe3o"


class ExceptionBox(ShellTest):
    record = False

    def exception_box(self, pid):
        box = self.auto.wait(cls=BOX_CLASS, pid=pid, timeout_ms=20000)
        self.assertIsNotNone(box, "no exception box")
        self.assertEqual(box["text"], "Orq.exe")
        return box

    def press(self, box, caption):
        found = [w for w in self.auto.tree(box["hwnd"]) if w["text"] == caption]
        self.assertTrue(found, "no button %r" % caption)
        self.assertTrue(self.auto.click(found[0]["hwnd"]))

    def reports(self):
        path = self.copy.path("bugreport.txt")
        if not os.path.exists(path):
            return []
        with open(path, encoding="latin-1") as f:
            text = f.read()
        mark = "data/hora         : "
        return [mark + r for r in text.split(mark)[1:]]

    def test_continue_then_close(self):
        prog, form, _, buttons = self.open_diagnostics()
        cases = [("Exce\xe7\xe3o com mensagem de duas linhas", "Exception"),
                 ("Divis\xe3o inteira por zero", "EDivByZero"),
                 ("Viola\xe7\xe3o de acesso: leitura do endere\xe7o 0", "EAccessViolation")]
        for n, (caption, cls) in enumerate(cases, 1):
            with self.subTest(caption):
                self.assertTrue(self.auto.click(buttons[caption]["hwnd"]))
                box = self.exception_box(form["pid"])
                reports = self.reports()
                self.assertEqual(len(reports), n)
                self.assertTrue(reports[-1].startswith("data/hora         : "), reports[-1][:40])
                self.assertIn("classe do erro    : " + cls, reports[-1])
                self.press(box, CONTINUE if n < len(cases) else CLOSE)
                if n < len(cases):
                    self.assertTrue(self.auto.gone(box["hwnd"]))
        self.assertEqual(prog.wait(30), 1)

    def test_run_time_error_at_exit_is_reported_in_the_box(self):
        prog, form, _, buttons = self.open_diagnostics()
        self.assertTrue(self.auto.click(buttons["Erro de execu\xe7\xe3o ao terminar o programa"]["hwnd"]))
        box = self.exception_box(form["pid"])
        self.assertIn("classe do erro    : ZovUravadedo", self.reports()[-1])
        self.press(box, CLOSE)
        self.assertEqual(prog.wait(30), 1)

    def test_an_exception_in_a_thread_object_is_reported_with_its_thread(self):
        # Through the thread hooks: TThread's Execute of ORQ00110.bpl.
        prog, form, _, buttons = self.open_diagnostics()
        self.assertTrue(self.auto.click(buttons["Exce\xe7\xe3o no Execute de uma TThread"]["hwnd"]))
        box = self.exception_box(form["pid"])
        self.assertIn("Falha proposital no Execute de uma TThread..", [w["text"] for w in self.auto.tree(box["hwnd"])])
        report = self.reports()[-1]
        self.assertIn("classe do erro    : Exception\n", report)
        self.assertIn("mensagem de erro  : Falha proposital no Execute de uma TThread.\n", report)
        self.assertRegex(report, r"thread \$[0-9A-F]+ \(TThreadFalha\):\n[0-9A-F]{8}  ORQ00110\.bpl ")
        self.assertRegex(report, r">> criado por main thread \(\$[0-9A-F]+\) em:\n[0-9A-F]{8}  ORQ00110\.bpl ")
        self.press(box, CONTINUE)
        self.assertTrue(self.auto.gone(box["hwnd"]))
        self.assertTrue(self.auto.close(form["hwnd"]))
        self.assertEqual(prog.wait(30), 0)

    def test_restart_ends_with_2_and_starts_a_new_instance(self):
        prog, form, _, buttons = self.open_diagnostics()
        self.assertTrue(self.auto.click(buttons["Divis\xe3o inteira por zero"]["hwnd"]))
        self.press(self.exception_box(form["pid"]), RESTART)
        self.assertEqual(prog.wait(30), 2)
        new = self.auto.wait(cls="TfrmOrquelia", exe=self.copy.path("Orq.exe"), timeout_ms=30000)
        self.assertIsNotNone(new, "no new instance")
        self.assertNotEqual(new["pid"], form["pid"])
        self.assertTrue(self.auto.close(new["hwnd"]))   # prog.stop ends its group too


if __name__ == "__main__":
    main()
