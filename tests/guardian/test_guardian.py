"""The guardian (rezEzudarGuarda.exe) beside a program that fails in one way
per run (tests/guardian/guardcase.cpp), in a throw-away folder of its own:
the report from outside when the program cannot write it, the short report of
an ending without hand-over, the minidump read back by an independent reader
(tests/guardian/dumpcheck.cpp), normal problems left to the program, and no
guardian left running after its program."""
import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest

from orqtest import DEPLOY_DIR, WINE_RUN, Program, main, run, test_bin, wine_env

CASE = test_bin("guardcase.exe")
DUMPCHECK = test_bin("dumpcheck.exe")
GUARDIAN = os.path.join(DEPLOY_DIR, "rezEzudarGuarda.exe")
DEADLINE_S = 10  # GuardianReportDeadlineMs
OUTSIDE_NOTE = "O relat\xf3rio foi escrito de fora do processo"
START = "data/hora         : "


def winpath(path):
    return "Z:" + path.replace("/", "\\")


def reports(text):
    """The stored reports of a report file, in order."""
    starts = [m.start() for m in re.finditer(re.escape(START), text)
              if m.start() == 0 or text[m.start() - 4:m.start()] == "\r\n\r\n"]
    return [text[a:b].rstrip("\r\n") for a, b in zip(starts, starts[1:] + [len(text)])]


def guardian_processes(folder):
    """Host processes of the guardian started from folder (zombies left out)."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                cmd = f.read().decode("latin-1")
            with open("/proc/%s/status" % pid) as f:
                state = [l for l in f if l.startswith("State:")][0]
        except (OSError, IndexError):
            continue
        if "rezEzudarGuarda" in cmd and winpath(folder).lower() in cmd.replace("\x00", " ").lower() \
                and "zombie" not in state:
            found.append(int(pid))
    return found


def dump_facts(path):
    p = run(DUMPCHECK, winpath(path), timeout=60)
    facts = {"threads": set(), "modules": {}, "exception": None, "rc": p.returncode}
    for line in p.stdout.splitlines():
        words = line.split()
        if line.startswith("exception "):
            facts["exception"] = dict(w.split("=") for w in words[1:])
        elif line.startswith("thread "):
            facts["threads"].add(int(words[1], 16))
        elif line.startswith("module "):
            facts["modules"][int(words[1], 16)] = words[2].lower()
    return facts


def winedbg_backtrace(path):
    """What winedbg shows of the failing thread when it opens the dump."""
    with tempfile.TemporaryFile() as out:
        subprocess.run([WINE_RUN, "winedbg", winpath(path)], input=b"bt\nquit\n", stdout=out,
                       stderr=subprocess.DEVNULL, env=wine_env(timeout=60), timeout=75)
        out.seek(0)
        text = out.read().decode("latin-1")
    return text.split("Backtrace:", 1)[1] if "Backtrace:" in text else ""


def report_threads(report):
    """Thread ids of the report's section headings ("main thread ($24):", "thread $100:")."""
    return {int(m.group(1), 16) for m in re.finditer(r"\(?\$([0-9A-F]+)\)?:\r\n", report)}


def report_modules(report):
    part = report.split("m\xf3dulos:", 1)[1]
    mods = {}
    for line in part.split("\r\n\r\n", 1)[0].split("\r\n")[1:]:
        words = line.split()
        if len(words) >= 2 and re.fullmatch("[0-9A-F]{8}", words[0]):
            mods[int(words[0], 16)] = words[1].lower()
    return mods


class Folder:
    """A folder with the test program, and the guardian beside it unless told."""

    def __init__(self, guardian=True):
        self.path = tempfile.mkdtemp(prefix="orq-guardian-")
        shutil.copy(CASE, self.path)
        if guardian:
            shutil.copy(GUARDIAN, self.path)

    def start(self, action):
        return Program(os.path.join(self.path, "guardcase.exe"), action, timeout=90)

    def report_text(self):
        p = os.path.join(self.path, "bugreport.txt")
        if not os.path.exists(p):
            return ""
        with open(p, "rb") as f:
            return f.read().decode("latin-1")

    def dumps(self):
        return sorted(f for f in os.listdir(self.path) if f.endswith(".dmp"))

    def remove(self):
        shutil.rmtree(self.path, ignore_errors=True)


