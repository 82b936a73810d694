"""make run stopped with Ctrl+C, as a newcomer does it: scripts/run.sh without
a display (its own virtual display and desktop), from a copy of the deploy
folder, in a prefix of its own (build/wineprefix-run, made once: the script
ends every program of its prefix, and the tests' prefix is busy). Ctrl+C is
SIGINT to the script's process group. The stop must be quiet (no program
loses its display while it still runs), leave no program of the prefix
behind, and say where the bug reports are."""
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from orqtest import DEPLOY_DIR, SOURCE_DIR, DeployCopy, main

RUN = os.path.join(SOURCE_DIR, "scripts", "run.sh")
PREFIX = os.path.join(os.path.dirname(DEPLOY_DIR), "wineprefix-run")


def prefix_processes():
    """(pid, command line) of the live processes (not zombies) whose environment names the prefix."""
    mark = ("WINEPREFIX=" + PREFIX).encode()
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/environ" % pid, "rb") as f:
                if mark not in f.read().split(b"\0"):
                    continue
            with open("/proc/%s/stat" % pid) as f:
                stat = f.read()
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                cmdline = f.read().replace(b"\0", b" ").decode(errors="replace")
        except OSError:
            continue
        if stat.rsplit(")", 1)[1].split()[0] != "Z":
            found.append((int(pid), cmdline))
    return found


def until(condition, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.2)
    return None


class RunStop(unittest.TestCase):
    def setUp(self):
        self.assertEqual(prefix_processes(), [], "programs of %s still run" % PREFIX)
        self.copy = DeployCopy()
        self.addCleanup(shutil.rmtree, self.copy.dir, True)

    def start(self, out):
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WINEPREFIX")}
        env.update(ORQ_NO_BUILD="1", ORQ_DEPLOY_DIR=self.copy.dir, ORQ_WINEPREFIX=PREFIX)
        p = subprocess.Popen(["bash", RUN], env=env, stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                             start_new_session=True)
        self.addCleanup(self.stop_all, p)
        return p

    def stop_all(self, p):
        if p.poll() is None:
            os.killpg(p.pid, signal.SIGKILL)
            p.wait(30)
        for pid, _ in prefix_processes():
            os.kill(pid, signal.SIGKILL)

    def ctrl_c(self):
        """Starts the script, waits until Orq.exe's main window is on the
        virtual display, presses Ctrl+C; returns (exit code, output)."""
        with tempfile.TemporaryFile() as out:
            p = self.start(out)

            def text():
                out.seek(0)
                return out.read().decode(errors="replace")

            display = until(lambda: re.search(r"virtual display (:\d+)", text()), 240)
            self.assertIsNotNone(display, text())
            display = display.group(1)
            self.assertIsNotNone(until(lambda: any("Orq.exe" in c for _, c in prefix_processes()), 120), text())

            def main_window():
                tree = subprocess.run(["xwininfo", "-root", "-tree", "-display", display], stdout=subprocess.PIPE,
                                      stderr=subprocess.DEVNULL, timeout=10).stdout.decode(errors="replace")
                return '"Orquelia": ("orq.exe"' in tree
            self.assertTrue(until(main_window, 60), "no main window on the display: " + text())
            os.killpg(p.pid, signal.SIGINT)
            return p.wait(90), text()

    def test_ctrl_c_stops_quietly(self):
        report = os.path.join(self.copy.dir, "bugreport.txt")
        cases = [
            ("no report yet", None, "run: stopped; no bug report was written (they go to %s)" % report),
            ("a report was written", "Relat\xf3rio de erro\r\n", "run: stopped; the bug reports are in " + report),
        ]
        for label, content, said in cases:
            with self.subTest(label):
                if os.path.exists(report):
                    os.unlink(report)
                if content:
                    with open(report, "w", encoding="cp1252") as f:
                        f.write(content)
                code, shown = self.ctrl_c()
                # 130, or 0 when Wine took the interrupt as a request to end and ended normally
                self.assertIn(code, (0, 130), shown)
                self.assertNotIn("X connection", shown)
                self.assertIn(said, shown)
                self.assertEqual(prefix_processes(), [], shown)

if __name__ == "__main__":
    main()
