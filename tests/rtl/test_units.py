"""Unit start-up and halt, run-time errors, thread and package failures, seen
from outside: the programs' standard output, message boxes and exit codes."""
import re
import unittest

from orqtest import Auto, Program, main, run, test_bin

CONSOLE = test_bin("rtl_units.exe")
WINDOW = test_bin("rtl_units_gui.exe")
ERR = "<run-time error>"
RUNTIME_ERROR = re.compile(r"^Runtime error (\d+) at ([0-9A-F]{8})$")


def lines(p):
    return [l for l in p.stdout.replace("\r\n", "\n").split("\n") if l]


class UnitTable(unittest.TestCase):
    def test_cases(self):
        # label: (case, expected output lines, exit code, run-time error code or None); the
        # run-time error's line is ERR: after the units an unwind finalised, before Halt0's.
        cases = {
            "normal run: table order, then reverse": (
                "order", ["init A", "init B", "init C", "main", "final C", "final B", "final A"], 0, None),
            "initialisation raises: only the units before it are finalised": (
                "initraise", ["init A", "init B", "final A", ERR], 217, 217),
            "finalisation raises: the remaining units are still finalised": (
                "finalraise", ["init A", "init B", "init C", "main", "final C", "final B", "final A", ERR], 217, 217),
            "access violation in the main block": (
                "av", ["init A", "init B", "init C", "main", ERR, "final C", "final B", "final A"], 216, 216),
            "exception nobody catches": (
                "raise", ["init A", "init B", "init C", "main", ERR, "final C", "final B", "final A"], 217, 217),
            "exception in a thread body becomes its fatal exception": (
                "thread", ["init A", "init B", "init C", "main", "thread ended 7 with Exception: thread failed",
                           "final C", "final B", "final A"], 0, None),
            "package initialisation raises: finalised, unloaded, exception goes on": (
                "package", ["init A", "init B", "init C", "main", "package unit 1 initialised",
                            "package unit 1 finalised", "package finalising",
                            "caught Exception: package init failed", "package unloaded",
                            "final C", "final B", "final A"], 0, None),
            "package initialisation raises into a handler: not initialised until unloaded": (
                "packagemark", ["init A", "init B", "init C", "main", "loaded, initialised yes",
                                "package unit 1 initialised", "package unit 1 finalised",
                                "caught Exception: package init failed", "initialised no", "package finalising",
                                "unloaded, initialised yes", "final C", "final B", "final A"], 0, None),
        }
        for label, (case, expected, code, error) in cases.items():
            with self.subTest(label):
                p = run(CONSOLE, case, timeout=30)
                out = lines(p)
                errors = [RUNTIME_ERROR.match(l) for l in out if RUNTIME_ERROR.match(l)]
                self.assertEqual([ERR if RUNTIME_ERROR.match(l) else l for l in out], expected, p.stderr[-500:])
                self.assertEqual(p.returncode, code)
                self.assertEqual([int(m.group(1)) for m in errors], [error] if error else [])
                for m in errors:   # every failure here is raised in the program's own code
                    self.assertTrue(0x401000 <= int(m.group(2), 16) < 0x500000, m.group(0))


class ShowException(unittest.TestCase):
    def test_console_program_writes_class_module_address_and_message(self):
        out = lines(run(CONSOLE, "show", timeout=30))
        at = out.index("main") + 1
        m = re.match(r"^Exce\xe7\xe3o Exception no m\xf3dulo rtl_units\.exe em ([0-9A-F]{8})\.$", out[at])
        self.assertTrue(m, out)
        self.assertEqual(out[at + 1], "shown.")


class WindowProgram(unittest.TestCase):
    def test_runtime_error_shows_a_message_box_then_exits_with_its_code(self):
        auto = Auto()
        with Program(WINDOW, "av") as prog:
            box = auto.wait(text="Erro", timeout_ms=20000, exe=WINDOW)   # other tests show boxes titled "Erro" too
            self.assertIsNotNone(box, "no message box titled Erro")
            texts = [w.get("text", "") for w in auto.tree(box["hwnd"])]
            self.assertTrue(any(RUNTIME_ERROR.match(t.strip()) and t.startswith("Runtime error 216 at ")
                                for t in texts), texts)
            ok = [w for w in auto.tree(box["hwnd"]) if w.get("text") == "OK"]
            self.assertTrue(ok, texts)
            self.assertTrue(auto.click(ok[0]["hwnd"]))
            self.assertEqual(prog.wait(20), 216)
            out, _ = prog.stop()
            self.assertNotIn("Runtime error", out)


if __name__ == "__main__":
    main()