class Guardian(unittest.TestCase):
    def folder(self, guardian=True):
        f = Folder(guardian)
        self.addCleanup(f.remove)
        self.addCleanup(self.assert_no_guardian, f)
        return f

    def assert_no_guardian(self, folder):
        # The guardian ends with its program: a moment for its last save.
        end = time.time() + 5
        while guardian_processes(folder.path) and time.time() < end:
            time.sleep(0.1)
        left = guardian_processes(folder.path)
        for pid in left:
            os.kill(pid, 9)
        self.assertEqual(left, [], "a guardian outlived its program")

    def run_case(self, folder, action):
        p = folder.start(action)
        self.addCleanup(p.stop)
        began = time.time()
        code = p.wait(60)
        elapsed = time.time() - began
        out, _ = p.stop()
        ids = dict(w.split("=") for w in out.splitlines()[0].split()) if out.strip() else {}
        return code, elapsed, {k: int(v, 16) for k, v in ids.items()}

    def check_dump(self, folder, report, failing):
        dumps = folder.dumps()
        self.assertEqual(len(dumps), 1, dumps)
        self.assertIn("_%X.dmp" % folder_pid(report), dumps[0])
        facts = dump_facts(os.path.join(folder.path, dumps[0]))
        self.assertEqual(facts["rc"], 0, "the dump lacks a stream")
        self.assertEqual(int(facts["exception"]["thread"], 16), failing)
        # A raised object's code, or the system exception of a dying thread.
        self.assertIn(facts["exception"]["code"], ("0EEDFADE", "C0000094"))
        # Every thread of the report is in the dump, every module of the
        # report's list at the same base under the same name.
        self.assertTrue(report_threads(report) <= facts["threads"], (report_threads(report), facts["threads"]))
        for base, name in report_modules(report).items():
            self.assertEqual(facts["modules"].get(base), name, "module %08X" % base)
        # A debugger opens it on the failing thread, named from the program's debug information.
        trace = winedbg_backtrace(os.path.join(folder.path, dumps[0]))
        self.assertRegex(trace, r"=>0 0x[0-9a-f]+ \S+.* \[.*guardcase\.cpp:\d+\] in guardcase", trace)
        return facts

    def test_a_request_not_saved_within_the_deadline_is_reported_from_outside(self):
        cases = [
            # label, action, whether the handling thread is still there to be
            # shown, whether the guardian must wait for the deadline (a flow
            # that failed and a dying thread say so at once)
            ("the handling thread terminated before the problem", "handling-ended", False, True),
            ("the handling thread suspended when the problem comes", "handling-stuck", True, True),
            ("the handling thread overflows its stack on the problem", "handling-overflow", True, False),
            ("the process heap's lock kept by a thread whose object could not be made", "heap-lost", True, False),
        ]
        for label, action, handling_shown, waits in cases:
            with self.subTest(label):
                folder = self.folder()
                code, elapsed, ids = self.run_case(folder, action)
                print("%s: ended after %.1f s" % (action, elapsed))
                self.assertEqual(code, 1, "ended by the guardian as stuck")
                if waits:
                    self.assertGreaterEqual(elapsed, DEADLINE_S - 0.5, "the guardian did not wait for the deadline")
                stored = reports(folder.report_text())
                self.assertEqual(len(stored), 1, stored)
                report = stored[0]
                self.assertIn(OUTSIDE_NOTE, report.splitlines()[-1])
                self.assertIn("classe do erro    : Unknown", report)
                # The failing (main) thread's section, first, with its trace
                # from the program's failing call named from the symbol table
                # down to the thread's start.
                first = report.split("\r\n\r\n")[1]
                self.assertTrue(first.startswith("main thread ($%X):\r\n" % ids["main"]), first)
                self.assertRegex(first, r"guardcase\.cpp +\d+ \+0x[0-9A-F]+ +(main|\(anonymous namespace\)::\w+)")
                self.assertIn("RtlUserThreadStart", first)
                self.assertEqual(ids["handling"] in report_threads(report), handling_shown)
                self.assertIn("guardcase.exe", report_modules(report).values())
                facts = self.check_dump(folder, report, ids["main"])
                closing = re.search(r"erros\. \$([0-9A-F]+)", report)
                self.assertEqual(int(facts["exception"]["address"], 16), int(closing.group(1), 16))

    def test_the_loader_lock_left_taken_by_a_terminated_thread(self):
        # The crash path never waits for the loader's lock: the program writes
        # its whole report itself, the guardian its dump.
        folder = self.folder()
        code, _, ids = self.run_case(folder, "loader-lock-lost")
        self.assertEqual(code, 0)
        stored = reports(folder.report_text())
        self.assertEqual(len(stored), 1, stored)
        self.assertNotIn(OUTSIDE_NOTE, stored[0])
        self.assertIn("guardcase.exe", report_modules(stored[0]).values())
        self.check_dump(folder, stored[0], ids["main"])

    def test_a_program_killed_gets_the_short_report_of_its_ending(self):
        folder = self.folder()
        code, _, ids = self.run_case(folder, "killed")
        self.assertEqual(code, 0xFD, "Wine hands on the exit code's low byte")
        stored = reports(folder.report_text())
        self.assertEqual(len(stored), 1, stored)
        self.assertIn("C00000FD", stored[0])
        self.assertIn("sem que um relat\xf3rio pudesse ser feito", stored[0])
        self.assertIn("id dp processo    : $%X" % ids["pid"], stored[0])
        self.assertEqual(folder.dumps(), [])

    def test_a_normal_problem_goes_the_in_process_way_with_a_dump_beside_it(self):
        folder = self.folder()
        code, _, ids = self.run_case(folder, "normal")
        self.assertEqual(code, 0)
        stored = reports(folder.report_text())
        self.assertEqual(len(stored), 1, "reported once, by the program")
        self.assertNotIn(OUTSIDE_NOTE, stored[0])
        self.check_dump(folder, stored[0], ids["main"])

    def test_without_the_guardian_the_program_works_as_before(self):
        folder = self.folder(guardian=False)
        code, _, _ = self.run_case(folder, "normal")
        self.assertEqual(code, 0)
        self.assertEqual(len(reports(folder.report_text())), 1)
        self.assertEqual(folder.dumps(), [])

    def test_two_programs_with_their_guardians_keep_their_hand_overs_apart(self):
        a, b = self.folder(), self.folder()
        pa, pb = a.start("handling-stuck"), b.start("normal")
        self.addCleanup(pa.stop)
        self.addCleanup(pb.stop)
        self.assertEqual(pb.wait(60), 0)
        self.assertEqual(pa.wait(60), 1)
        ida = int(pa.stop()[0].split()[0].split("=")[1], 16)
        idb = int(pb.stop()[0].split()[0].split("=")[1], 16)
        ra, rb = reports(a.report_text()), reports(b.report_text())
        self.assertEqual((len(ra), len(rb)), (1, 1))
        self.assertIn(OUTSIDE_NOTE, ra[0])
        self.assertNotIn(OUTSIDE_NOTE, rb[0])
        self.assertIn("id dp processo    : $%X" % ida, ra[0])
        self.assertIn("$%X" % idb, rb[0])
        self.assertTrue(a.dumps()[0].endswith("_%X.dmp" % ida) and b.dumps()[0].endswith("_%X.dmp" % idb))


def folder_pid(report):
    return int(re.search(r"id dp processo    : \$([0-9A-F]+)", report).group(1), 16)


if __name__ == "__main__":
    main()
