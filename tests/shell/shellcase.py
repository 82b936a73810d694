"""Shared pieces of the shell's end-to-end tests: test copies of the deploy
folder (with the recording double of _brx.bpl when asked), starting Orq.exe
in one and finding its windows."""
import os
import shutil
import time
import unittest

from orqtest import SOURCE_DIR, Auto, DeployCopy, Program, test_bin

BUILD = os.path.join(SOURCE_DIR, os.environ.get("ORQ_BUILD", "build"))
SCREENS = os.path.join(BUILD, "screens")
TITLE = "Orquelia"
HELP = "OrqHelp.hlp"


def winpath(path):
    return "Z:" + path.replace("/", "\\")


class ShellCopy(DeployCopy):
    """A test copy of the deploy folder. With record=True the real _brx.bpl
    lies there as _brxreal.dll and the recording double takes its name."""

    def __init__(self, record=False):
        super().__init__()
        self.log = self.path("brx.log")
        if record:
            os.replace(self.path("_brx.bpl"), self.path("_brxreal.dll"))
            shutil.copy2(test_bin("doubles/brx/_brx.bpl"), self.path("_brx.bpl"))

    def box_off(self):
        """Switches the crash reporter's exception box off in this copy's
        Orq.exe (the first byte of its settings record, found by the shipped
        mail address 20 bytes into it): problems are then handled by the
        automatic rules alone, continue or close."""
        with open(self.path("Orq.exe"), "r+b") as f:
            data = bytearray(f.read())
            mark = b"\x1bsuporte@nimbo3x.example.com"
            found = 0
            at = data.find(mark)
            while at >= 0:
                # showBox, freezeThreads, autoSave on; autoMail, copyToClipboard, autoContinue off
                if data[at - 20:at - 14] == b"\x01\x01\x01\x00\x00\x00":
                    data[at - 20] = 0
                    found += 1
                at = data.find(mark, at + 1)
            assert found, "the settings record of Orq.exe was not found"
            f.seek(0)
            f.write(data)

    def start(self, env=None):
        return Program(self.path("Orq.exe"), deploy_dir=self.dir,
                       env=dict(env or {}, ORQ_DOUBLE_LOG=winpath(self.log)), timeout=120)

    def notes(self):
        """The double's notes so far, one string per line."""
        if not os.path.exists(self.log):
            return []
        with open(self.log, encoding="latin-1") as f:
            return [l for l in f.read().splitlines() if l]

    def loads(self):
        return [n for n in self.notes() if n.startswith("LoadBPL ")]

    def wait_notes(self, predicate, timeout=20):
        """The notes once predicate(notes) holds; the last notes seen otherwise."""
        end = time.monotonic() + timeout
        while True:
            notes = self.notes()
            if predicate(notes) or time.monotonic() > end:
                return notes
            time.sleep(0.1)


class ShellTest(unittest.TestCase):
    """Starts Orq.exe in a fresh test copy; everything is cleaned up afterwards."""

    record = True
    box = True   # False: the copy's crash reporter shows no exception box

    def setUp(self):
        self.auto = Auto()
        self.copy = ShellCopy(record=self.record)
        self.addCleanup(self.copy.__exit__)
        if not self.box:
            self.copy.box_off()

    def start(self, env=None):
        prog = self.copy.start(env)
        self.addCleanup(prog.stop)
        return prog

    def start_main_window(self):
        prog = self.start()
        form = self.auto.wait(cls="TfrmOrquelia", text=TITLE, timeout_ms=30000, exe=self.copy.path("Orq.exe"))
        self.assertIsNotNone(form, "the main window did not appear")
        return prog, form

    def open_diagnostics(self):
        """Orq.exe's main window and its diagnostics screen: (program, main
        window, screen, the screen's buttons by caption)."""
        prog, form = self.start_main_window()
        self.assertTrue(self.auto.click(self.child(form["hwnd"], "Falhas do programa", cls="button")["hwnd"]))
        diag = self.auto.wait(cls="TfrmOrq00112", text="Diagn\xf3stico de falhas", pid=form["pid"])
        self.assertIsNotNone(diag, "the diagnostics screen did not open")
        buttons = {w["text"]: w for w in self.auto.tree(diag["hwnd"]) if w["class"].lower() == "button"}
        return prog, form, diag, buttons

    def child(self, parent, text, cls=None):
        found = [w for w in self.auto.tree(parent) if w["text"] == text and (cls is None or w["class"].lower() == cls)]
        self.assertTrue(found, "no window %r under %s" % (text, parent))
        return found[0]

    def boxes(self, pid):
        """The visible dialog windows of the process."""
        return [w for w in self.auto.find(cls="#32770", pid=pid) if w["visible"]]

    def wait_box(self, pid, title=None):
        box = self.auto.wait(cls="#32770", text=title, pid=pid, timeout_ms=20000)
        self.assertIsNotNone(box, "no message box titled %r" % title)
        return box

    def box_text(self, box):
        statics = [w["text"] for w in self.auto.tree(box["hwnd"]) if w["class"].lower() == "static" and w["text"]]
        return statics[-1] if statics else ""

    def press_ok(self, box):
        buttons = [w for w in self.auto.tree(box["hwnd"]) if w["class"].lower() == "button"]
        self.assertTrue(buttons and self.auto.click(buttons[0]["hwnd"]))
        self.assertTrue(self.auto.gone(box["hwnd"]))
