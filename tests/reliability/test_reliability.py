"""The crash reporter under the failures it exists for, in real processes
with the whole crash path (tests/reliability/reliability_case.cpp): many
threads failing at once, overflowed stacks, failures inside the handling of a
failure, a locked or corrupted heap, the loader lock, two instances and one
report file, a report file at its limit, read-only or locked. Every case is
bounded in time and ends its processes; each prints its figures (rounds,
reports expected and found, the longest time from the fault to the saved
report)."""
import os
import re
import sys
import tempfile
import time
import unittest

from orqtest import Auto, Program, main, test_bin

CASE = test_bin("reliability_case.exe")
MARK = "data/hora         : "
BOX_CLASS = "rezEzudarWndClass"
CONTINUE, CLOSE = "Continuar aplica\xe7\xe3o", "Fechar aplica\xe7\xe3o"


def win(path):
    return "Z:" + path.replace("/", "\\")


class Reliability(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="orq-rel-")
        self.log = os.path.join(self.dir, "case.log")
        self.report = os.path.join(self.dir, "bugreport.txt")

        def clean():
            for name in os.listdir(self.dir):
                p = os.path.join(self.dir, name)
                os.chmod(p, 0o644)
                os.unlink(p)
            os.rmdir(self.dir)
        self.addCleanup(clean)

    def start(self, case, settings="", report=None, log=None):
        p = Program(CASE, win(log or self.log), win(report or self.report), case, settings, timeout=300)
        self.addCleanup(p.stop)
        return p

    def run_case(self, case, settings="", timeout=120):
        p = self.start(case, settings)
        code = p.wait(timeout)
        self.assertIsNotNone(code, "hang: %s did not end within %d s\n%s" % (case, timeout, "\n".join(self.lines())))
        return code

    def lines(self, log=None):
        path = log or self.log
        if not os.path.exists(path):
            return []
        with open(path, "rb") as f:
            return [l.decode("latin-1") for l in f.read().splitlines() if l]

    def reports(self, path=None):
        path = path or self.report
        if not os.path.exists(path):
            return []
        with open(path, "rb") as f:
            text = f.read().decode("latin-1")
        return [MARK + r for r in text.split(MARK)[1:]]

    def saves(self, lines=None):
        """tag -> (ok, ms, thread) of every "saved" line."""
        found = {}
        for l in lines if lines is not None else self.lines():
            m = re.match(r"saved (-?\d+) ok=(\d)(?: ms=(\d+) thread=(\w+))?$", l)
            if m:
                self.assertNotIn(int(m.group(1)), found, "problem %s saved twice" % m.group(1))
                found[int(m.group(1))] = (m.group(2) == "1", int(m.group(3) or 0), m.group(4))
        return found

    def assert_whole(self, reports, tags):
        """One whole report per tag: its header, exception, threads and modules."""
        seen = []
        for r in reports:
            found = re.findall(r"<<(\d+)>>", r)
            self.assertTrue(found, r[:300])
            seen.append(int(found[0]))
            self.assertIn("classe do erro    : Exception", r)
            self.assertIn("reliability_case.exe", r.split("classe do erro")[1])
            self.assertEqual(r.count(MARK), 1)
            self.assertTrue(r.endswith("\r\n\r\n"), repr(r[-80:]))
        self.assertEqual(sorted(seen), sorted(tags))

    def figures(self, case, rounds, expected, found, saves):
        longest = max([ms for _, ms, _ in saves.values()] or [0])
        sys.stderr.write("FIGURES %s: rounds=%d expected=%d found=%d longest_ms=%d hangs=0\n" %
                         (case, rounds, expected, found, longest))

    def box(self, timeout_ms=30000):
        return Auto().wait(cls=BOX_CLASS, exe=CASE, timeout_ms=timeout_ms)

    def press(self, box, caption):
        auto = Auto()
        found = [w for w in auto.tree(box["hwnd"]) if w["text"] == caption]
        self.assertTrue(found, "no button %r" % caption)
        self.assertTrue(auto.click(found[0]["hwnd"]))
        self.assertTrue(auto.gone(box["hwnd"]))

    # ---- Cases -----------------------------------------------------------------

    def test_sixteen_threads_raising_at_once_for_fifty_rounds(self):
        rounds = 50
        # A limit above the 800 reports (about 25 MB): none is cut away.
        code = self.run_case("storm", "arg=%d,maxSize=60000000" % rounds, timeout=600)
        lines = self.lines()
        self.assertEqual(code, 0, "\n".join(lines[-20:]))
        self.assertEqual([l for l in lines if l.startswith("round") and " go " not in l],
                         ["round %d done" % r for r in range(rounds)])
        self.assertEqual(lines[-1], "end")
        saves = self.saves(lines)
        tags = list(range(rounds * 16))
        self.assertEqual(sorted(saves), tags)
        self.assertTrue(all(ok for ok, _, _ in saves.values()))
        reports = self.reports()
        self.assert_whole(reports, tags)
        self.figures("storm", rounds, len(tags), len(reports), saves)

    def test_sixteen_threads_raising_at_once_with_the_box_answered(self):
        rounds = 2
        p = self.start("storm", "arg=%d,showBox=1" % rounds)
        for n in range(rounds * 16):
            box = self.box()
            self.assertIsNotNone(box, "no box for problem %d\n%s" % (n, "\n".join(self.lines())))
            self.press(box, CONTINUE)
        self.assertEqual(p.wait(60), 0)
        saves = self.saves()
        tags = list(range(rounds * 16))
        self.assert_whole(self.reports(), tags)
        self.assertEqual(self.lines()[-1], "end")
        self.figures("storm-box", rounds, len(tags), len(self.reports()), saves)

    def test_a_stack_overflow_is_reported_from_a_stack_that_has_room(self):
        # The main thread cannot go on (the box closes it); a worker ends and the program goes on.
        for case, button, code, last in [("overflow-main-recursion", CLOSE, 1, "present continue=0"),
                                         ("overflow-main-array", CLOSE, 1, "present continue=0"),
                                         ("overflow-worker-recursion", CONTINUE, 0, "end"),
                                         ("overflow-worker-array", CONTINUE, 0, "end")]:
            with self.subTest(case):
                os.path.exists(self.report) and os.unlink(self.report)
                os.path.exists(self.log) and os.unlink(self.log)
                p = self.start(case, "showBox=1")
                box = self.box()
                self.assertIsNotNone(box, "no box\n" + "\n".join(self.lines()))
                self.press(box, button)
                self.assertEqual(p.wait(60), code, "\n".join(self.lines()))
                lines = self.lines()
                self.assertTrue(lines[-1].startswith(last), "\n".join(lines))
                reports = self.reports()
                self.assertEqual(len(reports), 1)
                self.assertIn("classe do erro    : EStackOverflow\r\n", reports[0])
                if "recursion" in case:
                    self.assertIn("Recurse", reports[0])
                saves = self.saves(lines)
                self.assertEqual(list(saves), [0])
                self.assertTrue(saves[0][0])
                self.assertEqual(saves[0][2], "other", "not saved by the handling thread")
                self.figures(case, 1, 1, len(reports), saves)

    def test_a_fault_inside_the_handling_is_reported_or_dropped_never_a_hang(self):
        for case, settings in [("fault-screenshot", "screenshot=1"), ("fault-version", ""),
                               ("fault-both", "screenshot=1")]:
            with self.subTest(case):
                os.path.exists(self.report) and os.unlink(self.report)
                os.path.exists(self.log) and os.unlink(self.log)
                code = self.run_case(case, settings, timeout=90)
                lines = self.lines()
                self.assertEqual(code, 0, "\n".join(lines))
                self.assertEqual(lines[-2:], ["worker ended", "end"])
                reports = self.reports()
                saves = self.saves(lines)
                self.assertTrue(saves[2][0])
                if case == "fault-screenshot":
                    # The program's screenshot routine failing costs the
                    # screenshot, not the report.
                    self.assert_whole(reports, [2])
                    self.assertIn("version           : 7.1.3\r\n", reports[0])
                else:
                    # The version text faulting ends the header there: the
                    # report starts with its first line, keeps the header's
                    # lines before the version, the exception and the
                    # threads, and ends with the closing line.
                    self.assertEqual(len(reports), 1)
                    text = reports[0]
                    self.assertRegex(text, "^data/hora         : \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d\r\n")
                    self.assertIn("\r\nexecut\xe1vel        : reliability_case.exe\r\n", text)
                    self.assertNotIn("version           : ", text)
                    self.assertIn("\r\nclasse do erro    : Exception\r\n", text)
                    self.assertEqual(text.count("<<2>>"), 1)
                    self.assertIn("\r\n\r\nmain thread (", text)
                    self.assertRegex(text, "\r\n\r\nUm erro ocorreu durante a composi\xe7\xe3o do relat\xf3rio de "
                                           "erros\\. \\$[0-9A-F]+\r\n\r\n$")
                self.figures(case, 1, 1, len(reports), saves)

    def test_the_process_heap_locked_by_another_thread(self):
        # The holder keeps the lock for 3 s: the freeze must not suspend it
        # while it holds the lock (that would never end), and the report comes.
        # It comes once the lock is free: the save and Wine's own calls need
        # the process heap.
        code = self.run_case("heap-locked", "arg=3000", timeout=120)
        lines = self.lines()
        self.assertEqual(code, 0, "\n".join(lines))
        self.assertTrue([l for l in lines if l.startswith("heap released")], "\n".join(lines))
        sys.stderr.write("heap-locked: %s\n" % [l for l in lines if l.startswith("heap released")][0])
        self.assertEqual(lines[-2:], ["worker ended", "end"])
        saves = self.saves(lines)
        reports = self.reports()
        self.assertEqual(len(reports), 1)
        self.assertIn("classe do erro    : EAccessViolation", reports[0])
        self.assertEqual(list(saves), [3])
        self.figures("heap-locked", 1, 1, len(reports), saves)

    def test_a_corrupted_heap_gives_a_report_or_a_failure_never_a_hang(self):
        # A block overrun into the next block's header, then a fault. The
        # report is composed (from the crash reporter's reserve heap when the
        # C run-time's heap is the damaged one) and saved whole; then the
        # process is closed as one that cannot go on (exit code 1): it cannot
        # be sure of its next allocation, nor of the end of the failing
        # thread, so "worker ended" never comes. One report, no repetition.
        # The process heap's case reaches a block in use (a thread registry
        # entry); a free block beside the overrun one is the next test's.
        for case in ["heap-corrupt-crt", "heap-corrupt-process"]:
            with self.subTest(case):
                os.path.exists(self.report) and os.unlink(self.report)
                os.path.exists(self.log) and os.unlink(self.log)
                code = self.run_case(case, "", timeout=60)
                lines = self.lines()
                self.assertEqual(code, 1, "\n".join(lines[:20]))
                self.assertEqual(lines[:2], ["started " + case, "corrupting"])
                self.assertNotIn("worker ended", lines)
                saves = self.saves(lines)
                self.assertEqual(list(saves), [4], "\n".join(lines[:20]))
                self.assertEqual(saves[4][2], "other", "not saved by the handling thread")
                reports = self.reports()
                if saves[4][0]:
                    self.assertEqual(len(reports), 1)
                    r = reports[0]
                    self.assertIn("classe do erro    : EAccessViolation\r\n", r)
                    self.assertIn("Escrita do endere\xe7o 20.", r)
                    self.assertIn("CorruptAndFault", r)
                    self.assertIn("reliability_case.exe", r.split("classe do erro")[1])
                    self.assertTrue(r.endswith("\r\n\r\n"), repr(r[-80:]))
                else:
                    # A failed save is recorded as one and leaves no report behind.
                    self.assertEqual(reports, [])
                self.figures(case, 1, 1, len(reports), saves)

    def test_a_free_block_overrun_in_the_process_heap_ends_with_a_verdict(self):
        # A free block beside the overrun one, of the size of the exception
        # object (32) or of the record copy it keeps (80), in a thread of the
        # run-time library, a plain one of CreateThread, or the main thread:
        # making the object
        # faults inside the heap's code, which keeps the heap's lock taken by
        # the failing thread, and every later allocation of that size would
        # fault again. No fault nests in another: the report is written
        # without the heap (header, exception, the closing line of a
        # composition cut short) and the process ends at once as one that
        # cannot go on (exit code 1), in bounded time.
        rounds = 10
        for case, size in [("heap-corrupt-free", 32), ("heap-corrupt-free", 80),
                           ("heap-corrupt-free-plain", 32), ("heap-corrupt-free-main", 32)]:
            found, longest = 0, 0
            for n in range(rounds):
                with self.subTest(case=case, size=size, round=n):
                    os.path.exists(self.report) and os.unlink(self.report)
                    os.path.exists(self.log) and os.unlink(self.log)
                    started = time.monotonic()
                    code = self.run_case(case, "arg=%d" % size, timeout=60)
                    longest = max(longest, int((time.monotonic() - started) * 1000))
                    lines = self.lines()
                    self.assertEqual(lines, ["started " + case, "corrupting", "blocks adjacent"])
                    self.assertEqual(code, 1)
                    reports = self.reports()
                    self.assertEqual(len(reports), 1)
                    r = reports[0]
                    found += 1
                    self.assertIn("id dp processo    : ", r)
                    self.assertIn("\r\n\r\nclasse do erro    : EAccessViolation\r\n", r)
                    self.assertIn("mensagem de erro  : Viola\xe7\xe3o de acesso no endere\xe7o ", r)
                    self.assertIn(" no m\xf3dulo 'reliability_case.exe'. Escrita do endere\xe7o 20.\r\n", r)
                    self.assertRegex(r, "\r\n\r\nUm erro ocorreu durante a composi\xe7\xe3o do relat\xf3rio de "
                                        "erros\\. \\$[0-9A-F]+\r\n\r\n$")
            sys.stderr.write("FIGURES %s size=%d: rounds=%d expected=%d found=%d "
                             "longest_run_ms=%d hangs=0\n" % (case, size, rounds, rounds, found, longest))
        # A report file that cannot be written (a file of /proc, read-only
        # for root too): the failure is the verdict, exit code 3.
        os.unlink(self.log)
        p = self.start("heap-corrupt-free", "arg=32", report="/proc/version")
        code = p.wait(60)
        self.assertIsNotNone(code, "hang\n" + "\n".join(self.lines()))
        self.assertEqual(self.lines(), ["started heap-corrupt-free", "corrupting", "blocks adjacent"])
        self.assertEqual(code, 3)

    def test_a_fault_in_a_dllmain_is_processed_in_the_failing_thread(self):
        code = self.run_case("dllmain", "", timeout=90)
        lines = self.lines()
        self.assertEqual(code, 0, "\n".join(lines))
        self.assertIn("dllmain loader lock=held", lines)
        saves = self.saves(lines)
        self.assertEqual(saves.get(1, (None, 0, None))[::2], (True, "fault"), "\n".join(lines))
        self.assertEqual(lines[-2:], ["loaded module", "end"])
        self.assert_whole(self.reports(), [1])
        self.figures("dllmain", 1, 1, len(self.reports()), saves)

    def test_two_instances_failing_at_once_keep_both_reports(self):
        each = 10
        logs = [os.path.join(self.dir, "a.log"), os.path.join(self.dir, "b.log")]
        procs = [self.start("instances", "arg=%d" % each, log=l) for l in logs]
        time.sleep(1)
        open(self.report + ".go", "w").close()
        for p in procs:
            self.assertEqual(p.wait(120), 0)
        saves = [self.saves(self.lines(l)) for l in logs]
        for s in saves:
            self.assertEqual(sorted(s), list(range(10, 10 + each)))
            self.assertTrue(all(ok for ok, _, _ in s.values()))
        reports = self.reports()
        self.assert_whole(reports, list(range(10, 10 + each)) * 2)
        self.figures("two-instances", each, 2 * each, len(reports), {**saves[0], **{k + 100: v for k, v in saves[1].items()}})

    def test_the_report_file_at_its_limit_read_only_or_locked(self):
        # At its limit: the oldest reports go, the newest stays whole.
        old = "".join(MARK + "antigo %d\r\n" % i + "x" * 3000 + "\r\n\r\n" for i in range(9))
        with open(self.report, "wb") as f:
            f.write(old.encode("latin-1"))
        self.assertEqual(self.run_case("file", "maxSize=30000"), 0)
        reports = self.reports()
        self.assertLessEqual(os.path.getsize(self.report), 30000)
        self.assert_whole(reports[-1:], [5])
        self.assertTrue(all(r.startswith(MARK + "antigo") for r in reports[:-1]))
        self.assertEqual(self.saves(), {5: (True, self.saves()[5][1], "other")})
        # Read-only: the save fails and says so. Wine runs as root here, which
        # writes through mode bits and the read-only attribute alike; a file
        # of /proc is read-only for root too.
        os.unlink(self.log)
        p = self.start("file", report="/proc/version")
        self.assertEqual(p.wait(120), 0)
        self.assertFalse(self.saves()[5][0], "a read-only file reported as saved")
        # Locked for a moment: the save waits and keeps the report; locked
        # for longer than it waits: the failure is reported.
        for hold, kept in [(500, True), (20000, False)]:
            with self.subTest(hold=hold):
                os.unlink(self.log)
                before = len([r for r in self.reports() if "<<5>>" in r])
                holder_log = os.path.join(self.dir, "holder-%d.log" % hold)
                holder = self.start("hold", "arg=%d" % hold, log=holder_log)
                for _ in range(300):
                    if "holding yes" in self.lines(holder_log):
                        break
                    time.sleep(0.1)
                self.assertIn("holding yes", self.lines(holder_log))
                self.assertEqual(self.run_case("file", timeout=120), 0)
                holder.stop()
                lines = self.lines()
                self.assertEqual(self.saves(lines)[5][0], kept, "\n".join(lines))
                self.assertEqual(len([r for r in self.reports() if "<<5>>" in r]), before + 1 if kept else before)

if __name__ == "__main__":
    main()
