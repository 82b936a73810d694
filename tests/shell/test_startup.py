"""Orq.exe's start-up when the framework cannot start the module (it says
why, sets Terminated: no window, a normal exit, title and help file never
set) and when the module package raises while it initialises (the
exception leaves the framework's start-up before any window exists)."""
import os
import shutil

from orqtest import main
from shellcase import ShellCopy, ShellTest

DEFAULT_TITLE = "title=Orq help="   # the class library's defaults: the executable's name, no help file


def remove(copy):
    os.remove(copy.path("ORQ00110.bpl"))


def damage(copy):
    with open(copy.path("ORQ00110.bpl"), "wb") as f:
        f.write(b"MZ not a package at all" * 16)


class FrameworkStops(ShellTest):
    CASES = [
        # label, how the test copy is spoiled, what the message says, LoadBPL calls noted
        ("package missing", remove, "ORQ00110.bpl n\xe3o foi encontrado", 0),
        ("package not loadable", damage, "N\xe3o foi poss\xedvel carregar o pacote", 1),
    ]

    def test_no_window_normal_exit_title_and_help_file_untouched(self):
        for label, spoil, message, loads in self.CASES:
            with self.subTest(label), ShellCopy(record=True) as copy:
                spoil(copy)
                prog = copy.start()
                try:
                    box = self.auto.wait(cls="#32770", text="Nimbo3x", timeout_ms=30000, exe=copy.path("Orq.exe"))
                    self.assertIsNotNone(box, "no message box")
                    self.assertIn(message, self.box_text(box))
                    self.assertIn("Orquelia", self.box_text(box))
                    self.assertEqual(self.auto.find(cls="TfrmOrquelia", pid=box["pid"]), [])
                    self.press_ok(box)
                    self.assertEqual(prog.wait(30), 0)
                finally:
                    prog.stop()
                notes = copy.notes()
                self.assertEqual(len([n for n in notes if n.startswith("LoadBPL")]), loads, notes)
                self.assertEqual(notes[-1], "final " + DEFAULT_TITLE)


class UnitTable(ShellTest):
    SUPPORT_UNITS = ["verUduzore", "vuzAzore", "dadAdoVuz", "durOvivaVavez", "zivOzedo", "dozEduva", "dirAvaZuru",
                     "rurUzi"]

    def test_every_support_unit_initialised_once_before_the_framework(self):
        # The framework's start-up stops at once (no module package): the
        # unit table has run by then.
        remove(self.copy)
        prog = self.start()
        box = self.auto.wait(cls="#32770", text="Nimbo3x", timeout_ms=30000, exe=self.copy.path("Orq.exe"))
        self.assertIsNotNone(box, "no message box")
        self.press_ok(box)
        self.assertEqual(prog.wait(30), 0)
        inits = [n[len("init "):] for n in self.copy.notes() if n.startswith("init ")]
        # The disassembler before the stack tracer that hands it its names.
        self.assertEqual([u for u in inits if u != "Dranvel"], self.SUPPORT_UNITS, inits)
        self.assertIn("Dranvel", inits)
        self.assertGreater(inits.index("Dranvel"), inits.index("rurUzi"), inits)


class FrameworkRaises(ShellTest):
    box = False

    def test_exception_of_the_package_initialisation_is_reported_and_start_up_goes_on(self):
        # The package that fails while it initialises, in the module package's
        # place: the crash reporter reports it (the program may go on) and
        # LoadPackage goes on as if it had initialised; no run-time error.
        shutil.copy2(self.copy.path("ORQ00119.bpl"), self.copy.path("ORQ00110.bpl"))
        prog, form = self.start_main_window()
        self.assertEqual(self.auto.find(cls="#32770", pid=form["pid"]), [], "a box appeared")
        self.assertTrue(self.auto.close(form["hwnd"]))
        self.assertEqual(prog.wait(30), 0)
        self.assertEqual(self.copy.loads()[:1], ["LoadBPL ORQ00110 " + DEFAULT_TITLE])


class UnitRaisesAtStartUp(ShellTest):
    box = False

    def test_it_is_reported_before_any_unit_is_finalised_and_the_program_closes(self):
        # A unit after the crash reporter's (Dranvel's, in the double) raises:
        # the report is made with every unit still initialised, then the
        # program closes as after any problem it cannot go on from.
        prog = self.start({"ORQ_DOUBLE_RAISE_AT_START": "1"})
        self.assertEqual(prog.wait(60), 1)
        # Nothing after the raise: no finalisation ran ("final ..." would follow).
        self.assertEqual(self.copy.notes()[-2:], ["init Dranvel", "raise at start"])


if __name__ == "__main__":
    main()
