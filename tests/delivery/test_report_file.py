"""The report file end to end: two processes saving at once, and the save
dialog (its title, preset name and folder, a typed path, cancel), driven
through the automation helper."""
import os
import shutil
import tempfile
import unittest

import orqtest

SAVECALL = orqtest.test_bin("savecall.exe")
GAP = "\r\n\r\n"
MARK_START = "data/hora         : "


def expected_report(tag, i):
    """The report savecall.exe saves as number i of tag."""
    lines = ["data/hora         : %s %d" % (tag, i)]
    for line in range(8):
        lines.append("linha %d %s" % (line, chr(ord("a") + line) * (20 + (i * 7 + line * 13) % 60)))
    lines.append("fim %s %d" % (tag, i))
    return "\r\n".join(lines)


def winpath(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def read(path):
    with open(path, "rb") as f:
        return f.read().decode("latin-1")


class Folder:
    """A temporary folder with its own copy of savecall.exe, which the save
    dialog starts in (the executable's directory); removed afterwards."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="orq-save-")
        self.exe = os.path.join(self.dir, "savecall.exe")
        shutil.copy2(SAVECALL, self.exe)

    def path(self, name):
        return os.path.join(self.dir, name)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        shutil.rmtree(self.dir, ignore_errors=True)


class TwoProcesses(unittest.TestCase):
    def test_every_report_of_two_processes_saving_at_once_is_whole(self):
        count = 60
        with Folder() as f:
            # Both save automatically into bugreport.txt beside the executable.
            progs = [orqtest.Program(f.exe, "save", "auto", "bugreport.txt", "5000000", str(count), tag, timeout=120)
                     for tag in ("um", "dois")]
            try:
                codes = [p.wait(timeout=120) for p in progs]
            finally:
                outs = [p.stop() for p in progs]
            self.assertEqual(codes, [0, 0], outs)
            stored = read(f.path("bugreport.txt"))
            self.assertTrue(stored.endswith(GAP))
            pieces = stored[:-len(GAP)].split(GAP)
            expected = sorted(expected_report(tag, i) for tag in ("um", "dois") for i in range(count))
            # Every report once, none torn or mixed with another.
            self.assertEqual(sorted(pieces), expected)
            # Each process's reports in its own order.
            for tag in ("um", "dois"):
                mine = [p for p in pieces if p.startswith("data/hora         : %s " % tag)]
                self.assertEqual(mine, [expected_report(tag, i) for i in range(count)])


    def test_two_processes_saving_at_once_while_the_file_is_replaced_keep_it_whole(self):
        # A limit that makes about every fourth save cut the file (a report
        # is about 500 bytes): one process replaces the file while the other
        # waits to append. Each replacement waits 30 ms with the report file
        # closed: a save that wrote into the file then would be lost.
        count, limit = 40, 2400
        with Folder() as f:
            progs = [orqtest.Program(f.exe, "save", "auto-slow", "bugreport.txt", str(limit), str(count), tag,
                                     timeout=120)
                     for tag in ("um", "dois")]
            try:
                codes = [p.wait(timeout=120) for p in progs]
            finally:
                outs = [p.stop() for p in progs]
            self.assertEqual(codes, [0, 0], outs)
            stored = read(f.path("bugreport.txt"))
            self.assertLessEqual(len(stored), limit)
            self.assertTrue(stored.startswith(MARK_START))
            self.assertTrue(stored.endswith(GAP))
            pieces = stored[:-len(GAP)].split(GAP + MARK_START)
            pieces = [pieces[0]] + [MARK_START + p for p in pieces[1:]]
            expected = {expected_report(tag, i): (tag, i) for tag in ("um", "dois") for i in range(count)}
            kept = []
            for p in pieces:
                self.assertIn(p, expected, "a torn or mixed report: %r" % p[:120])
                kept.append(expected[p])
            self.assertEqual(len(kept), len(set(kept)), "a report twice")
            # What the cuts keep of each process is the newest of its reports,
            # none missing between them.
            for tag in ("um", "dois"):
                mine = [i for t, i in kept if t == tag]
                if mine:
                    self.assertEqual(mine, list(range(count - len(mine), count)), tag)
            self.assertTrue(kept)
            self.assertFalse(os.path.exists(f.path("bugreport.txt.novo")))


class SaveDialog(unittest.TestCase):
    CAPTION = "Salvar relat\xf3rio"

    def setUp(self):
        self.auto = orqtest.Auto()

    def open_dialog(self, folder, name="bugreport.txt", limit="5000000", tag="d"):
        prog = orqtest.Program(folder.exe, "save", "dialog", name, limit, "1", tag, self.CAPTION, timeout=90)
        self.addCleanup(prog.stop)
        dialog = self.auto.wait(cls="#32770", exe=folder.exe, timeout_ms=30000)
        self.assertIsNotNone(dialog, "no save dialog")
        controls = self.auto.tree(dialog["hwnd"])
        return prog, dialog, controls

    @staticmethod
    def control(controls, cls, ident):
        found = [c for c in controls if c["class"] == cls and c["id"] == ident]
        return found[0] if found else None

    def test_dialog_shows_title_preset_name_and_the_executables_folder(self):
        with Folder() as f:
            prog, dialog, controls = self.open_dialog(f, tag="preset")
            self.assertEqual(dialog["text"], self.CAPTION)
            self.assertEqual(self.control(controls, "Edit", 1148)["text"], "bugreport.txt")
            # The "Save in" box names the folder the dialog opened in.
            self.assertEqual(self.control(controls, "ComboBox", 1137)["text"], os.path.basename(f.dir))
            self.assertEqual(self.control(controls, "ComboBox", 1136)["text"], "*.txt")
            self.assertTrue(self.auto.click(self.control(controls, "Button", 1)["hwnd"]))
            self.assertEqual(prog.wait(timeout=30), 0, prog.stop())
            self.assertEqual(read(f.path("bugreport.txt")), expected_report("preset", 0) + GAP)

    def test_typed_path_to_the_users_own_file_is_appended_to_and_kept_whole(self):
        with Folder() as f, tempfile.TemporaryDirectory(prefix="orq-own-") as other:
            own = os.path.join(other, "minhas notas.txt")
            with open(own, "wb") as out:
                out.write(b"minhas notas\r\nnada de relat\xf3rios aqui\r\n")
            # Limit 0 would empty a report file: the user's own file keeps its text.
            prog, dialog, controls = self.open_dialog(f, limit="0", tag="typed")
            edit = self.control(controls, "Edit", 1148)
            self.assertEqual(self.auto.call("settext", edit["hwnd"], winpath(own))[0], 0)
            self.assertTrue(self.auto.click(self.control(controls, "Button", 1)["hwnd"]))
            self.assertEqual(prog.wait(timeout=30), 0, prog.stop())
            self.assertEqual(read(own), "minhas notas\r\nnada de relat\xf3rios aqui\r\n" + expected_report("typed", 0) + GAP)
            self.assertFalse(os.path.exists(f.path("bugreport.txt")))

    def test_cancel_saves_nothing_and_gives_false(self):
        with Folder() as f:
            prog, dialog, controls = self.open_dialog(f, tag="cancel")
            self.assertTrue(self.auto.click(self.control(controls, "Button", 2)["hwnd"]))
            self.assertEqual(prog.wait(timeout=30), 1)
            self.assertIn("saved 0 0", prog.stop()[0])
            self.assertFalse(os.path.exists(f.path("bugreport.txt")))


if __name__ == "__main__":
    orqtest.main()
