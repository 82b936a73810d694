"""The diagnostics buttons of Orq.exe while ORQ00110.bpl's background load
runs (ORQ00110_CARGA, set only by tests): a thread that loads and frees a
library without pause (the loader's lock) and one that paints without pause
(the window system's lock). Each button that gives a box must still give it
promptly: the time from the click to the box's window is printed for every
button, beside the same click in the same program without the load (the
baseline, measured first in the same run). The hang build of Orq.exe
(hang detection after 2 s) gives its hang box under the same load.

The bound: the box should be there within a second. Under a loader without
pause it is not always: Wine's window system and the run-time library take
the loader's lock themselves (window creation, the exception object's
making), and Wine's critical sections let the loader thread take it again
ahead of them; even the plain business-error box, which the crash reporter
does not touch, then takes 1.5 s or more. The figures are printed beside
the baseline; the verdict is 10 s, past which a box has waited for a lock
held by a frozen thread (the old crash path took 10.8 to 18 s, or never
came: the wait gives up after 30 s)."""
import shutil
import time

from orqtest import main, test_bin
from shellcase import ShellTest

BOX_CLASS = "rezEzudarWndClass"
CONTINUE, CLOSE = "Continuar aplica\xe7\xe3o", "Fechar aplica\xe7\xe3o"
BOUND_S = 10.0
GIVE_UP_MS = 30000

# (caption, the box it gives): the crash reporter's box, or the plain box of
# a business error (titled with the executable's name). Continued from, in
# this order; the run-time error at the end closes the program.
CASES = [
    ("Viola\xe7\xe3o de acesso: leitura do endere\xe7o 0", "report"),
    ("Viola\xe7\xe3o de acesso: escrita no endere\xe7o 0", "report"),
    ("Divis\xe3o inteira por zero", "report"),
    ("Exce\xe7\xe3o com mensagem de duas linhas", "report"),
    ("Erro de neg\xf3cio (TBrolvexError)", "business"),
    ("Exce\xe7\xe3o no Execute de uma TThread", "report"),
    ("Exce\xe7\xe3o ao iniciar um pacote", "report"),
]
FINAL = ("Erro de execu\xe7\xe3o ao terminar o programa", "report")
HANG = "Travar a thread principal por 20 segundos"
HANG_DETECTION_S = 2.0   # freezeTimeout of the hang build (tests/shell/hang_settings.cpp)


