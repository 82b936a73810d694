"""Orq.exe starts, shows its main window and ends normally when it is closed."""
import os
import unittest

from orqtest import DEPLOY_DIR, Auto, Program, main


class ShellWindow(unittest.TestCase):
    def test_window_opens_and_closing_it_ends_the_program(self):
        auto = Auto()
        exe = os.path.join(DEPLOY_DIR, "Orq.exe")
        with Program(exe) as prog:
            # The main form, not the application's own window, which bears the title too.
            w = auto.wait(cls="TfrmOrquelia", text="Orquelia", timeout_ms=20000, exe=exe)
            self.assertIsNotNone(w, "no window titled Orquelia")
            self.assertTrue(w["visible"])
            self.assertEqual(w["rect"], [415, 186, 531, 341])
            self.assertTrue(auto.close(w["hwnd"]))
            self.assertEqual(prog.wait(20), 0)


if __name__ == "__main__":
    main()
