"""The application object seen from outside: Terminate before Run, the
task-bar window's title, exceptions from a button handler going to
HandleException while the loop goes on, and ShowException's message box."""
import unittest

from orqtest import Auto, Program, main, run, test_bin

APP = test_bin("vcl_app.exe")


def lines(text):
    return [l for l in text.replace("\r\n", "\n").split("\n") if l]


class Application(unittest.TestCase):
    def test_terminate_before_run_returns_at_once(self):
        p = run(APP, "terminate", timeout=30)
        self.assertEqual(p.returncode, 0, p.stderr[-500:])
        self.assertEqual(lines(p.stdout), ["terminated 1", "run returned, main form none"])

    def start(self, mode):
        auto = Auto()
        prog = Program(APP, mode, timeout=60)
        self.addCleanup(prog.stop)
        form = auto.wait(cls="TfrmTestDerived", text="Orquelia", exe=APP)
        self.assertIsNotNone(form, "the main form did not appear")
        return auto, prog, form

    def test_task_bar_window_carries_the_title_and_owns_the_main_form(self):
        auto, prog, form = self.start("loop")
        apps = auto.find(cls="TApplication", text="Orquelia Teste", pid=form["pid"])
        self.assertEqual(len(apps), 1, apps)
        self.assertEqual(form["owner"], apps[0]["hwnd"])
        self.assertTrue(form["visible"])
        self.assertTrue(auto.close(form["hwnd"]))
        self.assertEqual(prog.wait(30), 0)

    def test_exceptions_from_a_handler_are_handled_and_the_loop_goes_on(self):
        auto, prog, form = self.start("loop")
        buttons = [w for w in auto.tree(form["hwnd"]) if w["class"].lower() == "button" and w["text"] == "Raise"]
        self.assertEqual(len(buttons), 1)
        self.assertTrue(auto.click(buttons[0]["hwnd"]))
        self.assertTrue(auto.click(buttons[0]["hwnd"]))
        self.assertTrue(auto.close(form["hwnd"]))   # queued after the clicks: the loop handled them first
        self.assertEqual(prog.wait(30), 0)
        out, err = prog.stop()
        self.assertEqual(lines(out), ["exception Exception: button failed"] * 2 +
                         ["run returned, main form frmTestDerived"], err[-500:])

    def test_show_exception_puts_the_message_in_a_box_titled_with_the_title(self):
        auto, prog, form = self.start("show")
        button = [w for w in auto.tree(form["hwnd"]) if w["text"] == "Raise"][0]
        self.assertTrue(auto.click(button["hwnd"]))
        box = auto.wait(cls="#32770", text="Orquelia Teste", pid=form["pid"])
        self.assertIsNotNone(box, "no message box")
        texts = [w["text"] for w in auto.tree(box["hwnd"])]
        self.assertIn("button failed.", texts)
        ok = [w for w in auto.tree(box["hwnd"]) if w["class"].lower() == "button"]
        self.assertTrue(ok and auto.click(ok[0]["hwnd"]))
        self.assertTrue(auto.gone(box["hwnd"]))
        self.assertTrue(auto.close(form["hwnd"]))
        self.assertEqual(prog.wait(30), 0)


if __name__ == "__main__":
    main()