class BusyCrashPath(ShellTest):
    record = False

    def press(self, box, caption):
        found = [w for w in self.auto.tree(box["hwnd"]) if w["text"] == caption]
        self.assertTrue(found, "no button %r" % caption)
        self.assertTrue(self.auto.click(found[0]["hwnd"]))

    def click_until_box(self, button, kind, pid):
        """Seconds from the click to the box's window, and the box; None for a box that never came."""
        def wait(ms):
            if kind == "report":
                return self.auto.wait(cls=BOX_CLASS, pid=pid, timeout_ms=ms)
            return self.auto.wait(cls="#32770", text="Orq.exe", pid=pid, timeout_ms=ms)
        start = time.monotonic()
        if not self.auto.click(button["hwnd"]):
            # The helper itself ended badly (seen once in a full run, a Wine
            # program's end): clicked again only when no box came of it.
            box = wait(3000)
            if box:
                return time.monotonic() - start, box
            self.assertTrue(self.auto.click(button["hwnd"]), "the automation helper could not click")
        box = wait(GIVE_UP_MS)
        return time.monotonic() - start, box

    def run_buttons(self, env, label):
        """{caption: seconds or None} for every case, in one program."""
        prog = self.copy.start(env)
        self.addCleanup(prog.stop)
        form = self.auto.wait(cls="TfrmOrquelia", timeout_ms=30000, exe=self.copy.path("Orq.exe"))
        self.assertIsNotNone(form, "%s: the main window did not appear" % label)
        self.assertTrue(self.auto.click(self.child(form["hwnd"], "Falhas do programa", cls="button")["hwnd"]))
        diag = self.auto.wait(cls="TfrmOrq00112", pid=form["pid"], timeout_ms=30000)
        self.assertIsNotNone(diag, "%s: the diagnostics screen did not open" % label)
        buttons = {w["text"]: w for w in self.auto.tree(diag["hwnd"]) if w["class"].lower() == "button"}
        if env:
            time.sleep(1)   # the load running at full speed before the first click
        # The control: the screen still answers the helper (its texts are read
        # with messages) under the load, so a missing box is the crash path's.
        start = time.monotonic()
        self.assertIsNotNone(self.auto.wait(cls="TfrmOrq00112", pid=form["pid"], timeout_ms=GIVE_UP_MS),
                             "%s: the diagnostics screen stopped answering before any click" % label)
        print("%-9s %-55s %.2f s" % (label, "(the helper finds the screen)", time.monotonic() - start), flush=True)
        seconds = {}
        for caption, kind in CASES + [FINAL]:
            took, box = self.click_until_box(buttons[caption], kind, form["pid"])
            seconds[caption] = took if box else None
            print("%-9s %-55s %s" % (label, caption, "%.2f s" % took if box else "no box within %d s" % (GIVE_UP_MS // 1000)),
                  flush=True)
            if not box:
                break   # the process is stuck: the rest would only wait as long
            if (caption, kind) == FINAL:
                self.press(box, CLOSE)
                self.assertEqual(prog.wait(30), 1, "%s: closing from the box did not end the program" % label)
            elif kind == "report":
                self.press(box, CONTINUE)
                self.assertTrue(self.auto.gone(box["hwnd"], timeout_ms=GIVE_UP_MS),
                                "%s: %r: the box stayed after \"Continuar\"" % (label, caption))
            else:
                self.press_ok(box)
        prog.stop()
        return seconds

    def fresh_copy(self):
        """A new test copy: one run's report file stays out of the next."""
        self.copy.__exit__()
        self.copy = type(self.copy)(record=False)
        self.addCleanup(self.copy.__exit__)

    def test_every_box_comes_promptly_while_loading_and_painting(self):
        # The baseline first, then each load alone (which lock bites) and both.
        runs = [("quiet", {}), ("loader", {"ORQ00110_CARGA": "carregador"}),
                ("painter", {"ORQ00110_CARGA": "pintor"}), ("both", {"ORQ00110_CARGA": "carregador,pintor"})]
        figures = {}
        for n, (label, env) in enumerate(runs):
            if n:
                self.fresh_copy()
            figures[label] = self.run_buttons(env, label)
        quiet = figures["quiet"]
        for label, _ in runs[1:]:
            for caption, _ in CASES + [FINAL]:
                q, b = quiet.get(caption), figures[label].get(caption)
                print("%-8s %-55s quiet %s  loaded %s  ratio %s" % (
                    label, caption, "%.2f s" % q if q is not None else "-", "%.2f s" % b if b is not None else "-",
                    "%.1f" % (b / q) if q and b is not None else "-"))
        for label, _ in runs:
            with self.subTest(label):
                seconds = figures[label]
                self.assertEqual([c for c, _ in CASES + [FINAL] if seconds.get(c) is None], [],
                                 "buttons whose box never came")
                slow = {c: round(s, 2) for c, s in seconds.items() if s is not None and s > BOUND_S}
                self.assertEqual(slow, {}, "boxes later than %.0f s after the click" % BOUND_S)

    def hang_box_after(self, env, label):
        """Seconds from the click on the 20 s block to the hang box (None: none came),
        in the hang build of Orq.exe (hang detection after 2 s)."""
        shutil.copy2(test_bin("hang/Orq.exe"), self.copy.path("Orq.exe"))
        prog = self.copy.start(env)
        self.addCleanup(prog.stop)
        form = self.auto.wait(cls="TfrmOrquelia", timeout_ms=30000, exe=self.copy.path("Orq.exe"))
        self.assertIsNotNone(form, "%s: the main window did not appear" % label)
        self.assertTrue(self.auto.click(self.child(form["hwnd"], "Falhas do programa", cls="button")["hwnd"]))
        diag = self.auto.wait(cls="TfrmOrq00112", pid=form["pid"], timeout_ms=30000)
        self.assertIsNotNone(diag, "%s: the diagnostics screen did not open" % label)
        if env:
            time.sleep(1)
        block = self.child(diag["hwnd"], HANG, cls="button")
        start = time.monotonic()
        self.assertTrue(self.auto.post(block["hwnd"], 0x00F5))   # BM_CLICK, posted: the click itself blocks
        box = self.auto.wait(cls=BOX_CLASS, pid=form["pid"], timeout_ms=GIVE_UP_MS)
        took = time.monotonic() - start
        print("%-9s %-55s %s" % (label, HANG, "%.2f s" % took if box else "no box within %d s" % (GIVE_UP_MS // 1000)),
              flush=True)
        prog.stop()
        return took if box else None

    def test_the_hang_box_comes_promptly_while_loading_and_painting(self):
        quiet = self.hang_box_after({}, "quiet")
        self.fresh_copy()
        busy = self.hang_box_after({"ORQ00110_CARGA": "carregador,pintor"}, "both")
        for label, took in (("quiet", quiet), ("both", busy)):
            with self.subTest(label):
                self.assertIsNotNone(took, "no hang box")
                self.assertLess(took, HANG_DETECTION_S + BOUND_S, "the hang box came later than %.0f s after the "
                                "hang was due to be seen" % BOUND_S)


if __name__ == "__main__":
    main()
