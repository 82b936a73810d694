"""Installation and removal, close and restart, in real processes of a test
program whose unit table is like Orq.exe's (tests/crashreport/install_case.cpp)."""
import os
import tempfile
import time
import unittest

from orqtest import Auto, Program, main, test_bin

CASE = test_bin("install_case.exe")
LAUNCHER = test_bin("install_launcher.exe")
REMOVAL = ["call RestorePatches", "call StopFreezeWatch", "call RemoveThreadHooks", "call RemoveLastChanceFilter",
           "call StopHandlingThread"]


class InstallCase(unittest.TestCase):
    def setUp(self):
        fd, self.log = tempfile.mkstemp(prefix="orq-install-", suffix=".log")
        os.close(fd)
        self.addCleanup(os.unlink, self.log)

    def lines(self):
        with open(self.log, "rb") as f:
            return [l.decode("latin-1").split(" ", 1) for l in f.read().splitlines() if l]

    def texts(self):
        return [text for _, text in self.lines()]

    def start(self, settings, action, *args, launcher=False):
        prog = [LAUNCHER, CASE] if launcher else [CASE]
        p = Program(*prog, "Z:" + self.log.replace("/", "\\"), settings, action, *args, timeout=90)
        self.addCleanup(p.stop)
        return p

    def wait_for(self, text, timeout=60):
        end = time.time() + timeout
        while time.time() < end:
            if any(t.startswith(text) for t in self.texts()):
                return True
            time.sleep(0.2)
        return False

    def test_the_gate_decides_what_is_installed_and_removal_undoes_it_in_order(self):
        enciphered_state = "state time=0 password=["
        cases = [
            ("everything off", "enabled=0,freezeTimeout=0,password=geheim", False, []),
            ("enabled, no run-time hooks, no watcher", "enabled=1,hookRuntime=0,freezeTimeout=0,password=geheim",
             False, []),
            ("watcher only", "enabled=0,freezeTimeout=500,password=geheim", True,
             ["call StartHandlingThread", "call StartFreezeWatch"]),
            ("defaults", "password=geheim", True,
             ["call InstallRuntimeHooks", "call StartHandlingThread", "call InstallThreadHooks",
              "call InstallLastChanceFilter"]),
        ]
        for label, settings, installed, calls in cases:
            with self.subTest(label):
                open(self.log, "wb").close()
                p = self.start(settings, "state")
                self.assertEqual(p.wait(60), 0)
                texts = self.texts()
                state = [t for t in texts if t.startswith("state ")][0]
                if installed:
                    self.assertEqual(state, "state time=1 password=[geheim] registry=attached refcount=1 "
                                            "handling=running version=relocated screenshot=0")
                    self.assertEqual([t for t in texts if t.startswith("call ")], calls + REMOVAL)
                else:
                    self.assertTrue(state.startswith(enciphered_state), state)
                    self.assertNotIn("password=[geheim]", state)
                    self.assertTrue(state.endswith("registry=none refcount=0 handling=none version=0 screenshot=0"),
                                    state)
                    self.assertEqual([t for t in texts if t.startswith("call ")], [])
                # A normal start has an empty history.
                self.assertIn("installed history=0", texts)
                # A unit finalised after the crash reporter sees the registry gone.
                self.assertEqual(texts[-1], "final registry=none mapping=gone")

    def test_close_ends_with_exit_code_1_without_finalisation(self):
        p = self.start("", "close")
        self.assertEqual(p.wait(60), 1)
        texts = self.texts()
        self.assertIn("close", texts)
        self.assertNotIn("not closed", texts)
        self.assertFalse([t for t in texts if t.startswith("final")])

    def test_restart_keeps_the_command_line_and_hands_over_the_history(self):
        extra = ["com espa\u00e7o", 'aspas"dentro', ""]
        p = self.start("autoRestart=1", "restart-upto", "3", *extra)
        self.assertEqual(p.wait(60), 2)
        self.assertTrue(self.wait_for("done"), self.texts())
        lines = self.lines()
        starts = [(pid, t) for pid, t in lines if t.startswith("start ")]
        self.assertEqual([t for _, t in lines if t.startswith("installed ")],
                         ["installed history=0", "installed history=1", "installed history=2", "installed history=3"])
        cmdlines = {t.split("cmdline=", 1)[1] for _, t in starts}
        self.assertEqual(len(cmdlines), 1, cmdlines)
        self.assertEqual(len({pid for pid, _ in starts}), 4)
        # Each instance started its program only after its predecessor ended:
        # its start line follows the predecessor's last line.
        order = [pid for pid, _ in lines]
        for earlier, later in zip([s[0] for s in starts], [s[0] for s in starts][1:]):
            self.assertLess(max(i for i, x in enumerate(order) if x == earlier), order.index(later))
        self.assertIn("done history=3", self.texts())

    def test_ten_problems_within_auto_close_over_restarts_close_the_program(self):
        p = self.start("autoRestart=1,autoClose=60", "restart-upto", "100")
        self.assertEqual(p.wait(60), 2)
        self.assertTrue(self.wait_for("close", timeout=120), self.texts())
        texts = self.texts()
        self.assertEqual(texts.count("restart"), 9)
        self.assertEqual(texts.count("close"), 1)
        self.assertFalse([t for t in texts if t.startswith("done")])

    def test_two_crash_reporters_share_one_registry(self):
        p = self.start("", "peer")
        self.assertEqual(p.wait(60), 0)
        texts = self.texts()
        self.assertIn("peer refcount=2 mains=1", texts)
        self.assertIn("after first removal peer=working", texts)
        self.assertIn("after second removal mapping=gone", texts)

    def test_a_registry_that_cannot_be_made_or_mapped_is_fatal_with_its_message(self):
        auto = Auto()
        cases = [("no mapping", "", True, "internal error"),
                 ("no view", "noview", False, "internal error. please notify suporte@nimbo3x.example.com")]
        for label, settings, launcher, text in cases:
            with self.subTest(label):
                open(self.log, "wb").close()
                p = self.start(settings, "state", launcher=launcher)
                box = auto.wait(cls="#32770", text="rezEzudar", exe=CASE, timeout_ms=30000)
                self.assertIsNotNone(box, label)
                texts = [w.get("text") for w in auto.tree(box["hwnd"])]
                self.assertIn(text, texts)
                self.assertTrue(auto.close(box["hwnd"]))
                self.assertEqual(p.wait(30), 3)
                self.assertFalse([t for t in self.texts() if t.startswith("state")])


if __name__ == "__main__":
    main()
