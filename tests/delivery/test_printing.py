"""Printing the report end to end: a printer of a Wine prefix of its own
(Wine's PostScript driver with our small PPD, its port LPT1: sent to a file),
the print dialog driven through the automation helper, and Ghostscript's text
output to read back the title, the lines, their positions and the font size.

The prefix is this test's alone (build/wineprefix-print): the printer is
added at the start and removed at the end, so that the shared prefix of the
other tests keeps having no printer."""
import html
import os
import re
import subprocess
import tempfile
import time
import unittest

import orqtest

HERE = os.path.dirname(os.path.abspath(__file__))
SAVECALL = orqtest.test_bin("savecall.exe")
SETUP = orqtest.test_bin("printer_setup.exe")
PRINTER = "Orquelia PS"
BUILD_DIR = os.path.dirname(os.path.dirname(orqtest.TEST_BIN_DIR))  # build/cmake/testbin -> build
PREFIX = os.path.join(BUILD_DIR, "wineprefix-print")
WINE_ENV = os.path.join(orqtest.SOURCE_DIR, "scripts/wine-env.sh")

MM = 72 / 25.4          # points per millimetre
PAPER_W = 595           # A4 in points, as the PPD says
TOLERANCE = 1.5         # Ghostscript gives whole points


def winpath(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def prefix_shell(command, timeout=120):
    """Runs a shell command with the print prefix as Wine's prefix."""
    env = dict(os.environ, ORQ_WINEPREFIX=PREFIX, WINEPREFIX=PREFIX, WINEDEBUG="-all")
    return subprocess.run(["bash", "-c", 'source "%s" && %s' % (WINE_ENV, command)], env=env, timeout=timeout,
                          stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode


def read_printout(ps_path):
    """The pages of a PostScript file as Ghostscript reads them back: per page a
    list of lines (top to bottom), each (baseline y, first x, last x, size, text)."""
    xml = subprocess.run(["gs", "-q", "-dSAFER", "-dNOPAUSE", "-dBATCH", "-sDEVICE=txtwrite", "-dTextFormat=0",
                          "-sOutputFile=-", ps_path], stdout=subprocess.PIPE, check=True, timeout=60).stdout.decode("utf-8")
    pages = []
    for page in xml.split("<page>")[1:]:
        rows = {}
        for span in re.finditer(r'<span bbox="[^"]*" font="[^"]*" size="([\d.]+)">(.*?)</span>', page, re.S):
            size = float(span.group(1))
            for ch in re.finditer(r'<char bbox="(-?\d+) (-?\d+) (-?\d+) (-?\d+)" c="([^"]*)"/>', span.group(2)):
                x0, y, x1 = int(ch.group(1)), int(ch.group(2)), int(ch.group(3))
                rows.setdefault(y, []).append((x0, x1, size, html.unescape(ch.group(5)).replace("\xa0", " ")))
        lines = []
        for y in sorted(rows):
            chars = sorted(rows[y])
            lines.append((y, chars[0][0], max(c[1] for c in chars), chars[0][2], "".join(c[3] for c in chars)))
        pages.append(lines)
    return pages


class Printing(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="orq-print-")
        cls.out = os.path.join(cls.tmp, "printout.ps")
        # The prefix is made once per build tree; its own wineserver runs for this test.
        assert prefix_shell("orq_ensure_prefix", timeout=180) == 0
        os.environ["ORQ_WINEPREFIX"] = PREFIX
        cls.server = subprocess.Popen(["wineserver", "-f", "-p"], env=dict(os.environ, WINEPREFIX=PREFIX),
                                      stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            for key, name, value in [
                    # No Courier New in the prefix: its metric twin prints monospaced.
                    (r"HKCU\Software\Wine\Fonts\Replacements", "Courier New", "Liberation Mono"),
                    # LPT1: writes the printout into the test's file.
                    (r"HKCU\Software\Wine\Printing\Spooler", "LPT1:", cls.out)]:
                assert prefix_shell("wine reg add '%s' /v '%s' /d '%s' /f" % (key, name, value)) == 0
            orqtest.run(SETUP, "remove", PRINTER, timeout=60)
            cls.add_printer()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def add_printer(cls):
        p = orqtest.run(SETUP, "add", PRINTER, winpath(os.path.join(HERE, "orqtest.ppd")), timeout=60)
        assert p.returncode == 0, p.stdout

    @classmethod
    def tearDownClass(cls):
        orqtest.run(SETUP, "remove", PRINTER, timeout=60)
        prefix_shell("wineserver -k")
        cls.server.wait(timeout=30)
        del os.environ["ORQ_WINEPREFIX"]
        for name in os.listdir(cls.tmp):
            os.remove(os.path.join(cls.tmp, name))
        os.rmdir(cls.tmp)

    def setUp(self):
        self.auto = orqtest.Auto()
        if os.path.exists(self.out):
            os.remove(self.out)

    def wait_printout(self):
        """The printout once the spooler has written all of it (its size stays)."""
        last, deadline = -1, time.time() + 15
        while time.time() < deadline:
            size = os.path.getsize(self.out) if os.path.exists(self.out) else -1
            if size > 0 and size == last:
                return True
            last = size
            time.sleep(0.5)
        return False

    def start_print(self, report, caption="Imprimir relatorio"):
        path = os.path.join(self.tmp, "report.txt")
        with open(path, "wb") as f:
            f.write(report.encode("latin-1"))
        prog = orqtest.Program(SAVECALL, "print", winpath(path), caption, timeout=90)
        self.addCleanup(prog.stop)
        return prog

    def print_with_ok(self, report, caption="Imprimir relatorio"):
        """Prints through the dialog's OK button; the pages read back."""
        prog = self.start_print(report, caption)
        dialog = self.auto.wait(cls="#32770", exe=SAVECALL, timeout_ms=30000)
        self.assertIsNotNone(dialog, "no print dialog")
        ok = [c for c in self.auto.tree(dialog["hwnd"]) if c["class"] == "Button" and c["id"] == 1]
        self.assertTrue(self.auto.click(ok[0]["hwnd"]))
        self.assertEqual(prog.wait(timeout=60), 0, prog.stop())
        self.assertTrue(self.wait_printout(), "no printout")
        return read_printout(self.out)

    def test_lines_margins_font_and_title(self):
        words = " ".join("palavra%02d" % i for i in range(40))  # longer than the text width
        lines = ["data/hora         : 18/12/2026 20:00:00",
                 "programa          : C:\\Dados & Cia\\Orq.exe",
                 "",
                 "mensagem          : Access violation & mais",
                 words,
                 "fim"]
        pages = self.print_with_ok("\r\n".join(lines) + "\r\n", caption="Relatorio Orquelia")
        with open(self.out, "rb") as f:
            self.assertIn(b"%%Title: Relatorio Orquelia", f.read(4096))
        self.assertEqual(len(pages), 1)
        printed = pages[0]
        texts = [t.rstrip() for (_, _, _, _, t) in printed]
        # The lines in order, "&" as it is, the blank line kept, the final
        # CR LF making no line of its own; the long line wrapped at words.
        self.assertEqual(texts[:2], lines[:2])
        self.assertEqual(texts[2], "")
        self.assertEqual(texts[3], lines[3])
        wrapped = texts[4:-1]
        self.assertGreater(len(wrapped), 1)
        self.assertEqual(" ".join(wrapped).split(), words.split())
        self.assertEqual(texts[-1], "fim")
        # Every line starts 20 mm from the paper's left edge and ends within
        # 10 mm of its right edge; the wrapped lines fill the width.
        for (_, x0, x1, _, text) in printed:
            self.assertAlmostEqual(x0, 20 * MM, delta=TOLERANCE, msg=text)
            self.assertLessEqual(x1, PAPER_W - 10 * MM + TOLERANCE, msg=text)
        # (short of the right margin by less than one more word of 10 characters)
        char_width = (printed[0][2] - printed[0][1]) / len(lines[0])
        self.assertGreater(max(x1 for (_, _, x1, _, _) in printed[4:-1]), PAPER_W - 10 * MM - 11 * char_width)
        # 8 points (33 pixels at 300 dpi), the first line's top 10 mm from the paper's top edge.
        size = printed[0][3]
        self.assertAlmostEqual(size, 33 * 72 / 300, delta=0.05)
        pitch = printed[1][0] - printed[0][0]
        self.assertAlmostEqual(printed[0][0] - pitch * 0.8, 10 * MM, delta=2.5)
        # The empty line takes one line's height.
        self.assertAlmostEqual(printed[2][0] - printed[1][0], pitch, delta=1)
        self.assertAlmostEqual(printed[3][0] - printed[2][0], pitch, delta=1)

    def test_report_longer_than_a_page_prints_on_two_pages(self):
        lines = ["linha %03d" % i for i in range(150)]
        pages = self.print_with_ok("\r\n".join(lines))
        self.assertEqual(len(pages), 2)
        texts = [t.rstrip() for page in pages for (_, _, _, _, t) in page]
        self.assertEqual(texts, lines)
        # The second page starts at the top again; the first ends above its bottom limit.
        self.assertEqual(pages[1][0][0], pages[0][0][0])
        # The bottom limit: the printable height less twice the top margin
        # (10 mm less the quarter inch the printer cannot print on).
        pitch = pages[0][1][0] - pages[0][0][0]
        bottom = 824 - 2 * (10 * MM - 18)
        self.assertLess(pages[0][-1][0], bottom)
        self.assertGreater(pages[0][-1][0] + 2 * pitch, bottom)

    def test_cancel_prints_nothing_and_gives_false(self):
        prog = self.start_print("data/hora         : x\r\n")
        dialog = self.auto.wait(cls="#32770", exe=SAVECALL, timeout_ms=30000)
        self.assertIsNotNone(dialog)
        cancel = [c for c in self.auto.tree(dialog["hwnd"]) if c["class"] == "Button" and c["id"] == 2]
        self.assertTrue(self.auto.click(cancel[0]["hwnd"]))
        self.assertEqual(prog.wait(timeout=60), 1)
        self.assertIn("printed 0", prog.stop()[0])
        time.sleep(0.5)
        self.assertFalse(os.path.exists(self.out))

    def test_without_a_printer_gives_false_without_any_window(self):
        # No printer: no dialog and no warning box, so nothing waits for a
        # user and the program ends by itself.
        orqtest.run(SETUP, "remove", PRINTER, timeout=60)
        self.addCleanup(self.add_printer)
        self.assertIn("count 0", orqtest.run(SETUP, "count", timeout=60).stdout)
        prog = self.start_print("data/hora         : x\r\n")
        self.assertEqual(prog.wait(timeout=60), 1, prog.stop())
        self.assertIn("printed 0", prog.stop()[0])
        self.assertFalse(os.path.exists(self.out))


if __name__ == "__main__":
    orqtest.main()
