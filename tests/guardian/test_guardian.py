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


def case_ids(out):
    """What guardcase printed of itself: pid, main, handling, worker, hidden
    (hexadecimal ids), own (the crash reporter's own threads), watched."""
    ids = {}
    for line in out.splitlines():
        for word in line.split():
            key, _, value = word.partition("=")
            if key == "own":
                ids["own"] = {int(v, 16) for v in value.split(",") if v}
            elif key in ("pid", "main", "handling", "worker", "hidden", "watched"):
                ids[key] = int(value, 16)
    return ids


def header_lines(report):
    """The header's (label, value) pairs, in order: every line before the exception's."""
    pairs = []
    for line in report.split("\r\n"):
        if line.startswith("classe do erro") or line.startswith("mensagem de erro"):
            break
        pairs.append((line[:20], line[20:]))
    return pairs


def section(report, heading_start):
    """The thread section whose heading starts with heading_start."""
    for part in report.split("\r\n\r\n"):
        if part.startswith(heading_start):
            return part
    return None


def disassembly(report):
    part = [p for p in report.split("\r\n\r\n") if p.startswith("desassemblando:\r\n")]
    return part[0] if part else None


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

    def start(self, action, *args):
        return Program(os.path.join(self.path, "guardcase.exe"), action, *args, timeout=90)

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

    def ending_reports(self, folder):
        """The stored reports once the guardian wrote its program's ending
        (after the program ended: a moment on a busy machine)."""
        end = time.time() + 10
        while not reports(folder.report_text()) and time.time() < end:
            time.sleep(0.1)
        return reports(folder.report_text())

    def run_case(self, folder, action, *args):
        p = folder.start(action, *args)
        self.addCleanup(p.stop)
        began = time.time()
        code = p.wait(60)
        elapsed = time.time() - began
        out, _ = p.stop()
        return code, elapsed, case_ids(out)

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
        raised = "classe do erro    : Exception\r\nmensagem de erro  : Falha vista de fora.\r\n"
        cases = [
            # label, action, the exception's lines (a dying thread's object is
            # not known outside), whether the guardian must wait for the
            # deadline (a flow that failed and a dying thread say so at once)
            ("the handling thread terminated before the problem", "handling-ended", raised, True),
            ("the handling thread suspended when the problem comes", "handling-stuck", raised, True),
            ("the handling thread overflows its stack on the problem", "handling-overflow", raised, False),
            ("the process heap's lock kept by a thread whose object could not be made", "heap-lost",
             "classe do erro    : Unknown\r\n\r\n", False),
        ]
        for label, action, exception_lines, waits in cases:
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
                self.assertIn("vers\xe3o rezEzudar  : 2.7b\r\n" + exception_lines, report)
                # The failing (main) thread's section, first, with its trace
                # from the program's failing call named from the symbol table
                # down to the thread's start.
                first = report.split("\r\n\r\n")[1]
                self.assertTrue(first.startswith("main thread ($%X):\r\n" % ids["main"]), first)
                self.assertRegex(first, r"guardcase\.cpp +\d+ \+0x[0-9A-F]+ +(main|\(anonymous namespace\)::\w+)")
                self.assertIn("RtlUserThreadStart", first)
                # The crash reporter's own threads are left out, as the
                # program's own report leaves them out; the worker is named.
                shown = report_threads(report)
                self.assertFalse(shown & (ids["own"] | {ids["handling"]}), (shown, ids))
                self.assertIn(ids["worker"], shown)
                self.assertNotIn(ids["hidden"], shown)
                self.assertIn("guardcase.exe", report_modules(report).values())
                facts = self.check_dump(folder, report, ids["main"])
                closing = re.search(r"erros\. \$([0-9A-F]+)", report)
                self.assertEqual(int(facts["exception"]["address"], 16), int(closing.group(1), 16))

    def reported(self, action):
        """The one report of a run of action, and what the program said of itself."""
        folder = self.folder()
        code, _, ids = self.run_case(folder, action)
        stored = reports(folder.report_text())
        self.assertEqual(len(stored), 1, stored)
        return code, stored[0], ids

    def test_the_outside_report_has_the_programs_header_sections_and_disassembly(self):
        # The same program on the same machine, once reported by itself and
        # once from outside: what they say of the machine, the program and
        # the problem's code must agree.
        _, inside, inside_ids = self.reported("normal")
        code, outside, ids = self.reported("handling-stuck")
        self.assertEqual(code, 1)
        self.assertNotIn(OUTSIDE_NOTE, inside)
        self.assertIn(OUTSIDE_NOTE, outside)
        ours, theirs = header_lines(outside), header_lines(inside)
        with self.subTest("the header's lines, in order"):
            self.assertEqual([l for l, _ in ours], [l for l, _ in theirs], (ours, theirs))
        # Lines whose values do not change from one run to the next.
        varying = {"data/hora         : ", "tempo do sistema  : ", "tempo do programa : ", "mem\xf3ria f\xedsica    : ",
                   "espa\xe7o livre HD   : ", "id dp processo    : ", "linha de comando  : ", "data/hora exec.   : "}
        for (label, value), (_, expected) in zip(ours, theirs):
            if label not in varying:
                with self.subTest(label):
                    self.assertEqual(value, expected)
        mine = dict(ours)
        with self.subTest("the program's own facts, read from outside"):
            self.assertEqual(mine["id dp processo    : "], "$%X" % ids["pid"])
            self.assertTrue(mine["linha de comando  : "].endswith("guardcase.exe\" handling-stuck"), mine)
            # Since the crash reporter's installation: the deadline at least.
            seconds = re.fullmatch(r"(\d+) segundos ", mine["tempo do programa : "])
            self.assertTrue(seconds and int(seconds.group(1)) >= DEADLINE_S - 1, mine["tempo do programa : "])
        with self.subTest("the exception's message"):
            self.assertIn("\r\nclasse do erro    : Exception\r\nmensagem de erro  : Falha vista de fora.\r\n", outside)
        with self.subTest("a named thread with its creator, the hidden one left out"):
            worker = section(outside, "trabalhador ($%X):\r\n" % ids["worker"])
            self.assertIsNotNone(worker, outside)
            lines = worker.split("\r\n")
            self.assertEqual(lines[-2], ">> criado por main thread ($%X) em:" % ids["main"])
            self.assertRegex(lines[-1], r"guardcase\.exe +guardcase\.cpp +\d+ \+0x[0-9A-F]+ +main")
            # The same creation place as the program's own report names.
            inside_worker = section(inside, "trabalhador ($%X):\r\n" % inside_ids["worker"])
            self.assertEqual(lines[-1], inside_worker.split("\r\n")[-1])
            self.assertNotIn(ids["hidden"], report_threads(outside))
        with self.subTest("the disassembly, as the program gives it"):
            ours, theirs = disassembly(outside), disassembly(inside)
            self.assertIsNotNone(ours, outside[-2000:])
            # Every problem is raised at one place: the same code in both runs.
            self.assertEqual(ours, theirs)
            closing = re.search(r"erros\. \$([0-9A-F]+)", outside).group(1)
            self.assertIn("\r\n> %08X  " % int(closing, 16), ours)

    def test_an_exception_object_that_cannot_be_read(self):
        # As the program's own report gives it: the class unknown, no message.
        code, report, _ = self.reported("stuck-unreadable")
        self.assertEqual(code, 1)
        self.assertIn(OUTSIDE_NOTE, report)
        self.assertIn("\r\nclasse do erro    : Unknown\r\n\r\nmain thread (", report)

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
        stored = self.ending_reports(folder)
        self.assertEqual(len(stored), 1, stored)
        self.assertIn("C00000FD", stored[0])
        self.assertIn("sem que um relat\xf3rio pudesse ser feito", stored[0])
        self.assertIn("id dp processo    : $%X" % ids["pid"], stored[0])
        self.assertEqual(folder.dumps(), [])

    def test_a_program_killed_before_its_guardian_looked_gets_the_short_report(self):
        folder = self.folder()
        code, _, ids = self.run_case(folder, "killed-at-once")
        self.assertEqual(code, 0xFD, "Wine hands on the exit code's low byte")
        self.assertEqual(ids.get("watched"), 0, "the guardian had looked already: the case shows nothing")
        stored = self.ending_reports(folder)
        self.assertEqual(len(stored), 1, stored)
        self.assertIn("C00000FD", stored[0])
        self.assertIn("sem que um relat\xf3rio pudesse ser feito", stored[0])
        self.assertEqual(folder.dumps(), [])

    def test_a_burst_of_problems_gets_one_dump_and_every_report(self):
        folder = self.folder()
        code, _, ids = self.run_case(folder, "storm", "6")
        self.assertEqual(code, 0)
        stored = reports(folder.report_text())
        self.assertEqual(len(stored), 6, "every problem reported, by the program")
        self.assertFalse([r for r in stored if OUTSIDE_NOTE in r])
        dumps = folder.dumps()
        self.assertEqual(len(dumps), 1, dumps)
        facts = dump_facts(os.path.join(folder.path, dumps[0]))
        self.assertEqual(facts["rc"], 0)
        self.assertEqual(int(facts["exception"]["thread"], 16), ids["main"])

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
        ida = case_ids(pa.stop()[0])["pid"]
        idb = case_ids(pb.stop()[0])["pid"]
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
