"""The invalid-import-table message: PatchImports over the program's own
import table, made invalid, shows it once with the program's file name as
caption; the program goes on when it is closed and no import entry changed."""
import unittest

from orqtest import Auto, Program, main, test_bin

EXE = test_bin("install_import_box.exe")
TEXT = "The import table is invalid.\r\n\r\nThis way rezEzudar can't install the thread hooks."


class InvalidImportTable(unittest.TestCase):
    def test_message_for_the_own_module(self):
        auto = Auto()
        with Program(EXE, timeout=60) as prog:
            box = auto.wait(cls="#32770", exe=EXE, timeout_ms=20000)
            self.assertIsNotNone(box, "no message appeared")
            self.assertEqual(box["text"], "install_import_box.exe")
            self.assertEqual(box["owner"], 0)
            children = auto.tree(box["hwnd"])
            self.assertIn(TEXT, [w["text"] for w in children])
            buttons = [w for w in children if w["class"].lower() == "button"]
            self.assertEqual([b["text"] for b in buttons], ["OK"], "MB_OK: one button")
            self.assertTrue(auto.click(buttons[0]["hwnd"]))
            # A second message (the fixture's, or again for the own module) would keep it waiting.
            self.assertEqual(prog.wait(20), 0, prog.stop())
            out, _ = prog.stop()
            self.assertIn("fixture unchanged: 1", out)
            self.assertIn("own table unchanged: 1", out)
            self.assertEqual(auto.find(cls="#32770", exe=EXE), [])


if __name__ == "__main__":
    main()
