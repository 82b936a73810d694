"""Helpers for end-to-end tests: run Windows programs of the build under Wine,
work on a throw-away copy of the deploy folder, and drive windows through the
automation helper orqauto.exe.

Every test runs inside the environment that the test driver sets up (one
virtual X display, one persistent wineserver); ctest passes the paths below.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

SOURCE_DIR = os.environ.get("ORQ_SOURCE_DIR", os.path.abspath(os.path.join(os.path.dirname(__file__), "../../..")))
_BUILD = os.path.join(SOURCE_DIR, os.environ.get("ORQ_BUILD", "build"))
DEPLOY_DIR = os.environ.get("ORQ_DEPLOY_DIR", os.path.join(_BUILD, "bin"))
TEST_BIN_DIR = os.environ.get("ORQ_TEST_BIN_DIR", os.path.join(_BUILD, "cmake/testbin"))
OBJDUMP = os.environ.get("ORQ_OBJDUMP", "i686-w64-mingw32-objdump")
WINE_RUN = os.path.join(SOURCE_DIR, "scripts/wine-run.sh")

PACKAGES = ["_rtl.bpl", "_vcl.bpl", "_db.bpl", "_ger.bpl", "_frm.bpl", "_brx.bpl", "_lib.bpl", "ORQ00110.bpl"]


def test_bin(name):
    """Path of a program or file built for tests."""
    return os.path.join(TEST_BIN_DIR, name)


def wine_env(extra=None, timeout=60):
    env = dict(os.environ)
    env["ORQ_TEST_TIMEOUT"] = str(int(timeout))
    if extra:
        env.update(extra)
    return env


def _read_back(f):
    f.seek(0)
    return f.read().decode("latin-1")


def run(exe, *args, env=None, timeout=60, cwd=None, deploy_dir=None):
    """Runs a Windows program to its end; returns the CompletedProcess
    (stdout and stderr as latin-1 text, the program's own code page).

    The output goes to files, not pipes: a program that is the first to need
    the Wine desktop or a system service starts it, that process inherits the
    program's output and outlives it, and reading a pipe to its end would
    wait for that process instead of the program."""
    extra = dict(env or {})
    if deploy_dir:
        extra["ORQ_DEPLOY_DIR"] = deploy_dir
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        p = subprocess.run([WINE_RUN, exe, *args], env=wine_env(extra, timeout), cwd=cwd,
                           stdout=out, stderr=err, timeout=timeout + 15)
        p.stdout = _read_back(out)
        p.stderr = _read_back(err)
    return p


class Program:
    """A Windows program started in the background; stop() ends it for sure."""

    def __init__(self, exe, *args, env=None, timeout=120, cwd=None, deploy_dir=None):
        extra = dict(env or {})
        if deploy_dir:
            extra["ORQ_DEPLOY_DIR"] = deploy_dir
        # Output to files for the reason given at run().
        self.out, self.err = tempfile.TemporaryFile(), tempfile.TemporaryFile()
        self.proc = subprocess.Popen([WINE_RUN, exe, *args], env=wine_env(extra, timeout), cwd=cwd,
                                     stdout=self.out, stderr=self.err, start_new_session=True)
        self.output = None
        self.exe = exe

    def wait(self, timeout=30):
        """The exit code, or None when the program is still running after timeout."""
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None

    def stop(self):
        """Ends the program if it still runs; its output (stdout, stderr). May be called again."""
        if self.output is None:
            # The whole group, also when the first process has ended: a
            # restarted instance is started by it and stays in its group.
            try:
                os.killpg(self.proc.pid, 9)
            except ProcessLookupError:
                pass
            self.proc.wait(timeout=10)
            self.output = (_read_back(self.out), _read_back(self.err))
            self.out.close()
            self.err.close()
        return self.output

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


class DeployCopy:
    """A temporary copy of the deploy folder that a test may change (put test
    doubles beside the executable, leave report files); removed afterwards."""

    def __init__(self, extra_files=()):
        self.dir = tempfile.mkdtemp(prefix="orq-deploy-")
        for name in os.listdir(DEPLOY_DIR):
            src = os.path.join(DEPLOY_DIR, name)
            if os.path.isfile(src):
                shutil.copy2(src, self.dir)
        for f in extra_files:
            shutil.copy2(f, self.dir)

    def path(self, name):
        return os.path.join(self.dir, name)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        shutil.rmtree(self.dir, ignore_errors=True)


class Auto:
    """The automation helper orqauto.exe (see tests/tools/orqauto.cpp)."""

    exe = test_bin("orqauto.exe")

    def call(self, *args, timeout=30):
        p = run(self.exe, *[str(a) for a in args], timeout=timeout)
        # orqauto writes UTF-8 (window texts are code page 1252 in the program).
        rows = [json.loads(line.encode("latin-1").decode("utf-8")) for line in p.stdout.splitlines()
                if line.startswith("{")]
        return p.returncode, rows

    def find(self, cls=None, text=None, parent=None, pid=None, exe=None):
        return self.call("find", *self._filter(cls, text, parent, pid, exe))[1]

    def wait(self, cls=None, text=None, parent=None, pid=None, timeout_ms=15000, exe=None):
        """The first matching window, waiting for it; None after timeout_ms.
        exe: only windows of processes started from that program (a host path)."""
        code, rows = self.call("wait", *self._filter(cls, text, parent, pid, exe), "--timeout", timeout_ms,
                               timeout=timeout_ms / 1000 + 30)
        return rows[0] if code == 0 and rows else None

    def gone(self, hwnd, timeout_ms=15000):
        return self.call("gone", hwnd, "--timeout", timeout_ms, timeout=timeout_ms / 1000 + 30)[0] == 0

    def info(self, hwnd):
        code, rows = self.call("info", hwnd)
        return rows[0] if code == 0 and rows else None

    def tree(self, hwnd):
        return self.call("tree", hwnd)[1]

    def focus(self, hwnd):
        code, rows = self.call("focus", hwnd)
        return rows[0] if code == 0 and rows else None

    def click(self, hwnd):
        return self.call("click", hwnd)[0] == 0

    def close(self, hwnd):
        return self.call("close", hwnd)[0] == 0

    def activate(self, hwnd):
        return self.call("activate", hwnd)[0] == 0

    def keys(self, hwnd, *vks):
        return self.call("keys", hwnd, *vks)[0] == 0

    def send(self, hwnd, msg, wparam=0, lparam=0):
        code, rows = self.call("send", hwnd, msg, wparam, lparam)
        return rows[0]["result"] if code == 0 and rows else None

    def post(self, hwnd, msg, wparam=0, lparam=0):
        return self.call("post", hwnd, msg, wparam, lparam)[0] == 0

    def field(self, hwnd):
        """An edit control scrolled to its end: length, lines, first (visible
        line), lasty (the last line's top) and height (of its client area)."""
        code, rows = self.call("field", hwnd)
        return rows[0] if code == 0 and rows else None

    def menu(self, hwnd, item_id):
        return self.call("menu", hwnd, item_id)[0] == 0

    @staticmethod
    def _filter(cls, text, parent, pid, exe=None):
        args = []
        if exe is not None:
            args += ["--exe", "Z:" + os.path.abspath(exe).replace("/", "\\")]
        if cls is not None:
            args += ["--class", cls]
        if text is not None:
            args += ["--text", text]
        if parent is not None:
            args += ["--parent", parent]
        if pid is not None:
            args += ["--pid", pid]
        return args


def screenshot(path):
    """Writes a PNG of the test display (for people to look at, not a verdict)."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    display = os.environ.get("ORQ_TEST_DISPLAY") or os.environ.get("DISPLAY")
    subprocess.run(["import", "-display", display, "-window", "root", path],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30)
    return os.path.exists(path)


def pe_imports(path):
    """The DLL names that a PE file imports, in lower case."""
    out = subprocess.run([OBJDUMP, "-p", path], stdout=subprocess.PIPE, check=True).stdout.decode("latin-1")
    return sorted({line.split(":", 1)[1].strip().lower() for line in out.splitlines()
                   if line.strip().startswith("DLL Name:")})


def pe_subsystem(path):
    out = subprocess.run([OBJDUMP, "-p", path], stdout=subprocess.PIPE, check=True).stdout.decode("latin-1")
    for line in out.splitlines():
        if line.startswith("Subsystem"):
            return int(line.split()[1], 16)
    return None


# The exit code of a test program some of whose cases could not run here and
# none failed; cmake/Orq.cmake registers it as the tests' SKIP_RETURN_CODE, so
# that ctest counts the test as skipped, not passed.
SKIP_EXIT_CODE = 77


def main():
    """Runs the module's test cases. Exit code 0 when all ran and passed, 1
    when one failed, SKIP_EXIT_CODE when none failed but some were skipped;
    these are then listed with their reasons at the end of the output and,
    when ORQ_SKIP_LOG names a file, added to it ("test: case: reason" lines)."""
    result = unittest.main(verbosity=2, exit=False).result
    if not result.wasSuccessful():
        sys.exit(1)
    if not result.skipped:
        sys.exit(0)
    name = os.environ.get("ORQ_TEST_NAME") or os.path.basename(sys.argv[0])
    # a whole class skipped in its setUpClass is one entry: "setUpClass (Class)"
    lines = ["%s: %s: %s" % (name, case.id().replace("__main__.", ""), reason) for case, reason in result.skipped]
    sys.stderr.write("\nSKIPPED (could not run here; the other cases passed):\n%s\n" % "\n".join(lines))
    log = os.environ.get("ORQ_SKIP_LOG")
    if log:
        with open(log, "a") as f:
            f.write("".join(line + "\n" for line in lines))
    sys.exit(SKIP_EXIT_CODE)

