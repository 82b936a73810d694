"""Each run-time hook in a real process (tests/hooks/hooks_case.cpp): what it
hands to DispatchException (the recording flow's "report" line), whether the
program may continue ("present"), and what happens afterwards: the exit code,
which units were finalised, what reached the console."""
import os
import re
import tempfile
import unittest

from orqtest import Program, main, test_bin

CONSOLE = test_bin("hooks_case.exe")
GUI = test_bin("hooks_case_gui.exe")
FINALS = ["final late", "final case"]


def report(cls, msg, main=1, addr=None, where=None, ebp="set"):
    """A regular expression for one report line."""
    return ("report frozen=0 class=%s msg=\\[%s\\] addr=%s in=%s main=%d esp=set ebp=%s$" %
            (cls, msg, addr or "[0-9A-F]{8}", where or "[^ ]+", main, ebp))


class HookCases(unittest.TestCase):
    def run_case(self, case, exe=CONSOLE):
        fd, log = tempfile.mkstemp(prefix="orq-hooks-", suffix=".log")
        os.close(fd)
        self.addCleanup(os.unlink, log)
        p = Program(exe, "Z:" + log.replace("/", "\\"), case, timeout=60)
        self.addCleanup(p.stop)
        code = p.wait(60)
        with open(log, "rb") as f:
            lines = [l.decode("latin-1") for l in f.read().splitlines() if l]
        return code, lines, p

    def assert_lines(self, lines, patterns):
        """The lines that are not notes of the case itself match the patterns, in order."""
        self.assertEqual(len(lines), len(patterns), "\n".join(lines))
        for line, pattern in zip(lines, patterns):
            self.assertRegex(line, "^" + pattern)

    def test_each_hook_reports_what_it_met(self):
        av = "Viola\xe7\xe3o de acesso no endere\xe7o \\$[1-9A-F][0-9A-F]* no m\xf3dulo 'hooks_case\\.exe'\\. "
        cases = [
            # case, exit code, the log lines after "started"
            ("handle-exception", 0, [
                "captured=1", "cancelmode capture=held",
                report("Exception", "Falha de teste", where="hooks_case.exe"), "present continue=1", "end"] + FINALS),
            # Not raising: no address.
            ("show-exception-idle", 0, [
                report("Exception", "Sem raise", addr="00000000", where="-"), "present continue=1", "end"] + FINALS),
            ("sys-show-exception", 0, [
                report("Exception", "Mostrada", addr="12345678", where="-"), "present continue=1", "end"] + FINALS),
            ("package", 0, [
                report("Exception", "package init failed", where="rtl_testpkg.bpl"), "present continue=1",
                "loadpackage returned module", "end"] + FINALS),
            # Halt0's text: no "Runtime error" on the console; the program cannot go on.
            ("runtime-error", 204, [
                report("ZovUravadedo", "Runtime error 204 at [0-9A-F]{8}", where="hooks_case.exe"),
                "present continue=0", "close"] + FINALS),
            # Nothing finalised: the crash reporter's threads are still alive
            # at ExitProcess (test_an_exit_right_after_start_up_...).
            ("halt-in-handler", 7, []),
            ("halt", 8, FINALS),
            ("halt-in-thread-handler", 9, FINALS),
            ("thread-raise", 0, [
                report("Exception", "Falha na thread", main=0, where="hooks_case.exe", ebp="0"), "present continue=1",
                "thread exit FFFFFFFF entry=\\(none\\)$", "end"] + FINALS),
            # An unhandled raise of the main thread ends the process like a close.
            ("main-raise", 1, [
                report("Exception", "Falha sem tratamento", where="hooks_case.exe", ebp="0"), "present continue=0",
                "close"]),
            # System exceptions without ExceptObjProc: the messages of the run-time library's resources.
            ("av-noproc", None, [
                report("ZovUravadedo", av + "Leitura do endere\xe7o \\$10", where="hooks_case.exe"),
                "present continue=0", "close"]),
            ("av-write-noproc", None, [
                report("ZovUravadedo", av + "Escrita do endere\xe7o \\$10", where="hooks_case.exe"),
                "present continue=0", "close"]),
            ("call-null-noproc", None, [
                report("ZovUravadedo", "Viola\xe7\xe3o de acesso no endere\xe7o \\$0\\. [A-Za-z]+ do endere\xe7o \\$0",
                       addr="00000000", where="-"),
                "present continue=0", "close"]),
            ("div-noproc", None, [
                report("ZovUravadedo", "Divis\xe3o por zero\\.?", where="hooks_case.exe"), "present continue=0",
                "close"]),
            # The web frameworks' routines are replaced: they do not run.
            ("cgi", 0, [
                report("Exception", "Falha de teste", where="hooks_case.exe"), "present continue=1",
                "web result=\\[\\] mode=0", "end"] + FINALS),
            ("web", 0, [
                report("Exception", "Falha de teste", where="hooks_case.exe"),
                "web result=\\[REPORT-TEXT\\] mode=1", "end"] + FINALS),
        ]
        for case, code, expected in cases:
            with self.subTest(case):
                got, lines, p = self.run_case(case)
                self.assertEqual(lines[:1], ["started " + case])
                if code is not None:
                    self.assertEqual(got, code, "\n".join(lines))
                else:
                    self.assertIsNotNone(got, "the process did not end")
                    self.assertNotEqual(got, 0, "\n".join(lines))
                self.assert_lines(lines[1:], [re.escape(e) if "\\" not in e and "[" not in e and "(" not in e
                                              else e for e in expected])
                self.assertNotIn("Runtime error", p.stop()[0])

    def test_an_exit_right_after_start_up_ends_the_process_cleanly(self):
        # The halt comes at once after the crash reporter's installation,
        # which started its threads. A process that ends while one of its
        # threads is still in its start-up dies under Wine of SIGSEGV now and
        # then (about 1 run in 100, exit code -11): the installation returns
        # only once its threads run. Eight at a time, for the load.
        runs, at_once = 240, 8
        codes = []
        for first in range(0, runs, at_once):
            batch = []
            for _ in range(at_once):
                fd, log = tempfile.mkstemp(prefix="orq-hooks-", suffix=".log")
                os.close(fd)
                self.addCleanup(os.unlink, log)
                p = Program(CONSOLE, "Z:" + log.replace("/", "\\"), "halt-in-handler", timeout=60)
                self.addCleanup(p.stop)
                batch.append(p)
            for p in batch:
                codes.append(p.wait(60))
                p.stop()
        self.assertEqual({c: codes.count(c) for c in set(codes)}, {7: runs})

    def test_show_exception_reports_the_raise_address(self):
        code, lines, _ = self.run_case("show-exception")
        self.assertEqual(code, 0)
        raised = lines[1].split()[-1]
        self.assertRegex(lines[2], "^" + report("Exception", "Falha de teste", addr=raised, where="hooks_case.exe"))
        self.assertEqual(lines[3:], ["present continue=1", "end"] + FINALS)

    def test_run_time_error_of_a_window_program_shows_no_box(self):
        # A box would hold the program: it ends on its own, with the report made.
        code, lines, _ = self.run_case("runtime-error", GUI)
        self.assertEqual(code, 204)
        self.assert_lines(lines[1:], [report("ZovUravadedo", "Runtime error 204 at [0-9A-F]{8}",
                                             where="hooks_case_gui.exe"), "present continue=0", "close"] + FINALS)

    def test_a_unit_failing_at_start_up_is_reported_before_anything_is_finalised(self):
        code, lines, _ = self.run_case("startup-raise")
        self.assertEqual(code, 1, "\n".join(lines))
        self.assert_lines(lines, [report("Exception", "Falha ao iniciar a unidade", where="hooks_case.exe", ebp="0"),
                                  "present continue=0", "close"])

    def test_the_thread_naming_exception_renames_only_when_well_formed(self):
        code, lines, _ = self.run_case("thread-name")
        self.assertEqual(code, 0)
        self.assertEqual(lines[1:6], ["name before=main thread", "name flags=1: main thread",
                                      "name type=1001: main thread", "name self: Principal", "name other: Outra"])
        self.assertFalse([l for l in lines if l.startswith("report")], "naming a thread is no problem to report")


if __name__ == "__main__":
    main()
