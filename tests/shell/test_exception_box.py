"""Orq.exe's diagnostics buttons with the crash reporter's exception box as
shipped: each failure shows the box (class "rezEzudarWndClass", title
"Orq.exe") with the report, and bugreport.txt beside the executable gains
the report; "Continuar aplica\xe7\xe3o" lets the program go on, "Fechar aplica\xe7\xe3o"
ends it with exit code 1, "Reinicar aplica\xe7\xe3o" with exit code 2 and a new
instance. Needs the exception box and saving wired into the handling flow."""
import os
import re
import time

from orqtest import SOURCE_DIR, main, screenshot
from shellcase import SCREENS, ShellTest

BOX_CLASS = "rezEzudarWndClass"
VK_RETURN = 13
SHOW = "Mostrar relat\xf3rio de erros"
CONTINUE, RESTART, CLOSE = "Continuar aplica\xe7\xe3o", "Reinicar aplica\xe7\xe3o", "Fechar aplica\xe7\xe3o"


def source_line(path, text):
    """The number of the first line of a source file of the tree that holds text."""
    with open(os.path.join(SOURCE_DIR, path), encoding="latin-1") as f:
        for number, line in enumerate(f, 1):
            if text in line:
                return number
    raise AssertionError("%r not in %s" % (text, path))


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

    def test_the_report_field_shows_the_whole_report(self):
        prog, form, diag, buttons = self.open_diagnostics()
        self.assertTrue(self.auto.click(buttons["Exce\xe7\xe3o no Execute de uma TThread"]["hwnd"]))
        box = self.exception_box(form["pid"])
        self.press(box, SHOW)
        edit = None
        end = time.monotonic() + 10
        while edit is None and time.monotonic() < end:
            edits = [w for w in self.auto.tree(box["hwnd"]) if w["class"].lower() == "edit" and w["visible"]]
            edit = edits[0] if edits and not [w for w in self.auto.tree(box["hwnd"]) if w["text"] == SHOW] else None
        self.assertIsNotNone(edit, "the report field was not shown")
        saved = self.reports()[-1]
        shown = edit["text"].replace("\r\n", "\n")
        self.assertGreater(len(shown), 1000)
        self.assertEqual(shown.rstrip("\n"), saved.rstrip("\n"))
        field = self.auto.field(edit["hwnd"])
        self.assertEqual(field["lines"], edit["text"].count("\n") + 1)
        self.assertGreater(field["first"], 0, "not scrolled")
        self.assertTrue(0 <= field["lasty"] < field["height"], field)
        screenshot(os.path.join(SCREENS, "orq_box_report_end.png"))
        self.press(box, CONTINUE)
        self.assertTrue(self.auto.gone(box["hwnd"]))
        self.assertTrue(self.auto.close(form["hwnd"]))
        self.assertEqual(prog.wait(30), 0)

    def test_the_box_activated_again_gives_the_focus_back_to_its_button(self):
        # The user clicks the diagnostics screen and then the box again: Enter
        # must still press the button that had the focus.
        prog, form, diag, buttons = self.open_diagnostics()
        self.assertTrue(self.auto.click(buttons["Exce\xe7\xe3o com mensagem de duas linhas"]["hwnd"]))
        box = self.exception_box(form["pid"])
        cont = [w for w in self.auto.tree(box["hwnd"]) if w["text"] == CONTINUE][0]
        self.assertTrue(self.until(lambda: self.auto.focus(box["hwnd"])["focus"] == cont["hwnd"], 10))
        for n in range(2):
            with self.subTest(round=n):
                self.assertTrue(self.auto.activate(diag["hwnd"]))
                self.assertTrue(self.until(lambda: self.auto.focus(box["hwnd"])["foreground"] == diag["hwnd"], 10))
                self.assertTrue(self.auto.activate(box["hwnd"]))
                self.assertTrue(self.until(lambda: self.auto.focus(box["hwnd"])["foreground"] == box["hwnd"], 10))
                self.assertTrue(self.until(lambda: self.auto.focus(box["hwnd"])["focus"] == cont["hwnd"], 10),
                                "the continue button did not get the focus back")
        screenshot(os.path.join(SCREENS, "box_activated_again.png"))
        self.assertEqual(self.auto.call("input", VK_RETURN)[0], 0)   # a real key press to the foreground
        self.assertTrue(self.auto.gone(box["hwnd"]), "Enter did not press the focused button")
        self.assertTrue(self.auto.close(form["hwnd"]))
        self.assertEqual(prog.wait(30), 0)

    def test_an_exception_in_a_thread_no_hook_sees_is_reported_and_the_program_goes_on(self):
        # ORQ00110.bpl is loaded after installation and keeps kernel32's
        # CreateThread: the process-wide last-chance filter reports it.
        prog, form, diag, buttons = self.open_diagnostics()
        self.assertTrue(self.auto.click(buttons["Exce\xe7\xe3o numa thread de CreateThread"]["hwnd"]))
        box = self.exception_box(form["pid"])
        self.assertIn("Falha proposital numa thread de CreateThread..", [w["text"] for w in self.auto.tree(box["hwnd"])])
        reports = self.reports()
        self.assertEqual(len(reports), 1, "reported once")
        self.assertIn("mensagem de erro  : Falha proposital numa thread de CreateThread.\n", reports[0])
        # The failing thread's own section, apart from the main thread's.
        self.assertRegex(reports[0], r"\nthread \$[0-9A-F]+:\n[0-9A-F]{8}  ORQ00110\.bpl .*CorpoCreateThread")
        self.press(box, CONTINUE)
        self.assertTrue(self.auto.gone(box["hwnd"]))
        self.assertTrue(self.auto.close(form["hwnd"]))
        self.assertEqual(prog.wait(30), 0)

    def test_a_package_that_fails_to_initialise_is_reported_at_every_load(self):
        # ORQ00119.bpl raises while it initialises: not kept as loaded, so
        # each click loads it again and its failure is reported again.
        prog, form, diag, buttons = self.open_diagnostics()
        for n in range(1, 4):
            with self.subTest(click=n):
                self.assertTrue(self.auto.click(buttons["Exce\xe7\xe3o ao iniciar um pacote"]["hwnd"]))
                box = self.exception_box(form["pid"])
                reports = self.reports()
                self.assertEqual(len(reports), n)
                self.assertIn("mensagem de erro  : Falha proposital ao iniciar o pacote ORQ00119.\n", reports[-1])
                self.press(box, CONTINUE)
                self.assertTrue(self.auto.gone(box["hwnd"]))
        self.assertTrue(self.auto.close(form["hwnd"]))
        self.assertEqual(prog.wait(30), 0)

    def test_a_raise_is_named_by_the_raising_line(self):
        # The raise helpers are inlined into the raising routine; its frames
        # name the routine's own statement, and the run-time library's own
        # routines keep their lines.
        cases = [
            ("Exce\xe7\xe3o com mensagem de duas linhas", "ExcecaoClick", "Diagnostico.cpp",
             "Falha proposital do diagn"),
            ("Exce\xe7\xe3o no Execute de uma TThread", "TThreadFalha::Execute", "Diagnostico.cpp",
             "Falha proposital no Execute"),
            ("Exce\xe7\xe3o numa thread de CreateThread", "CorpoCreateThread", "Diagnostico.cpp",
             "Falha proposital numa thread"),
            ("Exce\xe7\xe3o ao iniciar um pacote", "Orq00119_Initialization", "Orq00119.cpp",
             "Falha proposital ao iniciar"),
        ]
        raise_at = source_line("packages/rtl/Raise.cpp", "RaiseException(SYSTEM_EXCEPTION_CODE")
        raise_def = source_line("packages/rtl/Raise.cpp", "void System_Raise(TObject* obj)")
        prog, form, diag, buttons = self.open_diagnostics()
        for n, (caption, routine, source, marker) in enumerate(cases, 1):
            with self.subTest(caption):
                folder = "packages/orq00110/ORQ00119" if source == "Orq00119.cpp" else "packages/orq00110"
                line = source_line(os.path.join(folder, source), marker)
                self.assertTrue(self.auto.click(buttons[caption]["hwnd"]))
                box = self.exception_box(form["pid"])
                try:
                    report = self.reports()[-1]
                    # Trace lines (address, module, file, line), not the disassembly's.
                    trace = [l for l in report.splitlines() if re.match(r"[0-9A-F]{8}  \S", l)]
                    frames = [l for l in trace if routine in l]
                    self.assertTrue(frames, "no frame of %s in the report" % routine)
                    for frame in frames:
                        self.assertRegex(frame, r"\s%s\s+%d \+0x" % (re.escape(source), line), frame)
                    # The run-time library's routines: their own sources, and
                    # the raise's two routines at their own lines.
                    rtl = [l for l in trace if re.match(r"\S+  _rtl\.bpl\s+\S+\s+\d+ \+0x", l)]
                    self.assertTrue(rtl, "no frame of the run-time library with a line")
                    for frame in rtl:
                        self.assertRegex(frame, r"^\S+  _rtl\.bpl\s+\w+\.cpp\s+\d+ ", frame)
                        if " System_RaiseAt + " in frame:
                            self.assertRegex(frame, r"Raise\.cpp\s+%d \+" % raise_at)
                        if " System_Raise + " in frame:
                            self.assertRegex(frame, r"Raise\.cpp\s+%d \+" % raise_def)
                finally:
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

    @staticmethod
    def until(condition, timeout):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if condition():
                return True
            time.sleep(0.1)
        return False


if __name__ == "__main__":
    main()
